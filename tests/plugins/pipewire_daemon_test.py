#!/usr/bin/env python3
"""The plugin inside a real PipeWire daemon, headless and on its own.

A daemon with its own configuration (no session manager, no device: a
null sink drives the graph) and a second PipeWire process that loads
module-echo-cancel with library.name = aec/<plugin>. One pw-cat plays a
stereo file, the far end on the left and the microphone (the far end's echo
through a room, hiss, near-end speech in the last quarter) on the right;
its left port is linked to the echo-cancel sink and its right port to the
echo-cancel capture side. A second pw-cat records the echo-cancel source.
What a session manager would do, the test does with pw-cli and pw-link:
it configures the nodes' ports and makes the links.

The call goes through twice: with Debian's pass-through plugin
(libspa-aec-null), which must leave the echo in, and with ours, which must
remove it. --peer adds Debian's webrtc plugin, for comparison only.

Usage: pipewire_daemon_test.py --plugin PATH [--preload LIBS] [--aec-args ARGS] [--peer]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

RATE = 48000
SECONDS = 12.0
SYSTEM_SPA = "/usr/lib/{}/spa-0.2"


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

    far = talker(120, seed)
    near = np.where(np.arange(n) >= 3 * n // 4, 0.5 * talker(210, seed + 1), 0.0)
    delay = int(0.02 * RATE)  # 20 ms from loudspeaker to microphone, then a decaying room
    taps = int(0.03 * RATE)
    room = rng.normal(0, 1, taps) * np.exp(-np.arange(taps) / (0.006 * RATE))
    room[0] = 3.0
    room *= 0.35 / np.linalg.norm(room)
    echo = np.convolve(far, np.concatenate([np.zeros(delay), room]))[:n]
    mic = echo + near + rng.normal(0, 1e-3, n)
    return far, mic, near


def write_wav(path, channels):
    data = np.stack(channels, axis=1)
    pcm = np.clip(np.round(data * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1, (w.getframerate(), w.getnchannels())
        assert w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), "<i2") / 32768.0


# What both processes share: no D-Bus, no locked memory, the plugins they use.
COMMON_CONF = """
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.properties = {
    support.dbus = false
    mem.allow-mlock = false
"""

# The daemon runs one quantum throughout: module-echo-cancel of PipeWire
# 0.3.65 scrambles its output when the quantum changes under it (seen with
# the pass-through plugin: blocks a quantum early or late).
DAEMON_CONF = COMMON_CONF + """
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = 1024
    default.clock.min-quantum = 1024
    default.clock.max-quantum = 1024
    log.level = 2
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = qz-speaker media.class = Audio/Sink
               audio.rate = 48000 audio.channels = 1 audio.position = [ MONO ] object.linger = true
               adapter.auto-port-config = { mode = dsp monitor = false control = false position = preserve } } }
]
"""

ECHO_CANCEL_CONF = COMMON_CONF + """
    log.level = 3
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-echo-cancel
      args = {
        library.name = aec/%(library)s
        audio.rate = 48000
        audio.channels = 1
        audio.position = [ MONO ]
        aec.args = { %(aec_args)s }
      }
    }
]
"""


class Daemon:
    def __init__(self, work, spa_dir):
        self.work = work
        self.runtime = os.path.join(work, "run")
        os.makedirs(self.runtime, exist_ok=True)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, PIPEWIRE_RUNTIME_DIR=self.runtime,
                        SPA_PLUGIN_DIR=spa_dir, PIPEWIRE_REMOTE="pipewire-0")
        for key in ("PIPEWIRE_CONFIG_DIR", "PIPEWIRE_DEBUG", "LD_PRELOAD", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(key, None)
        self.processes = []

    def spawn(self, args, log, env=None):
        out = open(os.path.join(self.work, log), "w")
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env or self.env, start_new_session=True)
        self.processes.append(p)
        return p

    def __enter__(self):
        conf = os.path.join(self.work, "daemon.conf")
        open(conf, "w").write(DAEMON_CONF)
        self.spawn(["pipewire", "-c", conf], "daemon.log")
        self.wait_for(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), "the daemon's socket")
        return self

    def __exit__(self, *exc):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def tool(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=20, check=True).stdout

    @staticmethod
    def wait_for(ready, what, timeout=15.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = ready()
            if value:
                return value
            time.sleep(0.05)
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

    def dsp_ports(self, name, direction, positions, port):
        """What a session manager does for a new node: its ports in DSP form
        (then port appears)."""
        node = self.wait_for(lambda: self.node(name), "node " + name)
        config = {"direction": direction, "mode": "dsp", "monitor": False, "control": False,
                  "format": {"mediaType": "audio", "mediaSubtype": "raw", "format": "F32P", "rate": RATE,
                             "channels": len(positions), "position": positions}}
        self.tool("pw-cli", "set-param", str(node["id"]), "PortConfig", json.dumps(config))
        port = name + ":" + port
        self.wait_for(lambda: port in self.tool("pw-link", "-io"), "port " + port)
        return node

    def link(self, out_port, in_port):
        self.tool("pw-link", out_port, in_port)


def run_call(work, spa_dir, library, aec_args, stereo, preload):
    """One call through module-echo-cancel with library; the recording and the echo-cancel log."""
    record = os.path.join(work, "recorded-%s.wav" % library)
    with Daemon(work, spa_dir) as d:
        conf = os.path.join(work, "echo-cancel.conf")
        open(conf, "w").write(ECHO_CANCEL_CONF % {"library": library, "aec_args": aec_args})
        env = dict(d.env)
        if preload:
            env["LD_PRELOAD"] = preload
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        log = "echo-cancel-%s.log" % library
        module = d.spawn(["pipewire", "-c", conf], log, env)
        d.wait_for(lambda: d.node("echo-cancel-source") or module.poll() is not None, "the echo-cancel nodes")
        if module.poll() is not None:
            raise RuntimeError("module-echo-cancel did not load:\n" + open(os.path.join(work, log)).read())
        d.dsp_ports("echo-cancel-sink", "Input", ["MONO"], "playback_MONO")
        d.dsp_ports("echo-cancel-capture", "Input", ["MONO"], "input_MONO")
        d.dsp_ports("echo-cancel-source", "Output", ["MONO"], "capture_MONO")
        d.dsp_ports("echo-cancel-playback", "Output", ["MONO"], "output_MONO")
        d.link("echo-cancel-playback:output_MONO", "qz-speaker:playback_MONO")

        recorder = d.spawn(["pw-cat", "--record", "--target", "0", "--rate", str(RATE), "--channels", "1",
                            "--channel-map", "MONO", "--format", "s16", "-P", "{ node.name = qz-recorder }",
                            record], "recorder.log")
        d.dsp_ports("qz-recorder", "Input", ["MONO"], "input_MONO")
        d.link("echo-cancel-source:capture_MONO", "qz-recorder:input_MONO")

        player = d.spawn(["pw-cat", "--playback", "--target", "0", "-P", "{ node.name = qz-player }", stereo],
                         "player.log")
        d.dsp_ports("qz-player", "Output", ["FL", "FR"], "output_FR")
        d.link("qz-player:output_FL", "echo-cancel-sink:playback_MONO")
        d.link("qz-player:output_FR", "echo-cancel-capture:input_MONO")
        latency = ((d.node("echo-cancel-sink").get("info") or {}).get("props") or {}).get("node.latency")
        player.wait(SECONDS + 30)
        time.sleep(1.0)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(10)
        module_log = open(os.path.join(work, log)).read()
    return read_wav(record), module_log, latency


def measure(recorded, mic, near):
    """Aligns the recording to the microphone on the near-end speech; returns
    (offset in samples, echo reduction in dB over the third quarter, when
    the far end talks alone and the delay line has settled, near-end level
    change in dB over the double talk, echo reduction per second)."""
    n = len(mic)
    q = n // 4
    talk = slice(3 * q + RATE // 4, n - RATE // 4)
    size = 1 << int(np.ceil(np.log2(len(recorded) + n)))
    spectrum = np.fft.rfft(recorded, size) * np.conj(np.fft.rfft(np.where(np.arange(n) >= 3 * q, near, 0), size))
    corr = np.fft.irfft(spectrum, size)[: len(recorded)]
    offset = int(np.argmax(corr))
    out = np.zeros(n)
    part = recorded[offset: offset + n]
    out[: len(part)] = part
    def reduction(part):
        return 10 * np.log10(np.sum(mic[part] ** 2) / max(np.sum(out[part] ** 2), 1e-20))

    near_change = 10 * np.log10(np.sum(out[talk] ** 2) / np.sum(mic[talk] ** 2))
    per_second = [reduction(slice(k, k + RATE)) for k in range(0, 3 * q, RATE)]
    return offset, reduction(slice(2 * q, 3 * q)), near_change, per_second


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True, help="libspa-aec-qzaec.so to load")
    parser.add_argument("--preload", default="", help="LD_PRELOAD for the echo-cancel process (sanitizers)")
    parser.add_argument("--peer", action="store_true", help="also run Debian's webrtc plugin, for comparison")
    parser.add_argument("--aec-args", default="", help="aec.args for our plugin, e.g. 'qzaec.blocks = fixed'")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    for tool in ("pipewire", "pw-cat", "pw-link", "pw-cli", "pw-dump"):
        if not shutil.which(tool):
            print("SKIP: %s not installed (Debian's pipewire-bin)" % tool)
            return 77
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
    system_spa = SYSTEM_SPA.format(multiarch or "x86_64-linux-gnu")
    if not os.path.exists(os.path.join(system_spa, "aec", "libspa-aec-null.so")):
        print("SKIP: %s/aec/libspa-aec-null.so not installed (Debian's libspa-0.2-modules)" % system_spa)
        return 77

    work = tempfile.mkdtemp(prefix="qzaec-pipewire-")
    try:
        # The system's plugins, with ours beside Debian's AEC plugins.
        spa_dir = os.path.join(work, "spa-0.2")
        os.makedirs(os.path.join(spa_dir, "aec"))
        for entry in os.listdir(system_spa):
            if entry != "aec":
                os.symlink(os.path.join(system_spa, entry), os.path.join(spa_dir, entry))
        for entry in os.listdir(os.path.join(system_spa, "aec")):
            os.symlink(os.path.join(system_spa, "aec", entry), os.path.join(spa_dir, "aec", entry))
        os.symlink(os.path.abspath(args.plugin), os.path.join(spa_dir, "aec", "libspa-aec-qzaec.so"))

        far, mic, near = call_signals()
        stereo = os.path.join(work, "call.wav")
        write_wav(stereo, [far, mic])

        runs = [("libspa-aec-null", ""), ("libspa-aec-qzaec", args.aec_args)]
        if args.peer:
            runs.append(("libspa-aec-webrtc", ""))
        results = {}
        for library, aec_args in runs:
            recorded, log, latency = run_call(work, spa_dir, library, aec_args, stereo,
                                              args.preload if library.endswith("qzaec") else "")
            offset, reduction, near_change, per_second = measure(recorded, mic, near)
            results[library] = (reduction, near_change)
            print("%-18s node.latency %-10s recorded %.2f s, aligned at %.1f ms: echo reduced by %.1f dB, "
                  "near end %+.1f dB in double talk" % (library, latency, len(recorded) / RATE,
                                                        1000.0 * offset / RATE, reduction, near_change))
            print("    echo reduction per second of far-end speech:", " ".join("%.0f" % r for r in per_second))
            for line in log.splitlines():
                if "qzaec" in line or "Using plugin AEC" in line or "[E]" in line:
                    print("    " + line.strip())

        failures = []
        if results["libspa-aec-null"][0] > 3.0:
            failures.append("the pass-through plugin removed %.1f dB: the measurement is wrong"
                            % results["libspa-aec-null"][0])
        reduction, near_change = results["libspa-aec-qzaec"]
        if reduction < 25.0:
            failures.append("echo reduced by only %.1f dB (floor 25 dB)" % reduction)
        if near_change < -6.0:
            failures.append("near end lost %.1f dB in double talk (floor -6 dB)" % near_change)
        for f in failures:
            print("FAIL: " + f)
        return 1 if failures else 0
    finally:
        if args.keep:
            print("scratch folder kept:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
