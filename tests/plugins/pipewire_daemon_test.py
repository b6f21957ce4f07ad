#!/usr/bin/env python3
"""The plugin inside a real PipeWire daemon, as a desktop runs it, while the
graph's quantum changes under the call.

Everything runs in a scratch folder of its own (runtime, configuration,
state and home folders), started and stopped by the test:

  * PipeWire with Debian's own configuration, plus two drop-ins in the
    test's configuration folder (pipewire/pipewire.conf.d/): the null
    devices (a null sink "qz-speaker" and a virtual source "qz-mic", the
    machine's loudspeaker and microphone), and the echo-cancel block of the
    README, copied from README.md exactly as a user saves it;
  * --session wireplumber: WirePlumber 0.4 on a private D-Bus session bus;
    it links the echo-cancel nodes to the devices as on a desktop, and the
    recorder to the echo-cancelled microphone it asks for by name;
  * --session none: no session manager; the test does what the README says
    to do without one (configure the nodes' ports, link them with pw-link).

The call: one pw-cat plays a stereo file, the far end on the left into the
echo-cancelled speaker (what a call application plays) and the room on the
right (the far end's echo through a room, hiss, near-end speech) into the
echo-cancel capture side, beside the silent microphone device linked there,
so that the echo keeps its place whatever the graph does; a second pw-cat
records the echo-cancelled microphone in float, a third the room. Eight seconds in, the quantum is forced to 256, then 1024, then
480, then set free again (pw-metadata -n settings 0 clock.force-quantum),
every 6 s, each time while the far end talks. Each 6 s stretch after a
change has the far end alone, the near end alone and both talking.

Measured on the recording, per stretch: dropouts (runs of 32 or more
exact zeros) and the recording's alignment moving from one stretch to the
next (audio dropped or inserted), both beside the same on the recording of
the room made at the same time (what the graph does to any
stream at a change, echo-cancel or not); echo removed over the last 1.5 s
of the far end alone (from 2 s after the change: once converged), and
over the first second after the change, for the record; the near end's
level alone and in double talk against the near end itself. The same call
runs with Debian's pass-through plugin (libspa-aec-null: nothing removed;
it names no block, and shows what the module does then), with ours, and
with ours at a quantum pinned to 1024 throughout, which must give the
same figures within 2 dB (echo removed compared up to 36 dB).

Usage: pipewire_daemon_test.py --plugin PATH [--session wireplumber|none]
       [--preload LIBS] [--readme README.md] [--runs null,qzaec,pinned] [--keep]
Exit 77 (skip) when the Debian packages it needs are missing.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

RATE = 48000
SYSTEM_SPA = "/usr/lib/{}/spa-0.2"
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

# The call: a first stretch for the canceller to converge, then one stretch
# per quantum. Within a stretch (seconds from its start): far end alone up
# to FAR_END, near end alone up to NEAR_END, then both.
FIRST = 8.0
STRETCH = 6.0
FAR_END = 4.0
NEAR_END = 5.0
QUANTA = [256, 1024, 480, 0]  # 0: free again
SECONDS = FIRST + STRETCH * len(QUANTA)
CHANGE_AT = 0.5  # into the stretch, while the far end talks
PINNED = 1024


def stretch_start(k):
    """Start of stretch k in seconds (0: the first, 1...: after each change)."""
    return 0.0 if k == 0 else FIRST + STRETCH * (k - 1)


def call_signals(seed=7):
    """far, mic and near-end speech at RATE, float in [-1, 1)."""
    rng = np.random.default_rng(seed)
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE

    def talker(pitch, seed):
        r = np.random.default_rng(seed)
        syllables = np.repeat(r.random(n // 4800 + 1) < 0.7, 4800)[:n] * 1.0
        envelope = np.convolve(syllables, np.hanning(1200) / 600, mode="same")
        f0 = pitch * (1 + 0.08 * np.sin(2 * np.pi * 2.5 * t + r.random() * 6))
        phase = 2 * np.pi * np.cumsum(f0) / RATE
        voice = sum(np.sin(k * phase) / k for k in range(1, 25) if k * pitch < 7000)
        return 0.25 * envelope * voice / np.max(np.abs(voice))

    far_on = np.ones(n, bool)
    near_on = np.zeros(n, bool)
    for k in range(len(QUANTA) + 1):
        start = stretch_start(k)
        length = FIRST if k == 0 else STRETCH
        far_end = start + length - (STRETCH - FAR_END)
        near_end = start + length - (STRETCH - NEAR_END)
        far_on[int(far_end * RATE): int(near_end * RATE)] = False
        near_on[int(far_end * RATE): int((start + length) * RATE)] = True
    far = talker(120, seed) * far_on
    near = 0.5 * talker(210, seed + 1) * near_on
    delay = int(0.02 * RATE)  # 20 ms from loudspeaker to microphone, then a decaying room
    taps = int(0.03 * RATE)
    room = rng.normal(0, 1, taps) * np.exp(-np.arange(taps) / (0.006 * RATE))
    room[0] = 3.0
    room *= 0.35 / np.linalg.norm(room)
    echo = np.convolve(far, np.concatenate([np.zeros(delay), room]))[:n]
    mic = echo + near + rng.normal(0, 1e-3, n)
    return far, mic, near, echo


def write_wav(path, channels):
    data = np.stack(channels, axis=1)
    pcm = np.clip(np.round(data * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def read_recording(path):
    """pw-cat's float recording (a WAVE_FORMAT_IEEE_FLOAT file)."""
    data = open(path, "rb").read()
    at = 12
    fmt = None
    while at + 8 <= len(data):
        kind, size = data[at: at + 4], int.from_bytes(data[at + 4: at + 8], "little")
        body = data[at + 8: at + 8 + size]
        if kind == b"fmt ":
            fmt = (int.from_bytes(body[0:2], "little"), int.from_bytes(body[2:4], "little"),
                   int.from_bytes(body[4:8], "little"), int.from_bytes(body[14:16], "little"))
        elif kind == b"data":
            assert fmt and fmt[1:] == (1, RATE, 32), fmt
            return np.frombuffer(body[: len(body) // 4 * 4], "<f4").astype(np.float64)
        at += 8 + size + (size & 1)
    raise RuntimeError("no audio in " + path)


def readme_block(readme):
    """The echo-cancel configuration file of the README's PipeWire section."""
    text = open(readme).read()
    section = text[text.index("## Echo cancellation in PipeWire"):]
    block = re.search(r"```\n(context\.modules = \[.*?)```", section, re.S)
    if not block:
        raise RuntimeError("no configuration block in the README's PipeWire section")
    return block.group(1)


# The machine's devices: a null sink as the loudspeaker, a virtual source
# as the microphone (what is played into its input comes out of it), both
# with the priority of a sound card's; a desktop's rates and quanta
# (Debian raises the smallest quantum to 1024 in a virtual machine).
DEVICES_CONF = """
context.properties = {
    default.clock.allowed-rates = [ 48000 ]
    default.clock.min-quantum = 16
    mem.allow-mlock = false
    log.level = 3
}
context.objects = [
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = qz-speaker node.description = "Loudspeaker"
               media.class = Audio/Sink audio.rate = 48000 audio.position = [ MONO ] priority.session = 1500
               priority.driver = 1500 object.linger = true
               adapter.auto-port-config = { mode = dsp monitor = false control = false position = preserve } } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = qz-mic node.description = "Microphone"
               media.class = Audio/Source/Virtual audio.rate = 48000 audio.position = [ MONO ]
               priority.session = 1500 priority.driver = 1400 object.linger = true
               adapter.auto-port-config = { mode = dsp monitor = true control = false position = preserve } } }
]
"""


def own_session_ended_with_us():
    """In a child: a session of its own, killed when the test goes (even by
    SIGKILL from a time-out)."""
    os.setsid()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Desktop:
    """PipeWire (and WirePlumber on a D-Bus session bus of its own) in work."""

    def __init__(self, work, spa_dir, echo_cancel_conf, session, preload):
        self.work = work
        self.session = session
        self.processes = []
        dirs = {k: os.path.join(work, k) for k in ("run", "config", "state", "home", "data")}
        for d in dirs.values():
            os.makedirs(d, exist_ok=True)
        os.chmod(dirs["run"], 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("PIPEWIRE_", "PULSE_", "WIREPLUMBER_", "DBUS_", "XDG_", "SPA_", "LD_PRELOAD"))}
        self.env.update(XDG_RUNTIME_DIR=dirs["run"], XDG_CONFIG_HOME=dirs["config"], XDG_STATE_HOME=dirs["state"],
                        XDG_DATA_HOME=dirs["data"], HOME=dirs["home"], SPA_PLUGIN_DIR=spa_dir,
                        DISABLE_RTKIT="1")
        conf_d = os.path.join(dirs["config"], "pipewire", "pipewire.conf.d")
        os.makedirs(conf_d)
        open(os.path.join(conf_d, "50-qz-test-devices.conf"), "w").write(DEVICES_CONF)
        # Where the README tells a user to save it.
        open(os.path.join(conf_d, "60-echo-cancel-qzaec.conf"), "w").write(echo_cancel_conf)
        self.daemon_env = dict(self.env)
        if preload:
            self.daemon_env.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")

    def spawn(self, args, log, env=None):
        out = open(os.path.join(self.work, log), "a")
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env or self.env, preexec_fn=own_session_ended_with_us)
        self.processes.append(p)
        return p

    def __enter__(self):
        try:
            if self.session == "wireplumber":
                bus = os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")
                self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus],
                           "dbus.log")
                self.wait_for(lambda: os.path.exists(bus), "the D-Bus session bus")
                self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
                self.daemon_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
            self.daemon = self.spawn(["pipewire"], "pipewire.log", self.daemon_env)
            self.wait_for(lambda: os.path.exists(os.path.join(self.env["XDG_RUNTIME_DIR"], "pipewire-0"))
                          or self.daemon.poll() is not None, "the daemon's socket")
            if self.daemon.poll() is not None:
                raise RuntimeError("pipewire did not start:\n" + self.log("pipewire.log"))
            if self.session == "wireplumber":
                self.spawn(["wireplumber"], "wireplumber.log")
            return self
        except BaseException:
            self.__exit__()
            raise

    def __exit__(self, *exc):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGINT if p is not self.processes[0] or self.session != "wireplumber"
                              else signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()

    def log(self, name):
        return open(os.path.join(self.work, name)).read()

    def tool(self, *args, check=True):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=20, check=check).stdout

    @staticmethod
    def wait_for(ready, what, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = ready()
            if value:
                return value
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for " + what)

    def objects(self):
        try:
            return json.loads(self.tool("pw-dump"))
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, json.JSONDecodeError):
            return []

    def node(self, name):
        for o in self.objects():
            props = (o.get("info") or {}).get("props") or {}
            if o["type"].endswith(":Node") and props.get("node.name") == name:
                return o
        return None

    def links(self):
        """(output port, input port) names of every link."""
        out, pairs, source = self.tool("pw-link", "-l", check=False), [], None
        for line in out.splitlines():
            if not line.startswith(" "):
                source = line.strip()
            elif "|->" in line and source:
                pairs.append((source, line.split("|->", 1)[1].strip()))
        return pairs

    def linked(self, out_node, in_node):
        return any(o.startswith(out_node + ":") and i.startswith(in_node + ":") for o, i in self.links())

    def dsp_ports(self, name, direction, positions, port):
        """What a session manager does for a new node: its ports in DSP form."""
        node = self.wait_for(lambda: self.node(name), "node " + name)
        config = {"direction": direction, "mode": "dsp", "monitor": False, "control": False,
                  "format": {"mediaType": "audio", "mediaSubtype": "raw", "format": "F32P", "rate": RATE,
                             "channels": len(positions), "position": positions}}
        self.tool("pw-cli", "set-param", str(node["id"]), "PortConfig", json.dumps(config))
        port = name + ":" + port
        self.wait_for(lambda: port in self.tool("pw-link", "-io"), "port " + port)

    def link(self, out_port, in_port):
        self.tool("pw-link", out_port, in_port)

    def force_quantum(self, quantum):
        self.tool("pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(quantum))


def run_call(work, spa_dir, conf, session, stereo, preload, pinned):
    """One call; the echo-cancelled microphone's recording, the microphone's, the daemon's log."""
    record = os.path.join(work, "recorded.wav")
    with Desktop(work, spa_dir, conf, session, preload) as d:
        d.wait_for(lambda: d.node("echo-cancel-source") and d.node("qz-mic") and d.node("qz-speaker")
                   or d.daemon.poll() is not None, "the echo-cancel nodes and the devices")
        if d.daemon.poll() is not None:
            raise RuntimeError("pipewire stopped:\n" + d.log("pipewire.log"))
        if pinned:
            d.force_quantum(pinned)
        if session == "wireplumber":
            d.wait_for(lambda: d.linked("qz-mic", "echo-cancel-capture") and
                       d.linked("echo-cancel-playback", "qz-speaker"), "WirePlumber's links to the devices")
            # What the README says to look for.
            nodes, status = d.tool("pw-cli", "ls", "Node"), d.tool("wpctl", "status")
            missing = [n for n in ("echo-cancel-source", "echo-cancel-sink", "echo-cancel-capture",
                                   "echo-cancel-playback") if '"%s"' % n not in nodes]
            missing += [n for n in ("Echo-cancelled microphone", "Echo-cancelled speaker") if n not in status]
            if missing:
                raise RuntimeError("not in pw-cli ls Node / wpctl status: %s\n%s" % (missing, status))
        else:
            # Without a session manager: the ports configured and linked by hand.
            d.dsp_ports("echo-cancel-sink", "Input", ["MONO"], "playback_MONO")
            d.dsp_ports("echo-cancel-capture", "Input", ["MONO"], "input_MONO")
            d.dsp_ports("echo-cancel-source", "Output", ["MONO"], "capture_MONO")
            d.dsp_ports("echo-cancel-playback", "Output", ["MONO"], "output_MONO")
            d.link("qz-mic:capture_MONO", "echo-cancel-capture:input_MONO")
            d.link("echo-cancel-playback:output_MONO", "qz-speaker:playback_MONO")

        recorder = d.spawn(["pw-cat", "--record", "--target", "echo-cancel-source", "--rate", str(RATE),
                            "--channels", "1", "--channel-map", "MONO", "--format", "f32", "--latency", "20ms",
                            "-P", "{ node.name = qz-recorder }", record], "recorder.log")
        if session == "wireplumber":
            d.wait_for(lambda: d.linked("echo-cancel-source", "qz-recorder"), "the recorder's link")
        else:
            d.dsp_ports("qz-recorder", "Input", ["MONO"], "input_MONO")
            d.link("echo-cancel-source:capture_MONO", "qz-recorder:input_MONO")

        # The call application's playback and the room, in one stream so
        # that the echo keeps its place (far end and microphone leave it in
        # the same cycle); linked by hand in both cases: the far end into the
        # echo-cancelled speaker, the room into the echo-cancel capture side,
        # beside the (silent) microphone WirePlumber linked there.
        player = d.spawn(["pw-cat", "--playback", "--target", "0", "--latency", "20ms",
                          "-P", "{ node.name = qz-player node.autoconnect = false }", stereo], "player.log")
        # The room recorded the same way as the echo-cancelled microphone:
        # what the graph does to any stream when the quantum changes.
        d.spawn(["pw-cat", "--record", "--target", "0", "--rate", str(RATE), "--channels", "1",
                 "--channel-map", "MONO", "--format", "f32", "--latency", "20ms",
                 "-P", "{ node.name = qz-mic-recorder node.autoconnect = false }", record + ".mic.wav"],
                "mic-recorder.log")
        if session == "none":
            d.dsp_ports("qz-player", "Output", ["FL", "FR"], "output_FR")
            d.dsp_ports("qz-mic-recorder", "Input", ["MONO"], "input_MONO")
        else:
            d.wait_for(lambda: "qz-player:output_FR" in d.tool("pw-link", "-o") and
                       "qz-mic-recorder:input_MONO" in d.tool("pw-link", "-i"), "the player's and recorder's ports")
        for o, i in d.links():
            if o.startswith("qz-player:") or i.startswith("qz-mic-recorder:"):
                d.tool("pw-link", "-d", o, i)
        d.link("qz-player:output_FR", "qz-mic-recorder:input_MONO")
        d.link("qz-player:output_FL", "echo-cancel-sink:playback_MONO")
        d.link("qz-player:output_FR", "echo-cancel-capture:input_MONO")
        start = time.monotonic()
        for k, q in enumerate(QUANTA if not pinned else []):
            time.sleep(max(0.0, start + FIRST + STRETCH * k + CHANGE_AT - time.monotonic()))
            d.force_quantum(q)
        player.wait(SECONDS + 30)
        time.sleep(1.0)
        for p in (recorder, d.processes[-1]):
            p.send_signal(signal.SIGINT)
            p.wait(10)
        logs = d.log("pipewire.log")
    return read_recording(record), read_recording(record + ".mic.wav"), logs


def measure(recorded, mic, near, echo):
    """Per stretch: (alignment in samples, echo removed dB, near end alone dB,
    near end in double talk dB, echo removed over the first second after the
    change); and the dropouts over the call."""
    n = len(mic)
    rows = []
    offsets = []
    for k in range(len(QUANTA) + 1):
        start = stretch_start(k)
        length = FIRST if k == 0 else STRETCH
        far_end = start + length - (STRETCH - FAR_END)
        near_end = start + length - (STRETCH - NEAR_END)
        end = start + length
        # Alignment: the recording against the near end of this stretch.
        a, b = int(far_end * RATE), int(end * RATE)
        lo, hi = a - RATE // 2, min(len(recorded), b + RATE)
        seg = recorded[max(lo, 0): hi]
        ref = near[a:b]
        size = 1 << int(np.ceil(np.log2(len(seg) + len(ref))))
        corr = np.fft.irfft(np.fft.rfft(seg, size) * np.conj(np.fft.rfft(ref, size)), size)[: len(seg)]
        offset = max(lo, 0) + int(np.argmax(corr)) - a
        offsets.append(offset)

        def out(s, e):
            i, j = int(s * RATE) + offset, int(e * RATE) + offset
            part = recorded[max(i, 0): max(j, 0)]
            return np.concatenate([part, np.zeros(j - i - len(part))])

        def power(x):
            return max(float(np.sum(x ** 2)), 1e-20)

        def reduction(s, e):
            return 10 * np.log10(power(mic[int(s * RATE): int(e * RATE)]) / power(out(s, e)))

        # Once converged: from 2 s after the change (the last 1.5 s of the
        # far end alone); and, for the record, over the first second after it.
        removed = reduction(far_end - 1.5, far_end)
        after = reduction(start + CHANGE_AT + 0.25, start + CHANGE_AT + 1.25) if k else removed
        alone = 10 * np.log10(power(out(far_end + 0.25, near_end)) /
                              power(near[int((far_end + 0.25) * RATE): int(near_end * RATE)]))
        talk = 10 * np.log10(power(out(near_end + 0.25, end)) / power(near[int((near_end + 0.25) * RATE): int(end * RATE)]))
        rows.append((offset, removed, alone, talk, after))
    # Dropouts: runs of 32 or more exact zeros within the call (past the
    # start, where the stream's first blocks may still be silent).
    first, last = offsets[0] + RATE // 10, offsets[0] + n
    part = recorded[max(first, 0): min(last, len(recorded))]
    zero = np.concatenate([[0], (part == 0).astype(np.int8), [0]])
    edges = np.flatnonzero(np.diff(zero))
    runs = edges[1::2] - edges[::2]
    return rows, int(np.sum(runs >= 32)), int(np.sum(runs[runs >= 32]))


def main():
    # A time-out's SIGTERM cleans up as an error does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True, help="libspa-aec-qzaec.so to load")
    parser.add_argument("--session", choices=["wireplumber", "none"], default="wireplumber")
    parser.add_argument("--preload", default="", help="LD_PRELOAD for the daemon (sanitizers)")
    parser.add_argument("--readme", default=README, help="README.md whose PipeWire configuration is tested")
    parser.add_argument("--runs", default="null,qzaec,pinned", help="of null, qzaec, pinned, webrtc")
    parser.add_argument("--aec-args", default=None, help="replace the README's aec.args (experiments)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders")
    args = parser.parse_args()
    tools = ["pipewire", "pw-cat", "pw-link", "pw-cli", "pw-dump", "pw-metadata"]
    if args.session == "wireplumber":
        tools += ["wireplumber", "wpctl", "dbus-daemon"]
    for tool in tools:
        if not shutil.which(tool):
            print("SKIP: %s not installed (Debian's pipewire-bin, wireplumber, dbus-daemon)" % tool)
            return 77
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
    system_spa = SYSTEM_SPA.format(multiarch or "x86_64-linux-gnu")
    if not os.path.exists(os.path.join(system_spa, "aec", "libspa-aec-null.so")):
        print("SKIP: %s/aec/libspa-aec-null.so not installed (Debian's libspa-0.2-modules)" % system_spa)
        return 77
    if not os.path.exists("/usr/share/pipewire/pipewire.conf"):
        print("SKIP: /usr/share/pipewire/pipewire.conf not installed (Debian's pipewire-bin)")
        return 77

    conf = readme_block(args.readme)
    if args.aec_args is not None:
        conf = re.sub(r"aec\.args = \{.*?\n          \}", "aec.args = { %s }" % args.aec_args, conf, flags=re.S)
    top = tempfile.mkdtemp(prefix="qzaec-pipewire-")
    try:
        # The system's plugins, with ours beside Debian's AEC plugins.
        spa_dir = os.path.join(top, "spa-0.2")
        os.makedirs(os.path.join(spa_dir, "aec"))
        for entry in os.listdir(system_spa):
            if entry != "aec":
                os.symlink(os.path.join(system_spa, entry), os.path.join(spa_dir, entry))
        for entry in os.listdir(os.path.join(system_spa, "aec")):
            os.symlink(os.path.join(system_spa, "aec", entry), os.path.join(spa_dir, "aec", entry))
        os.symlink(os.path.abspath(args.plugin), os.path.join(spa_dir, "aec", "libspa-aec-qzaec.so"))

        far, mic, near, echo = call_signals()
        stereo = os.path.join(top, "call.wav")
        write_wav(stereo, [far, mic])
        print("session manager: %s; configuration: %s's echo-cancel block" % (args.session, args.readme))

        results = {}
        for run in args.runs.split(","):
            library = {"null": "libspa-aec-null", "webrtc": "libspa-aec-webrtc"}.get(run, "libspa-aec-qzaec")
            run_conf = conf.replace("aec/libspa-aec-qzaec", "aec/" + library)
            work = os.path.join(top, run)
            os.makedirs(work)
            recorded, microphone, log = run_call(work, spa_dir, run_conf, args.session, stereo,
                                                         args.preload if library.endswith("qzaec") else "",
                                                         PINNED if run == "pinned" else 0)
            rows, dropouts, dropped = measure(recorded, mic, near, echo)
            mic_rows, mic_dropouts, mic_dropped = measure(microphone, mic, near, echo)
            # What echo-cancel adds to what the graph does to the microphone.
            moves = [(b[0] - a[0]) - (mb[0] - ma[0]) for a, b, ma, mb in zip(rows, rows[1:], mic_rows, mic_rows[1:])]
            block = re.search(r"qzaec\.block_length=(\d+)", log)
            results[run] = (rows, max(0, dropouts - mic_dropouts), moves, int(block.group(1)) if block else None)
            what = "quantum pinned at %d" % PINNED if run == "pinned" else "quantum changed"
            print("%s (%s): echo-cancelled microphone %d dropouts (%d samples), the microphone itself %d (%d); "
                  "echo-cancel moved the audio by %s samples at the changes" % (
                      library, what, dropouts, dropped, mic_dropouts, mic_dropped, moves))
            for k, (offset, removed, alone, talk, after) in enumerate(rows):
                label = "converging" if k == 0 else ("quantum %d" % QUANTA[k - 1] if QUANTA[k - 1] else "free")
                print("    %-12s aligned at %6d (microphone %6d): echo removed %5.1f dB (%5.1f dB in the first second), "
                      "near end alone %+5.1f dB, double talk %+5.1f dB" % (
                          label if run != "pinned" else "stretch %d" % k, offset, mic_rows[k][0], removed, after,
                          alone, talk))
            for line in log.splitlines():
                if "aec_qzaec.cpp" in line or "mod.echo-cancel" in line or "[E]" in line:
                    print("    " + line.strip())

        failures = []
        if "null" in results and results["null"][0][0][1] > 3.0:
            failures.append("the pass-through plugin removed %.1f dB: the measurement is wrong" % results["null"][0][0][1])
        for run in ("qzaec", "pinned"):
            if run not in results:
                continue
            rows, extra, moves, block = results[run]
            if block is None:
                failures.append("%s: the plugin named no block (qzaec.block_length missing from its log)" % run)
                block = 0
            if run == "pinned" and (extra > 0 or any(moves)):
                failures.append("pinned: %d dropouts more than the microphone's, audio moved by %s" % (extra, moves))
            # With the quantum changing, module-echo-cancel 0.3.65 may add one
            # gap of at most its block at a change (its source runs short when
            # the quantum grows); never audio lost, never more.
            if run == "qzaec" and (extra > len(QUANTA) or any(abs(m) > block for m in moves)):
                failures.append("qzaec: %d dropouts more than the microphone's, audio moved by %s (block %d)"
                                % (extra, moves, block))
            for k, (offset, removed, alone, talk, _) in enumerate(rows[1:], 1):
                if removed < 30.0:
                    failures.append("%s, stretch %d: echo removed %.1f dB (floor 30)" % (run, k, removed))
                if abs(alone) > 1.0:
                    failures.append("%s, stretch %d: near end alone %+.1f dB (within 1 dB)" % (run, k, alone))
                if abs(talk) > 3.0:
                    failures.append("%s, stretch %d: near end in double talk %+.1f dB (within 3 dB)" % (run, k, talk))
        # Past 36 dB what is left of the echo is near the suppressed hiss,
        # and the figure varies by 3 dB from run to run, pinned or not.
        if "qzaec" in results and "pinned" in results:
            for k, (a, b) in enumerate(zip(results["qzaec"][0][1:], results["pinned"][0][1:]), 1):
                for name, x, y in (("echo removed", min(a[1], 36.0), min(b[1], 36.0)),
                                   ("near end alone", a[2], b[2]), ("double talk", a[3], b[3])):
                    if abs(x - y) > 2.0:
                        failures.append("stretch %d: %s %.1f dB with the quantum changing, %.1f dB pinned"
                                        % (k, name, x, y))
        for f in failures:
            print("FAIL: " + f)
        return 1 if failures else 0
    finally:
        if args.keep:
            print("scratch folder kept:", top)
        else:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
