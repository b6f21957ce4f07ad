"""pip install --no-build-isolation .  builds the qzaec Python module with
CMake (the same rules as the main build, on Debian's cmake, pybind11 and
setuptools; nothing is downloaded) and installs the package with a copy of
libqzAECKernel.so beside the extension.

Nothing is written into the source tree: setuptools' build folders and its
egg-info go to a folder of their own under the temporary directory (or
QZAEC_PIP_BUILD_DIR), one per source tree, kept for the next build. The
build runs CMAKE_BUILD_PARALLEL_LEVEL (or QZ_JOBS) jobs, at most 6 by
default."""

import os
import shutil
import subprocess
import sys
import hashlib
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QZAEC_PIP_BUILD_DIR") or os.path.join(
    tempfile.gettempdir(), "qzaec-pip-%d-%s" % (os.getuid(), hashlib.sha1(ROOT.encode()).hexdigest()[:12]))
os.makedirs(BUILD, exist_ok=True)


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(qzAECKernel VERSION"):
                return line.split()[2]
    raise RuntimeError("no project version in CMakeLists.txt")


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = tempfile.mkdtemp(prefix="qzaec-stage-")
        jobs = (os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.environ.get("QZ_JOBS")
                or str(min(os.cpu_count() or 1, 6)))
        configure = [
            "cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
            "-DQZ_BUILD_TESTS=OFF", "-DQZ_BUILD_BENCHMARKS=OFF", "-DQZ_BUILD_TOOLS=OFF",
            "-DQZ_BUILD_PLUGINS=OFF", "-DQZ_PYTHON_BUNDLE_KERNEL=ON",
            "-DQZ_PYTHON_INSTALL_DIR=package", "-DPython3_EXECUTABLE=" + sys.executable,
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        try:
            subprocess.run(configure, check=True)
            subprocess.run(["cmake", "--build", build_dir, "--target", "_qzaec", "-j", jobs], check=True)
            subprocess.run(["cmake", "--install", build_dir, "--component", "python", "--prefix", stage],
                           check=True)
            target = os.path.join(os.path.abspath(self.build_lib), "qzaec")
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(os.path.join(stage, "package", "qzaec"), target, symlinks=True)
        finally:
            shutil.rmtree(stage, ignore_errors=True)


setup(
    name="qzaec",
    version=version(),
    description="Echo canceller and noise/residual-echo suppressor of libqzAECKernel, on numpy arrays",
    packages=[],
    ext_modules=[Extension("qzaec._qzaec", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
    options={"egg_info": {"egg_base": BUILD}, "build": {"build_base": os.path.join(BUILD, "build")}},
)
