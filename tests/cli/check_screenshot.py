"""Checks a screenshot of the qzaec report: not blank, and every plot drawn.

Decodes the PNG itself (8-bit RGB or RGBA, as Chromium writes them) and
counts the pixels near each plot's colour in cli/report.cpp.
"""
import struct
import sys
import zlib

PLOTS = {
    "microphone waveform": (0x1F, 0x77, 0xB4),
    "output waveform": (0xFF, 0x7F, 0x0E),
    "echo reduction": (0x2C, 0xA0, 0x2C),
    "delay": (0x94, 0x67, 0xBD),
    "speech flag": (0x17, 0xBE, 0xCF),
    "impulse response": (0xD6, 0x27, 0x28),
    "noise spectrum": (0x8C, 0x56, 0x4B),
    "loudspeaker waveform": (0xE3, 0x77, 0xC2),
    "far end alone (shade)": (0xD9, 0xEC, 0xFB),
    "double talk (shade)": (0xE6, 0xD5, 0xF3),
}
# Shades are pale: matched closely, so that blends of the others do not count.
CLOSE = {"far end alone (shade)", "double talk (shade)"}


def decode(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG file")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if depth != 8 or colour not in (2, 6):
        sys.exit("unexpected PNG layout: depth %d colour %d" % (depth, colour))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        prev = line
    return width, height, bpp, rows


def main():
    width, height, bpp, rows = decode(sys.argv[1])
    counts = {name: 0 for name in PLOTS}
    inked = 0
    for line in rows:
        for x in range(0, width * bpp, bpp):
            r, g, b = line[x], line[x + 1], line[x + 2]
            if r < 235 or g < 235 or b < 235:
                inked += 1
            for name, (pr, pg, pb) in PLOTS.items():
                if abs(r - pr) + abs(g - pg) + abs(b - pb) < (6 if name in CLOSE else 60):
                    counts[name] += 1
    share = inked / float(width * height)
    print("screenshot %dx%d, %.1f%% inked" % (width, height, 100 * share))
    for name, n in counts.items():
        print("  %-20s %6d pixels" % (name, n))
    missing = [name for name, n in counts.items() if n < 40]
    if share < 0.02:
        sys.exit("the page is blank")
    if missing:
        sys.exit("plots not drawn: " + ", ".join(missing))
    print("report renders")


main()
