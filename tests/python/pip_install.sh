#!/bin/sh
# pip install --no-build-isolation from a copy of the source tree into a
# scratch folder, then the installed package imports and cleans a frame.
# Usage: pip_install.sh PYTHON SOURCE_DIR SCRATCH_DIR
set -eu
python=$1 src=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch/src"
# A copy without build trees, as a user's clean checkout would be.
(cd "$src" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$scratch/src")
"$python" -m pip install --no-build-isolation --no-deps --no-index --quiet --target "$scratch/site" "$scratch/src"
cd "$scratch"
PYTHONPATH="$scratch/site" "$python" - <<'PY'
import numpy as np, qzaec, os
assert qzaec.__file__.startswith(os.path.join(os.getcwd(), "site")), qzaec.__file__
c = qzaec.Canceller()
out = c.process(np.zeros(128, np.int16), np.zeros(128, np.int16))
assert out.dtype == np.int16 and out.shape == (128,)
print("installed", qzaec.__file__)
PY
