"""qzaec.process on whole recordings: the C library's frames at its own
rate, echo removed at 48 kHz in float, errors, and the GIL left free."""

import re
import threading

import numpy as np
import pytest

import qzaec
from conftest import synthetic_call


def c_chain(clib, mic, far, frame=128, taps=1024):
    """The C calls on every whole frame: canceller, then the linked suppressor
    with speech detection (the output lags by one frame)."""
    canceller, suppressor = clib.block(), clib.block()
    clib.canceller_init(canceller, frame, taps)
    clib.suppressor_init(suppressor, frame, 16000)
    clib.set(suppressor, "SUPPRESSOR_SET_SPEECH_DETECTION", 1)
    clib.suppressor_control(suppressor, clib.codes["SUPPRESSOR_LINK_CANCELLER"], canceller)
    out = np.zeros(len(mic) // frame * frame, np.int16)
    flags = []
    for at in range(0, len(out), frame):
        m, f = mic[at:at + frame].copy(), far[at:at + frame].copy()
        o = np.empty(frame, np.int16)
        clib.canceller_process(canceller, clib.ptr(m), clib.ptr(f), clib.ptr(o))
        flags.append(clib.suppressor_run(suppressor, clib.ptr(o)) != 0)
        out[at:at + frame] = o
    return out, np.array(flags)


def test_at_16_khz_the_c_library_frames_lined_up(clib):
    mic, far, _, _ = synthetic_call(3.0, 16000)
    # The echo 8 ms late: the loudspeaker not delayed, the microphone neither.
    result = qzaec.process(mic, far, 16000, delay="fixed", echo_delay_ms=8)
    expected, flags = c_chain(clib, mic, far)
    assert result.output.dtype == np.int16 and result.output.shape == mic.shape
    # The suppressor's frame of lag is taken out: output[i] stands for mic[i].
    assert np.array_equal(result.output[:len(expected) - 128], expected[128:])
    assert np.array_equal(result.speech, flags)
    assert result.echo_path.dtype == np.int32 and result.echo_path.size == 1024
    assert result.echo_delay_ms == 8.0


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_removes_the_echo_at_48_khz_in_float(dtype):
    mic, far, echo, near = synthetic_call(6.0, 48000)
    scale = lambda x: (x / 32768.0).astype(dtype)
    result = qzaec.process(scale(mic), scale(far), 48000, delay="track")
    out = result.output
    assert out.dtype == dtype and out.shape == mic.shape
    n = len(mic)
    far_only = slice(n // 4, int(0.6 * n))
    reduction = 10 * np.log10(np.sum(scale(mic)[far_only] ** 2) / np.sum(out[far_only] ** 2))
    assert reduction > 20, reduction
    # Near-end talk (the last 40 %) comes through, lined up with the microphone.
    talk = slice(int(0.65 * n), n)
    kept = np.dot(out[talk], scale(near)[talk]) / np.dot(scale(near)[talk], scale(near)[talk])
    assert 0.5 < kept < 1.2, kept
    assert 0 < result.speech.sum() < len(result.speech)


def test_the_upper_band_at_48_khz():
    # Near end alone with breath and fricatives above 8 kHz: they come
    # through with the default band="full" and not with band="lower". The
    # same sound played by the far end: its echo above 8 kHz is taken out
    # with the defaults.
    rate, n = 48000, 48000 * 3
    rng = np.random.default_rng(4)
    voice = np.convolve(rng.standard_normal(n), np.ones(8) / 8, "same")
    gate = np.repeat(rng.random(n // 4800) < 0.7, 4800)
    sound = (0.05 * voice * gate).astype(np.float32)
    silence = np.zeros(n, np.float32)
    path = np.zeros(rate // 20)
    path[rate // 50:] = rng.normal(0, 1, rate // 20 - rate // 50) * np.exp(-np.arange(rate // 20 - rate // 50) / (rate / 200))
    echo = (np.convolve(sound, 0.5 * path / np.linalg.norm(path))[:n] + rng.normal(0, 1e-4, n)).astype(np.float32)

    def upper_db(mic, far, band="full"):
        out = qzaec.process(mic, far, rate, band=band).output
        spectrum = lambda x: np.abs(np.fft.rfft(x[n // 3:])) ** 2
        f = np.fft.rfftfreq(n - n // 3, 1.0 / rate)
        upper = (f > 8000) & (f < 20000)
        return 10 * np.log10(spectrum(out)[upper].sum() / spectrum(mic)[upper].sum())

    assert upper_db(sound, silence) > -3
    assert upper_db(sound, silence, "lower") < -30
    assert upper_db(echo, sound) < -25


def test_residual_echo_removes_a_distorted_echo():
    # A loudspeaker saturating as tanh(6 x) / 6: the canceller leaves the
    # distortion, residual_echo=True takes it out.
    rate, n = 16000, 16000 * 5
    rng = np.random.default_rng(7)
    t = np.arange(n)
    far = rng.normal(0, 3000, n) * (((t // (rate // 4)) % 4) != 3)
    played = np.tanh(6 * far / 32768) / 6 * 32768
    path = rng.normal(0, 1, rate // 200) * np.exp(-np.arange(rate // 200) / (rate / 2000))
    path = np.concatenate([np.zeros(rate // 500), 0.4 * path / np.linalg.norm(path)])
    clip = lambda x: np.clip(np.round(x), -32768, 32767).astype(np.int16)
    mic, far = clip(np.convolve(played, path)[:n] + rng.normal(0, 30, n)), clip(far)

    def reduction_db(on):
        out = qzaec.process(mic, far, rate, delay="fixed", residual_echo=on).output.astype(float)
        late = slice(2 * rate, n)
        return 10 * np.log10(np.sum(mic[late].astype(float) ** 2) / np.sum(out[late] ** 2))

    off, on = reduction_db(False), reduction_db(True)
    assert on > off + 10, (off, on)


# Every setting and array error of process(): the exception the README
# promises (TypeError for a wrong type, an unknown setting or a wrong kind of
# array; ValueError for a value out of range) and the text that says why.
ERRORS = [
    ("unknown setting", dict(tial_ms=64), TypeError, "unknown setting tial_ms (known: processing_rate"),
    ("frame too long", dict(frame_ms=10), ValueError, "frame_ms 10 (160 samples at 16000 Hz) is outside"),
    ("bad delay mode", dict(delay="sometimes"), ValueError, 'delay "sometimes" is not one of auto, track, fixed'),
    ("the old delay keyword", dict(delay_ms=40), TypeError, "delay_ms is no longer a setting: echo_delay_ms is how late"),
    ("bad band", dict(band="upper"), ValueError, 'band "upper" is not one of full, lower'),
    ("attenuation above 0 dB", dict(noise_attenuation_db=6), ValueError, "noise_attenuation_db 6 is outside -60 ... 0 dB"),
    ("bool as a string", dict(suppress="no"), TypeError, "suppress must be True or False, not str ('no')"),
    ("bool as a number", dict(speech_detection=1), TypeError, "speech_detection must be True or False, not int"),
    ("integer as a float", dict(noise_attenuation_db=-15.5), TypeError,
     "noise_attenuation_db must be an integer (dB), not float"),
    ("integer as a string", dict(frame_length="128"), TypeError, "frame_length must be an integer (samples), not str"),
    ("integer as a bool", dict(processing_rate=True), TypeError, "processing_rate must be an integer (Hz), not bool"),
    ("integer beyond 32 bits", dict(filter_length=2 ** 40), ValueError, "filter_length 1099511627776 is far outside"),
    ("number as a string", dict(tail_ms="64"), TypeError, "tail_ms must be a number (ms), not str ('64')"),
    ("number as None", dict(max_delay_ms=None), TypeError, "max_delay_ms must be a number (ms), not NoneType"),
    ("number not finite", dict(echo_delay_ms=float("inf")), ValueError, "echo_delay_ms inf is not a finite number (ms)"),
    ("mode as a number", dict(delay=1), TypeError, 'delay must be a string: "auto", "track" or "fixed", not int'),
    ("band as a number", dict(band=2), TypeError, 'band must be a string: "full" or "lower", not int'),
    ("resampler unknown", dict(resampler="good"), ValueError, 'resampler "good" is not one of fastest, medium, best'),
    ("processing rate out of range", dict(processing_rate=0), ValueError, "processing_rate 0 is outside 1000 ... 32767 Hz"),
    # Each of these hung process() (an interval of 0 samples) or cost it
    # an estimate every few samples.
    ("interval 1e300 s", dict(track_interval_s=1e300, delay="track"), ValueError,
     "track_interval_s 1e+300 is outside 0.1 ... 60 s"),
    ("interval 2e15 s", dict(track_interval_s=2e15), ValueError, "track_interval_s 2e+15 is outside"),
    ("interval inf", dict(track_interval_s=float("inf")), ValueError, "track_interval_s inf is not a finite number"),
    ("interval nan", dict(track_interval_s=float("nan")), ValueError, "track_interval_s nan is not a finite number"),
    ("interval 1e-9 s", dict(track_interval_s=1e-9), ValueError, "track_interval_s 1e-09 is outside"),
    ("max delay 1e12 ms", dict(max_delay_ms=1e12), ValueError, "max_delay_ms 1e+12 is outside 0 ... 2000 ms"),
    ("delay beyond the line", dict(echo_delay_ms=501), ValueError, "echo_delay_ms 501 is outside 0 ... 500 ms"),
    ("the stream's rate", dict(stream_rate=8000), TypeError, "unknown setting stream_rate"),
]


@pytest.mark.parametrize("settings,error,text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_settings_refused_with_the_message(settings, error, text):
    with pytest.raises(error) as caught:
        qzaec.process(np.zeros(1000, np.int16), np.zeros(1000, np.int16), 16000, **settings)
    assert text in str(caught.value)


def test_settings_of_every_accepted_type():
    # numpy scalars stand for Python ones; an int where a float goes.
    mic = np.zeros(1600, np.int16)
    qzaec.process(mic, mic, np.int64(16000), frame_length=np.int32(64), tail_ms=32, suppress=np.bool_(True),
                  noise_attenuation_db=np.int16(-20), max_delay_ms=np.float32(300), delay="fixed")
    qzaec.process(mic, mic, 16000.0)


@pytest.mark.parametrize("settings", [
    dict(track_interval_s=0.1, delay="track"), dict(track_interval_s=60, delay="track"),
    dict(max_delay_ms=2000, echo_delay_ms=2000), dict(max_delay_ms=0), dict(processing_rate=1000),
    dict(noise_attenuation_db=-60, echo_attenuation_db=0, echo_attenuation_talk_db=None),
    dict(frame_length=np.int32(128), filter_length=1024),
], ids=["interval 0.1 s", "interval 60 s", "delay 2000 ms", "no delay line", "1000 Hz", "attenuations",
        "numpy integers"])
def test_runs_at_the_edges(settings):
    mic, far, _, _ = synthetic_call(1.0, 48000)
    result = qzaec.process(mic, far, 48000.0, **settings)
    assert result.output.shape == mic.shape


def test_float32_output_is_not_copied():
    import tracemalloc
    mic, far, _, _ = synthetic_call(10.0, 48000)
    mic32, far32 = (mic / 32768).astype(np.float32), (far / 32768).astype(np.float32)
    tracemalloc.start()
    try:
        out = qzaec.process(mic32, far32, 48000).output
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert out.dtype == np.float32
    # The output array itself, and no second one of its size.
    assert peak < 1.5 * out.nbytes, (peak, out.nbytes)


NAN = np.full(1000, np.nan, np.float32)
ZEROS, FLOATS = np.zeros(1000, np.int16), np.zeros(1000, np.float32)
LOUD_AT_500 = np.where(np.arange(1000) == 500, np.inf, 0).astype(np.float64)


@pytest.mark.parametrize("mic,far,rate,error,text", [
    (np.zeros(100, np.int16), np.zeros(99, np.int16), 16000, ValueError, "mic holds 100 samples, far 99"),
    (np.zeros(100, np.int16), np.zeros(100, np.float32), 16000, TypeError, "both be int16 or both be float"),
    (np.zeros(100, np.int32), np.zeros(100, np.int32), 16000, TypeError, "must be int16 or float"),
    (np.zeros((2, 100), np.int16), np.zeros((2, 100), np.int16), 16000, TypeError, "one-dimensional"),
    ([0] * 100, ZEROS[:100], 16000, TypeError, "mic must be a numpy array, not list"),
    (ZEROS, None, 16000, TypeError, "far must be a numpy array, not NoneType"),
    (NAN, FLOATS, 16000, ValueError, "mic[0] (0.000 s) is NaN: samples must be finite"),
    (FLOATS, LOUD_AT_500, 8000, ValueError, "far[500] (0.062 s) is infinite"),
    (ZEROS, ZEROS, "16000", TypeError, "rate must be an integer (Hz), not str"),
    (ZEROS, ZEROS, 0, ValueError, "rate 0 is outside 1000 ... 768000 Hz"),
    (ZEROS, ZEROS, 44100.7, ValueError, "rate 44100.7 is not a whole number"),
    (ZEROS, ZEROS, True, TypeError, "rate must be an integer (Hz), not bool"),
    (ZEROS, ZEROS, float("nan"), ValueError, "rate nan is not a whole number"),
    (ZEROS, ZEROS, 10 ** 30, ValueError, "is far outside its range"),
], ids=["lengths differ", "types differ", "int32", "two channels", "a list", "None", "NaN", "infinity",
        "rate as a string", "rate 0", "rate 44100.7", "rate True", "rate nan", "rate 1e30"])
def test_arrays_refused_with_the_message(mic, far, rate, error, text):
    with pytest.raises(error) as caught:
        qzaec.process(mic, far, rate)
    assert text in str(caught.value)


def test_help_documents_every_setting_with_its_unit_and_default():
    with pytest.raises(TypeError) as caught:
        qzaec.process(ZEROS, ZEROS, 16000, no_such_setting=1)
    known = str(caught.value).split("(known: ")[1].rstrip(")").split(", ")
    doc = qzaec.process.__doc__
    assert len(known) >= 15
    for name in known:
        entry = re.search(r"\n +" + name + r" -- (.*?)\[(.+?)\]", doc, re.S)
        assert entry, name + " is not documented with a default in [brackets]"
        text, default = entry.group(1), entry.group(2)
        assert re.search(r'\b(Hz|ms|s|dB|samples|ppm)\b|True or False|"\w+"|0 \.\.\. \d', text + default), name + ": no unit"


def test_releases_the_gil():
    # While process() runs in one thread, this one keeps running Python code;
    # a call that held the GIL would let it count only between calls.
    mic, far, _, _ = synthetic_call(20.0, 16000)
    ticks = 0
    worker = threading.Thread(target=qzaec.process, args=(mic, far, 16000))
    worker.start()
    while worker.is_alive():
        ticks += 1
    worker.join()
    assert ticks > 1000


def drifting_call(seconds, rate, ppm, late_ms=100.0):
    """Noise bursts played on a clock ppm fast, late_ms late (each sample
    interpolated by a windowed sinc, flat to 0.9 of the band), through a
    short room."""
    rng = np.random.default_rng(5)
    n = int(seconds * rate)
    t = np.arange(n)
    far = rng.normal(0, 3000, n) * (((t // (rate // 4)) % 4) != 3)
    p = (t - late_ms / 1000 * rate) / (1 + ppm * 1e-6)
    base = np.floor(p).astype(np.int64)
    played = np.zeros(n)
    for k in range(-15, 17):
        x = p - (base + k)
        h = 0.9 * np.sinc(0.9 * x) * (0.5 + 0.5 * np.cos(np.pi * x / 17))
        i = base + k
        played += np.where((i >= 0) & (i < n), h * far[np.clip(i, 0, n - 1)], 0.0)
    path = rng.normal(0, 1, rate // 100) * np.exp(-np.arange(rate // 100) / (rate / 1000))
    path[0] = 3.0
    echo = np.convolve(played, 0.3 * path / np.linalg.norm(path))[:n]
    clip = lambda x: np.clip(np.round(x), -32768, 32767).astype(np.int16)
    return clip(echo + rng.normal(0, 10, n)), clip(far)


def test_the_default_follows_a_call_on_two_clocks():
    """The echo 100 ms late and growing 200 us a second (the playback clock
    200 ppm fast): delay="auto", the default, finds and follows it, and
    removes about as much echo as from the same call on one clock."""
    rate, seconds, ppm = 16000, 16.0, 200.0
    n = int(seconds * rate)
    tail = slice(n // 2, n)

    def reduction(mic, out):
        return 10 * np.log10(np.sum(mic[tail].astype(float) ** 2) / np.sum(out[tail].astype(float) ** 2))

    mic, far = drifting_call(seconds, rate, ppm)
    result = qzaec.process(mic, far, rate, suppress=False)
    assert abs(result.drift_ppm - ppm) < 20, result.drift_ppm
    assert abs(result.echo_delay_ms - (100 + ppm * 1e-6 * seconds * 1000)) < 1.0, result.echo_delay_ms
    mic0, far0 = drifting_call(seconds, rate, 0.0)
    one_clock = reduction(mic0, qzaec.process(mic0, far0, rate, suppress=False).output)
    two_clocks = reduction(mic, result.output)
    assert two_clocks > one_clock - 3 and two_clocks > 15, (two_clocks, one_clock)
