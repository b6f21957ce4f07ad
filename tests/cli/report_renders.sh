#!/usr/bin/env bash
# The report of a demo run, opened in headless Chromium: the screenshot must
# not be blank and must show every plot in its colour.
#   report_renders.sh QZAEC_TOOL WORK_DIR
set -euo pipefail
tool=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "SKIPPED: Chromium is not installed (scripts/check installs Debian's chromium)"
  exit 77
fi
rm -rf "$dir"
mkdir -p "$dir"
"$tool" demo --seconds 6 --quiet --report "$dir/report.html" >/dev/null
# A profile of its own, so that nothing of the machine's is read or written.
"$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
  --user-data-dir="$dir/profile" --window-size=1000,2200 --screenshot="$dir/report.png" \
  "file://$dir/report.html" >"$dir/chromium.log" 2>&1 || { cat "$dir/chromium.log"; exit 1; }
python3 "$here/check_screenshot.py" "$dir/report.png"
