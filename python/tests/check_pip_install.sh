#!/usr/bin/env bash
# pip builds and installs the module from this tree without an index or a build
# environment of its own, and the installed package works.
#   check_pip_install.sh PYTHON WORK_FOLDER
set -euo pipefail
python=$1
work=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
rm -rf "$work"
mkdir -p "$work/src"
# A copy of the tree: the build leaves nothing in the sources.
tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
"$python" -m pip install --quiet --no-build-isolation --no-index --target "$work/site" "$work/src"
cd "$work"
PYTHONPATH="$work/site" "$python" - <<'PY'
import tavre, tavre.dask
assert tavre.__file__.startswith("site/") or "/site/" in tavre.__file__, tavre.__file__
assert tavre.result_text(0x80800194) == "HTTP status 404"
with tavre.Engine("out") as engine:
    assert engine.task_ids() == []
print("pip install: tavre", tavre.VERSION, "from", tavre.__file__)
PY
