"""Shared fixtures: a synthetic call, and the C library itself through ctypes
as the reference the module must match bit for bit."""

import ctypes
import os
import re

import numpy as np
import pytest


def synthetic_call(seconds, rate, seed=1, near_from=0.6):
    """Far-end noise bursts, their echo through a short decaying path, hiss,
    and near-end talk (a voiced tone below 3 kHz in syllables of 0.3 s)
    from near_from of the way on. int16."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(n)
    far = rng.normal(0, 3000, n) * (((t // (rate // 4)) % 4) != 3)
    path = rng.normal(0, 1, rate // 200) * np.exp(-np.arange(rate // 200) / (rate / 2000))
    path = np.concatenate([np.zeros(rate // 500), 0.4 * path / np.linalg.norm(path)])
    echo = np.convolve(far, path)[:n]
    voice = sum(np.sin(2 * np.pi * 180 * k * t / rate) / k for k in range(1, 16))
    syllables = (t % (rate // 2)) < 0.3 * rate
    near = np.where((t >= near_from * n) & syllables, 1500 * voice, 0.0)
    mic = echo + near + rng.normal(0, 30, n)
    clip = lambda x: np.clip(np.round(x), -32768, 32767).astype(np.int16)
    return clip(mic), clip(far), clip(echo), clip(near)


class CLibrary:
    """The exported C functions under the role names the header gives them."""

    BLOCK = 1 << 20  # bytes per state block, well above either record

    def __init__(self, kernel, header):
        lib = ctypes.CDLL(kernel)
        text = open(header).read()
        self.codes = {k: int(v) for k, v in re.findall(r"\b(SUPPRESSOR_\w+|CANCELLER_\w+) = (\d+)", text)}
        aliases = re.findall(r"static inline \w+ (\w+)\([^)]*\)\s*\{\s*(?:return )?(Aec\w+)\(", text)
        for role, symbol in aliases:
            setattr(self, role, getattr(lib, symbol))
        i16 = ctypes.POINTER(ctypes.c_int16)
        self.canceller_process.argtypes = [ctypes.c_void_p, i16, i16, i16]
        self.canceller_playback.argtypes = [ctypes.c_void_p, i16]
        self.canceller_capture.argtypes = [ctypes.c_void_p, i16, i16]
        self.suppressor_run.argtypes = [ctypes.c_void_p, i16]
        self.suppressor_control.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p]
        self.canceller_control.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p]
        self.canceller_init.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]
        self.suppressor_init.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]

    def block(self):
        return ctypes.create_string_buffer(self.BLOCK)

    @staticmethod
    def ptr(a):
        return a.ctypes.data_as(ctypes.POINTER(ctypes.c_int16))

    def set(self, suppressor, request, value):
        v = ctypes.c_int32(value)
        assert self.suppressor_control(suppressor, self.codes[request], ctypes.byref(v)) == 0


@pytest.fixture(scope="session")
def clib():
    return CLibrary(os.environ["QZAEC_KERNEL"], os.environ["QZAEC_HEADER"])
