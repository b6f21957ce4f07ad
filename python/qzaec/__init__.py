"""qzaec: the echo canceller and noise/residual-echo suppressor of
libqzAECKernel on numpy arrays.

A whole recording, at any sample rate, int16 or float (full scale at +-1):

    import qzaec
    result = qzaec.process(mic, far, 48000, tail_ms=64, delay="track")
    result.output      # the cleaned microphone signal, lined up with mic, same dtype
    result.speech      # one speech flag per frame of the processing rate
    result.echo_path   # the canceller's estimate of the echo path (int32 taps)
    result.delay_ms    # the loudspeaker delay in use at the end

Frame by frame, exactly as the C library computes:

    canceller = qzaec.Canceller(sample_rate=16000, frame_ms=8, tail_ms=64)
    suppressor = qzaec.Suppressor(sample_rate=16000, frame_ms=8, speech_detection=True)
    suppressor.link(canceller)
    out = canceller.process(mic_frame, speaker_frame)   # int16 frames of 128 samples
    speech = suppressor.run(out)                         # in place, one frame late
"""

from collections import namedtuple

from ._qzaec import MAX_BLOCKS, MAX_FRAME_LENGTH, Canceller, Suppressor, _process

__all__ = ["Canceller", "Suppressor", "process", "Result", "MAX_FRAME_LENGTH", "MAX_BLOCKS"]

Result = namedtuple("Result", "output speech echo_path delay_ms")


def process(mic, far, rate, **settings):
    """Removes the echo of far (the loudspeaker signal) from mic, both one
    channel at rate Hz, int16 or float; returns a Result.

    Settings (all optional): processing_rate (16000), frame_ms (8) or
    frame_length, tail_ms (64) or filter_length, suppress (True),
    speech_detection (True), noise_attenuation_db, echo_attenuation_db,
    echo_attenuation_talk_db (dB, -60 ... 0), delay ("fixed" or "track"),
    delay_ms (0: the fixed delay, or where tracking starts), max_delay_ms
    (500), track_interval_s (1), band ("full": above the processing rate
    the upper band is kept, its echo and noise lowered as the band below;
    "lower": the band below alone), resampler ("fastest", "medium", "best":
    band="lower"'s converters).
    The GIL is released while the samples are processed.
    """
    output, speech, echo_path, delay_ms, _latency = _process(mic, far, int(rate), **settings)
    return Result(output, speech, echo_path, delay_ms)
