#!/usr/bin/env bash
# Import test driver: run.sh PYTHON VENV_DIR GORVEL WORK_DIR
#
# Uses the virtual environment VENV_DIR (numpy and the container format's
# reference package), making it first unless it already has them, then runs
# import_test.py in it.
set -euo pipefail
python=$1 venv=$2 gorvel=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)

if ! "$venv/bin/python" -c 'import safetensors, numpy' >/dev/null 2>&1; then
  if ! command -v "$python" >/dev/null 2>&1; then
    echo "import test: $python not found (Debian: apt-get install python3 python3-venv)" >&2
    exit 1
  fi
  rm -rf "$venv"
  if ! "$python" -m venv "$venv"; then
    echo "import test: '$python -m venv' failed (Debian: apt-get install python3-venv)" >&2
    rm -rf "$venv"
    exit 1
  fi
  if ! "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    'safetensors>=0.4,<1' 'numpy>=1.24,<3'; then
    echo "import test: pip could not install safetensors and numpy into $venv" >&2
    rm -rf "$venv"
    exit 1
  fi
fi

exec "$venv/bin/python" "$here/import_test.py" "$gorvel" "$work"
