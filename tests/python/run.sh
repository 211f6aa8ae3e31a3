#!/usr/bin/env bash
# Python package test driver:
#   run.sh PYTHON VENV_DIR SOURCE_DIR WORK_DIR TOOL PROBE
#
# 1. Makes the virtual environment VENV_DIR (once) with what the tests and the
#    wheel's build need, from PyPI: numpy, ml_dtypes, the reference safetensors
#    package, pytest, scikit-build-core and nanobind.
# 2. Builds the wheel of SOURCE_DIR once per run, in a build folder kept under
#    WORK_DIR (so a rebuild compiles only what changed), with the machine's
#    cores (GORVEL_JOBS, else nproc) and warnings as errors.
# 3. Installs it into VENV_DIR and runs the pytest suite from WORK_DIR, outside
#    the source tree; GORVEL_WHEEL, GORVEL_TOOL and GORVEL_PROBE tell the tests
#    where the wheel, the command-line tool and the C++ probe are.
set -euo pipefail
python=$1 venv=$2 src=$3 work=$4 tool=$5 probe=$6
here=$(cd "$(dirname "$0")" && pwd)
pip_quiet=(--quiet --disable-pip-version-check)
requirements=('numpy>=1.24,<3' 'ml_dtypes>=0.3' 'safetensors>=0.4,<1' 'pytest>=7'
  'scikit-build-core>=0.10' 'nanobind>=2')

if ! "$venv/bin/python" -c 'import numpy, ml_dtypes, safetensors, pytest, scikit_build_core, nanobind' \
  >/dev/null 2>&1; then
  if ! command -v "$python" >/dev/null 2>&1; then
    echo "python tests: $python not found (Debian: apt-get install python3 python3-venv python3-dev)" >&2
    exit 1
  fi
  rm -rf "$venv"
  if ! "$python" -m venv "$venv"; then
    echo "python tests: '$python -m venv' failed (Debian: apt-get install python3-venv)" >&2
    rm -rf "$venv"
    exit 1
  fi
  if ! "$venv/bin/python" -m pip install "${pip_quiet[@]}" "${requirements[@]}"; then
    echo "python tests: pip could not install ${requirements[*]} into $venv" >&2
    rm -rf "$venv"
    exit 1
  fi
fi

mkdir -p "$work"
rm -rf "$work/wheel" "$work/pytest"
mkdir -p "$work/wheel" "$work/pytest"
jobs=${GORVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
echo "== building the wheel (-j $jobs)" >&2
if ! CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python" -m pip wheel "${pip_quiet[@]}" \
  --no-build-isolation --no-deps --config-settings=build-dir="$work/build" \
  --config-settings=cmake.define.GORVEL_WERROR=ON \
  --wheel-dir "$work/wheel" "$src" >"$work/wheel.log" 2>&1; then
  cat "$work/wheel.log" >&2
  echo "python tests: the wheel did not build" >&2
  exit 1
fi
wheel=$(ls "$work"/wheel/gorvel-*.whl)
"$venv/bin/python" -m pip install "${pip_quiet[@]}" --no-deps --force-reinstall "$wheel"

cd "$work/pytest"
status=0
GORVEL_WHEEL=$wheel GORVEL_TOOL=$tool GORVEL_PROBE=$probe \
  "$venv/bin/python" -m pytest -p no:cacheprovider -q -rs --rootdir "$here" "$here" || status=$?
if [ "$status" -eq 5 ]; then
  echo "python tests: pytest collected no test" >&2
  exit 1
fi
exit "$status"
