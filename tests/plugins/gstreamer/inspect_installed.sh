#!/bin/sh
# gst-inspect-1.0 INSPECT, the installed plugin's folder DIR, the prefix:
# GStreamer finds the plugin there with both elements and every setting,
# and the plugin finds the installed library through its run-time path.
set -eu
inspect=$1 dir=$2 prefix=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
plugin=$("$inspect" --plugin qzaec) || fail "gst-inspect-1.0 --plugin qzaec failed"
echo "$plugin"
echo "$plugin" | grep -q "Filename  *$dir/libgstqzaec.so" || fail "not loaded from $dir"
echo "$plugin" | grep -q "qzaecprobe: qzaec far-end probe" || fail "no qzaecprobe"
echo "$plugin" | grep -q "qzaec: qzaec echo canceller" || fail "no qzaec"
element=$("$inspect" qzaec)
for property in probe channel processing-rate frame-ms tail-ms suppress speech-detection noise-attenuation-db \
                echo-attenuation-db echo-attenuation-talk-db delay echo-delay-ms max-delay-ms track-interval-s \
                resampler band residual-echo residual-echo-strength delay-in-use-ms echo-reduction-db speech latency-samples; do
  echo "$element" | grep -q "^  $property *:" || fail "qzaec has no property $property"
done
"$inspect" qzaecprobe >/dev/null || fail "gst-inspect-1.0 qzaecprobe failed"
ldd "$dir/libgstqzaec.so" | grep -q "libqzAECKernel.so => $prefix/" || fail "the plugin does not find the installed library"
echo "gst-inspect: ok"
