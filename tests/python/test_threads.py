"""Overlapping use of one object from two threads: every method that reads
or writes a Canceller or a Suppressor (getters, spectra and settings
included) takes the same claim as the frame calls, so while one thread is
inside the library another gets RuntimeError, never a half-written state.

The frame calls release the GIL, so this thread keeps calling the reader
while the worker is inside the library; a reader that took no claim would
never raise, and its case would fail at the deadline."""

import threading
import time

import numpy as np
import pytest

import qzaec

READERS = {
    "Canceller.frame_length": lambda c, s: c.frame_length,
    "Canceller.filter_length": lambda c, s: c.filter_length,
    "Canceller.sample_rate": lambda c, s: c.sample_rate,
    "Canceller.impulse_response": lambda c, s: c.impulse_response(),
    "Suppressor.frame_length": lambda c, s: s.frame_length,
    "Suppressor.sample_rate": lambda c, s: s.sample_rate,
    "Suppressor.speech_probability": lambda c, s: s.speech_probability,
    "Suppressor.power_spectrum": lambda c, s: s.power_spectrum(),
    "Suppressor.noise_spectrum": lambda c, s: s.noise_spectrum(),
    "Suppressor.residual_echo_spectrum": lambda c, s: s.residual_echo_spectrum(),
    "Suppressor.noise_attenuation_db": lambda c, s: s.noise_attenuation_db,
    "Suppressor.hold_probability = 30": lambda c, s: setattr(s, "hold_probability", 30),
    "Suppressor.speech_detection = True": lambda c, s: setattr(s, "speech_detection", True),
}


@pytest.mark.parametrize("worker_calls", ["canceller", "suppressor"])
@pytest.mark.parametrize("reader", READERS)
def test_a_reader_overlapping_a_frame_call_raises(reader, worker_calls):
    canceller = qzaec.Canceller()
    suppressor = qzaec.Suppressor(speech_detection=True)
    suppressor.link(canceller)
    rng = np.random.default_rng(3)
    mic = rng.integers(-8000, 8000, 128).astype(np.int16)
    far = rng.integers(-8000, 8000, 128).astype(np.int16)
    stop = threading.Event()
    worker_errors = []

    def worker():
        out = np.zeros(128, np.int16)
        while not stop.is_set():
            try:
                if worker_calls == "canceller":
                    out = canceller.process(mic, far)
                else:
                    suppressor.run(out)  # also claims the linked canceller
            except RuntimeError as e:  # this thread's reader had it
                if "in use by another thread" not in str(e):
                    worker_errors.append(e)

    thread = threading.Thread(target=worker)
    thread.start()
    raised = calls = 0
    deadline = time.monotonic() + 20.0
    try:
        while not raised and time.monotonic() < deadline:
            try:
                READERS[reader](canceller, suppressor)
                calls += 1
            except RuntimeError as e:
                assert "in use by another thread" in str(e)
                raised += 1
    finally:
        stop.set()
        thread.join()
    assert not worker_errors
    # A canceller reader does not claim the suppressor: it overlaps the
    # suppressor's run() only through the link, which run() claims too.
    assert raised, f"{calls} calls of {reader} overlapped {worker_calls} calls and none raised"
