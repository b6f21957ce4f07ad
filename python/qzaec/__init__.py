"""qzaec: the echo canceller and noise/residual-echo suppressor of
libqzAECKernel on numpy arrays.

A whole recording, at any sample rate, int16 or float (full scale at +-1):

    import qzaec
    result = qzaec.process(mic, far, 48000, tail_ms=64)
    result.output      # the cleaned microphone signal, lined up with mic, same dtype
    result.speech      # one speech flag per frame of the processing rate
    result.echo_path   # the canceller's estimate of the echo path (int32 taps)
    result.echo_delay_ms  # how late the echo arrives at the end, ms
    result.drift_ppm      # the clock drift followed, ppm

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

Result = namedtuple("Result", "output speech echo_path echo_delay_ms drift_ppm")


def process(mic, far, rate, **settings):
    """Removes the echo of far (the loudspeaker signal) from mic; returns a
    Result(output, speech, echo_path, echo_delay_ms, drift_ppm).

    mic, far: one-dimensional numpy arrays of equal length, one channel
        each, both int16 or both float (float16/32/64, full scale at +-1,
        every sample finite). output has mic's length and dtype and lines
        up with it sample for sample.
    rate: the arrays' sample rate, Hz (an integer, 1000 ... 768000).

    Settings (keywords, all optional; default in brackets):
      processing_rate -- Hz the canceller and suppressor run at, 1000 ... 32767;
          other rates are converted to it and back [16000]
      frame_ms -- frame at the processing rate, ms: a whole number of
          samples, 1 ... 128, even with the suppressor, no prime factor
          above 17 [8]
      frame_length -- the frame in samples; overrides frame_ms [0: use frame_ms]
      tail_ms -- echo tail the canceller's filter covers, ms, at most
          8 frames [64]
      filter_length -- the tail in samples; overrides tail_ms [0: use tail_ms]
      suppress -- run the noise and residual-echo suppressor after the
          canceller, True or False [True]
      speech_detection -- the suppressor's speech flag (result.speech),
          True or False [True]
      noise_attenuation_db -- most the suppressor takes off noise, dB,
          -60 ... 0 [-15]
      echo_attenuation_db -- most it takes off residual echo, dB,
          -60 ... 0 [-40]
      echo_attenuation_talk_db -- the same while the near end talks, dB,
          -60 ... 0 [-15]
      residual_echo -- the residual-echo post-filter after the suppressor
          (one frame more latency), True or False [False]
      residual_echo_strength -- how many times its residual-echo estimate
          the post-filter removes, 0 ... 8 [2]
      delay -- "auto" (the echo's delay and drift found over the whole
          recording, then followed through it), "track" (followed from
          echo_delay_ms and drift_ppm, or from the signals alone, as a
          live stream is) or "fixed" (at echo_delay_ms) ["auto"]
      echo_delay_ms -- how late the echo arrives, ms (as the qzaec tool's
          --delay), 0 ... max_delay_ms; the loudspeaker is delayed by that
          less the lead (8 ms of a 64 ms tail) [-1: not known]
      drift_ppm -- the playback clock's drift, the echo growing later:
          "fixed" glides along it, "track" starts from it, -1000 ... 1000 [0]
      mic_delay_ms -- the microphone delayed by this much, ms, 0 ... 100,
          for an echo that arrives sooner than the lead [-1: as needed]
      max_delay_ms -- longest delay held and searched for, ms, 0 ... 2000 [500]
      track_interval_s -- how often tracking looks at the estimate, s,
          0.1 ... 60 [1]
      band -- "full": above the processing rate the upper band is kept,
          its echo and noise lowered as the band below; "lower": the band
          below alone ["full"]
      resampler -- rate conversion quality of band="lower"'s converters:
          "fastest", "medium" or "best" ["fastest"]
      residual_echo -- the residual-echo post-filter after the suppressor
          (one frame more latency) [False]
      residual_echo_strength -- its margin on the echo estimates, 0 ... 8
          (0: no effect) [2]

    result.speech holds one flag per frame of the processing rate made
    of the recording's samples; result.echo_path the canceller's estimate
    of the echo path (int32 taps); result.echo_delay_ms how late the echo
    arrives at the end, ms; result.drift_ppm the clock drift followed (as
    measured when tracking), ppm. The old keyword delay_ms is refused.

    Raises TypeError for a value of the wrong type, an unknown setting or
    an array of the wrong kind (not numpy, not one-dimensional, not int16
    or float, the two of different kinds), ValueError for a value out of
    its range, arrays of different lengths or a sample that is not a
    finite number. The GIL is released while the samples are processed.
    """
    output, speech, echo_path, echo_delay_ms, drift_ppm, _latency = _process(mic, far, rate, **settings)
    return Result(output, speech, echo_path, echo_delay_ms, drift_ppm)
