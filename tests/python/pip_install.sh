#!/bin/sh
# pip install --no-build-isolation from a copy of the source tree into a
# scratch folder: the installed package imports and cleans a frame, and the
# copy is left exactly as it was (no egg-info, no build folder in it).
# Usage: pip_install.sh PYTHON SOURCE_DIR SCRATCH_DIR
set -eu
python=$1 src=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch/src"
# A copy without build trees, as a user's clean checkout would be.
(cd "$src" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$scratch/src")
(cd "$scratch/src" && find . | sort) >"$scratch/before"
QZAEC_PIP_BUILD_DIR="$scratch/pip-build" \
  "$python" -m pip install --no-build-isolation --no-deps --no-index --quiet --target "$scratch/site" "$scratch/src"
(cd "$scratch/src" && find . | sort) >"$scratch/after"
if ! cmp -s "$scratch/before" "$scratch/after"; then
  echo "pip install changed the source tree:"
  diff "$scratch/before" "$scratch/after" || true
  exit 1
fi
cd "$scratch"
PYTHONPATH="$scratch/site" "$python" - <<'PY'
import numpy as np, qzaec, os
assert qzaec.__file__.startswith(os.path.join(os.getcwd(), "site")), qzaec.__file__
c = qzaec.Canceller()
out = c.process(np.zeros(128, np.int16), np.zeros(128, np.int16))
assert out.dtype == np.int16 and out.shape == (128,)
print("installed", qzaec.__file__, "; source tree left as it was")
PY
