#!/usr/bin/env bash
# Interop test driver: run.sh PYTHON VENV_DIR PROBE WORK_DIR [SCRIPT [OPTIONAL]]
#
# Creates the virtual environment VENV_DIR with the reference package and
# numpy unless it already has them, then runs SCRIPT (default interop.py) in
# it with PROBE and WORK_DIR. OPTIONAL is a pip requirement (such as
# 'transformers>=4.40,<6') installed into the environment when it is missing
# and installable; when it is not, SCRIPT runs without it and skips the
# checks that need it.
set -euo pipefail
python=$1 venv=$2 probe=$3 work=$4 script=${5:-interop.py} optional=${6:-}
here=$(cd "$(dirname "$0")" && pwd)

if ! "$venv/bin/python" -c 'import safetensors, numpy' >/dev/null 2>&1; then
  if ! command -v "$python" >/dev/null 2>&1; then
    echo "interop: $python not found (Debian: apt-get install python3 python3-venv)" >&2
    exit 1
  fi
  rm -rf "$venv"
  if ! "$python" -m venv "$venv"; then
    echo "interop: '$python -m venv' failed (Debian: apt-get install python3-venv)" >&2
    rm -rf "$venv"
    exit 1
  fi
  if ! "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    'safetensors>=0.4,<1' 'numpy>=1.24,<3'; then
    echo "interop: pip could not install safetensors and numpy into $venv" >&2
    rm -rf "$venv"
    exit 1
  fi
fi

if [ -n "$optional" ]; then
  module=${optional%%[<>=!~ ]*}
  if ! "$venv/bin/python" -c "import $module" >/dev/null 2>&1 &&
    ! timeout 300 "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
      "$optional" >/dev/null 2>&1; then
    echo "interop: $optional could not be installed; the checks that need it are skipped" >&2
  fi
fi

rm -rf "$work"
mkdir -p "$work"
exec "$venv/bin/python" "$here/$script" "$probe" "$work"
