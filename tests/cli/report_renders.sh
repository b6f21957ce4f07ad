#!/usr/bin/env bash
# The report of a one-minute demo call, opened in headless Chromium: the
# page holds the two players (microphone and output, Opus in data: URIs),
# stays under a size bound, and its screenshot is not blank and shows every
# plot in its colour, the loudspeaker's waveform and the talk shading.
#   report_renders.sh QZAEC_TOOL WORK_DIR
set -euo pipefail
tool=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
# A one-minute call's page: the two tracks (about 170 KB each in base64)
# and the plots (about 160 KB) come to about 490 KiB.
bound_kib=640
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "SKIPPED: Chromium is not installed (scripts/check installs Debian's chromium)"
  exit 77
fi
rm -rf "$dir"
mkdir -p "$dir"
"$tool" demo --seconds 60 --quiet --report "$dir/report.html" >/dev/null
size_kib=$(( $(stat -c %s "$dir/report.html") / 1024 ))
echo "report of a 60 s call: $size_kib KiB (bound $bound_kib KiB)"
[ "$size_kib" -le "$bound_kib" ] || { echo "the page is larger than $bound_kib KiB"; exit 1; }
# A profile of its own, so that nothing of the machine's is read or written.
run() { "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
  --user-data-dir="$dir/profile" "$@" "file://$dir/report.html" 2>>"$dir/chromium.log"; }
run --dump-dom >"$dir/dom.html" || { cat "$dir/chromium.log"; exit 1; }
players=$(grep -o '<audio controls[^>]*src="data:audio/ogg;base64,[A-Za-z0-9+/=]\{1000,\}"' "$dir/dom.html" | wc -l)
echo "players in the page as Chromium parsed it: $players"
[ "$players" -eq 2 ] || { echo "expected the microphone's and the output's players"; exit 1; }
run --window-size=1400,2000 --screenshot="$dir/report.png" >/dev/null || { cat "$dir/chromium.log"; exit 1; }
python3 "$here/check_screenshot.py" "$dir/report.png"
