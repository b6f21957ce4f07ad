# Sourced by the build scripts: makes sure the Debian packages the build
# needs are present, installing them when run as root.
QZ_PACKAGES="cmake ninja-build g++ binutils g++-arm-linux-gnueabihf qemu-user googletest libgtest-dev libbenchmark-dev libsndfile1-dev libcli11-dev"
QZ_PACKAGES+=" pkgconf dpkg-dev"  # consumers of the installed tree; the packages' dependencies (tests/install)
QZ_BENCH_PACKAGES="python3 libwebrtc-audio-processing-dev libwebrtc-audio-processing-dev:armhf"  # scripts/bench: the peer library, host and armhf
QZ_PACKAGES+=" libfftw3-dev libsamplerate0-dev"  # adapters: delay estimator, rate conversion
QZ_PACKAGES+=" clang libclang-rt-14-dev llvm"  # fuzz targets (libFuzzer), their coverage report
QZ_PACKAGES+=" python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-setuptools python3-pip"  # Python module
QZ_PACKAGES+=" libspa-0.2-dev pipewire-bin libpipewire-0.3-modules libspa-0.2-modules"  # PipeWire plugin and its daemon test
QZ_PACKAGES+=" libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-tools"  # GStreamer elements, their tests (appsrc, appsink), gst-inspect-1.0
QZ_PACKAGES+=" wireplumber dbus-daemon"  # the PipeWire daemon test as a desktop runs it (WirePlumber 0.4, a private session bus)
QZ_BENCH_PACKAGES+=" valgrind"  # scripts/host_insn_count: x86-64 instructions per frame (callgrind)

qz_ensure_packages() {
  local missing=() pkg
  for pkg in $QZ_PACKAGES; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}
