"""qzaec.process on whole recordings: the C library's frames at its own
rate, echo removed at 48 kHz in float, errors, and the GIL left free."""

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
    result = qzaec.process(mic, far, 16000, delay="fixed")
    expected, flags = c_chain(clib, mic, far)
    assert result.output.dtype == np.int16 and result.output.shape == mic.shape
    # The suppressor's frame of lag is taken out: output[i] stands for mic[i].
    assert np.array_equal(result.output[:len(expected) - 128], expected[128:])
    assert np.array_equal(result.speech, flags)
    assert result.echo_path.dtype == np.int32 and result.echo_path.size == 1024
    assert result.delay_ms == 0.0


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


def test_keeps_the_upper_band_at_48_khz():
    # Near end alone with breath and fricatives above 8 kHz: they come
    # through with the default band="full" and not with band="lower".
    rate, n = 48000, 48000 * 3
    rng = np.random.default_rng(4)
    voice = np.convolve(rng.standard_normal(n), np.ones(8) / 8, "same")
    gate = np.repeat(rng.random(n // 4800) < 0.7, 4800)
    mic = (0.05 * voice * gate).astype(np.float32)
    far = np.zeros(n, np.float32)

    def upper_db(band):
        out = qzaec.process(mic, far, rate, band=band).output
        spectrum = lambda x: np.abs(np.fft.rfft(x[n // 3:])) ** 2
        f = np.fft.rfftfreq(n - n // 3, 1.0 / rate)
        upper = (f > 8000) & (f < 20000)
        return 10 * np.log10(spectrum(out)[upper].sum() / spectrum(mic)[upper].sum())

    assert upper_db("full") > -3
    assert upper_db("lower") < -30


ERRORS = [
    ("unknown setting", dict(tial_ms=64), TypeError, "unknown setting tial_ms (known: processing_rate"),
    ("frame too long", dict(frame_ms=10), ValueError, "frame_ms 10 (160 samples at 16000 Hz) is outside"),
    ("bad delay mode", dict(delay="auto"), ValueError, 'delay must be "track" or "fixed", not "auto"'),
    ("bad band", dict(band="upper"), ValueError, 'band must be "full" or "lower", not "upper"'),
    ("attenuation above 0 dB", dict(noise_attenuation_db=6), ValueError, "noise_attenuation_db 6 is outside -60 ... 0 dB"),
]


@pytest.mark.parametrize("settings,error,text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_settings_refused_with_the_message(settings, error, text):
    with pytest.raises(error) as caught:
        qzaec.process(np.zeros(1000, np.int16), np.zeros(1000, np.int16), 16000, **settings)
    assert text in str(caught.value)


@pytest.mark.parametrize("mic,far,error,text", [
    (np.zeros(100, np.int16), np.zeros(99, np.int16), ValueError, "mic holds 100 samples, far 99"),
    (np.zeros(100, np.int16), np.zeros(100, np.float32), TypeError, "both be int16 or both be float"),
    (np.zeros(100, np.int32), np.zeros(100, np.int32), TypeError, "must be int16 or float"),
    (np.zeros((2, 100), np.int16), np.zeros((2, 100), np.int16), TypeError, "one-dimensional"),
], ids=["lengths differ", "types differ", "int32", "two channels"])
def test_arrays_refused_with_the_message(mic, far, error, text):
    with pytest.raises(error) as caught:
        qzaec.process(mic, far, 16000)
    assert text in str(caught.value)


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
