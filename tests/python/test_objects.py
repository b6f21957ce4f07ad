"""Canceller and Suppressor against the C library on the same frames, and
the errors they raise."""

import numpy as np
import pytest

import qzaec
from conftest import synthetic_call

CASES = [
    # rate, frame, taps, suppressor settings (None: the library's defaults)
    (16000, 128, 1024, {}),
    (16000, 80, 640, {"speech_detection": True, "noise_attenuation_db": -25}),
    (8000, 64, 256, {"speech_detection": True, "echo_attenuation_db": -50, "echo_attenuation_talk_db": -10}),
]
C_SETTERS = {
    "speech_detection": "SUPPRESSOR_SET_SPEECH_DETECTION",
    "noise_attenuation_db": "SUPPRESSOR_SET_NOISE_ATTENUATION",
    "echo_attenuation_db": "SUPPRESSOR_SET_ECHO_ATTENUATION",
    "echo_attenuation_talk_db": "SUPPRESSOR_SET_ECHO_ATTENUATION_TALK",
}


@pytest.mark.parametrize("rate,frame,taps,settings", CASES)
@pytest.mark.parametrize("queued", [False, True], ids=["process", "playback+capture"])
def test_frames_match_the_c_library(clib, rate, frame, taps, settings, queued):
    mic, far, _, _ = synthetic_call(2.0, rate)
    canceller = qzaec.Canceller(sample_rate=rate, frame_length=frame, filter_length=taps)
    suppressor = qzaec.Suppressor(sample_rate=rate, frame_length=frame, **settings)
    suppressor.link(canceller)

    c_canceller, c_suppressor = clib.block(), clib.block()
    clib.canceller_init(c_canceller, frame, taps)
    if rate != 16000:
        r = np.array([rate], np.int32)
        clib.canceller_control(c_canceller, clib.codes["CANCELLER_SET_SAMPLE_RATE"], r.ctypes.data)
    clib.suppressor_init(c_suppressor, frame, rate)
    for key, value in settings.items():
        clib.set(c_suppressor, C_SETTERS[key], int(value))
    clib.suppressor_control(c_suppressor, clib.codes["SUPPRESSOR_LINK_CANCELLER"], c_canceller)

    flags = []
    for k in range(len(mic) // frame):
        m = mic[k * frame:(k + 1) * frame].copy()
        f = far[k * frame:(k + 1) * frame].copy()
        if queued:
            canceller.playback(f)
            out = canceller.capture(m)
        else:
            out = canceller.process(m, f)
        speech = suppressor.run(out)
        expected = np.empty(frame, np.int16)
        if queued:
            clib.canceller_playback(c_canceller, clib.ptr(f))
            clib.canceller_capture(c_canceller, clib.ptr(m), clib.ptr(expected))
        else:
            clib.canceller_process(c_canceller, clib.ptr(m), clib.ptr(f), clib.ptr(expected))
        expected_speech = clib.suppressor_run(c_suppressor, clib.ptr(expected)) != 0
        assert np.array_equal(out, expected), f"frame {k}"
        assert speech == expected_speech, f"frame {k}"
        flags.append(speech)
    # The stream is long enough for the canceller to have adapted.
    response = canceller.impulse_response()
    assert response.dtype == np.int32 and response.size == taps and np.any(response != 0)
    if settings.get("speech_detection"):
        assert 0 < sum(flags) < len(flags)


def test_settings_read_back_and_reach_the_library():
    s = qzaec.Suppressor(frame_ms=8)
    assert (s.frame_length, s.sample_rate) == (128, 16000)
    s.noise_attenuation_db = -30
    s.speech_detection = True
    assert (s.noise_attenuation_db, s.speech_detection) == (-30, True)
    c = qzaec.Canceller(sample_rate=8000, frame_ms=16, tail_ms=128)
    assert (c.frame_length, c.filter_length, c.sample_rate) == (128, 1024, 8000)


def frame(n=128, dtype=np.int16):
    return np.zeros(n, dtype)


ERRORS = [
    # what, call, exception, text of the C++ message
    ("frame of 19 samples", lambda: qzaec.Canceller(frame_length=19 * 5), ValueError,
     "canceller frame_length 95 is outside 1 ... 128 samples with no prime factor above 17; nearest that fits"),
    ("10 ms frame at 16 kHz is fine, 10.01 ms is not", lambda: qzaec.Canceller(frame_ms=10.01), ValueError,
     "not a whole number"),
    ("tail above 8 frames", lambda: qzaec.Canceller(tail_ms=100), ValueError, "nearest that fits: 1024 samples"),
    ("attenuation above 0 dB", lambda: qzaec.Suppressor(noise_attenuation_db=15), ValueError,
     "noise_attenuation_db 15 is outside -60 ... 0 dB"),
    ("setter checks too", lambda: setattr(qzaec.Suppressor(), "echo_attenuation_db", -61), ValueError,
     "echo_attenuation_db -61 is outside -60 ... 0 dB"),
    ("short frame", lambda: qzaec.Canceller().process(frame(100), frame()), ValueError,
     "Canceller::process: mic holds 100 samples, one frame is 128"),
    ("float samples", lambda: qzaec.Canceller().process(frame(dtype=np.float32), frame()), TypeError,
     "mic must be a one-dimensional int16 array, got float32"),
    ("two dimensions", lambda: qzaec.Canceller().playback(np.zeros((2, 64), np.int16)), TypeError,
     "speaker must be a one-dimensional int16 array"),
    ("read-only frame", lambda: qzaec.Suppressor().run(np.frombuffer(bytes(256), np.int16)), TypeError,
     "frame must be a writable"),
    ("a flag for a rate", lambda: qzaec.Canceller(sample_rate=True), TypeError,
     "sample_rate must be an integer, not bool"),
    ("a fractional rate", lambda: qzaec.Suppressor(sample_rate=16000.5), TypeError,
     "sample_rate must be an integer, not float (16000.5)"),
    ("a fractional probability", lambda: qzaec.Suppressor(hold_probability=20.5), TypeError,
     "hold_probability must be an integer, not float"),
    ("a rate beyond 32 bits", lambda: qzaec.Canceller(sample_rate=2 ** 40), ValueError,
     "sample_rate 1.09951e+12 is outside -2147483648 ... 2147483647"),
    ("a flag for an attenuation", lambda: setattr(qzaec.Suppressor(), "noise_attenuation_db", False), TypeError,
     "noise_attenuation_db must be an integer, not bool"),
    ("a number for a flag", lambda: setattr(qzaec.Suppressor(), "speech_detection", 1), TypeError,
     "speech_detection must be True or False, not int"),
    ("a rate set to a fraction", lambda: setattr(qzaec.Canceller(), "sample_rate", 8000.5), TypeError,
     "sample_rate must be an integer, not float"),
    ("link across frame lengths", lambda: qzaec.Suppressor(frame_length=64).link(qzaec.Canceller()), ValueError,
     "(suppressor 64, canceller 128)"),
    # Values of the wrong type: TypeError, whatever the setting.
    ("frame as a string", lambda: qzaec.Canceller(frame_ms="8"), TypeError, "frame_ms must be a number, not str"),
    ("attenuation as a float", lambda: qzaec.Suppressor(noise_attenuation_db=-15.5), TypeError,
     "noise_attenuation_db must be an integer, not float"),
    ("setting as a string", lambda: setattr(qzaec.Suppressor(), "speech_detection", "yes"), TypeError,
     "speech_detection must be True or False, not str"),
    ("frame as a list", lambda: qzaec.Canceller().process([0] * 128, frame()), TypeError,
     "incompatible function arguments"),
    ("link to a number", lambda: qzaec.Suppressor().link(5), TypeError, "incompatible function arguments"),
    # Values out of range: ValueError with the range.
    ("tail not a number", lambda: qzaec.Canceller(tail_ms=float("nan")), ValueError,
     "tail_ms nan is not a positive duration"),
    ("probability above 100 %", lambda: qzaec.Suppressor(onset_probability=150), ValueError,
     "onset_probability 150 is outside 0 ... 100 %"),
    ("rate 0", lambda: qzaec.Canceller(sample_rate=0), ValueError, "sample_rate 0 Hz is outside 1 ... 32767 Hz"),
]


@pytest.mark.parametrize("call,error,text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors_carry_the_cpp_messages(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert text in str(caught.value)
