"""qzaec: the echo canceller and noise/residual-echo suppressor of
libqzAECKernel on numpy arrays.

Frame by frame, exactly as the C library computes:

    import numpy as np, qzaec
    canceller = qzaec.Canceller(sample_rate=16000, frame_ms=8, tail_ms=64)
    suppressor = qzaec.Suppressor(sample_rate=16000, frame_ms=8, speech_detection=True)
    suppressor.link(canceller)
    out = canceller.process(mic_frame, speaker_frame)   # int16 frames of 128 samples
    speech = suppressor.run(out)                         # in place, one frame late
"""

from ._qzaec import MAX_BLOCKS, MAX_FRAME_LENGTH, Canceller, Suppressor

__all__ = ["Canceller", "Suppressor", "MAX_FRAME_LENGTH", "MAX_BLOCKS"]
