"""The package itself: the installed copy is the one imported, its version, its
exceptions, and the wheel installed into a fresh virtual environment."""

import os
import pickle
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest
from safetensors.numpy import save_file

import gorvel

SOURCE_TREE = Path(__file__).resolve().parents[2]


def test_the_installed_package_is_imported():
    location = Path(gorvel.__file__).resolve()
    assert Path(sysconfig.get_paths()["purelib"]).resolve() in location.parents
    assert SOURCE_TREE not in location.parents or "site-packages" in location.parts
    assert gorvel.__version__.count(".") == 2


ERRORS = [
    ("io", gorvel.IOError, OSError),
    ("format", gorvel.FormatError, ValueError),
    ("not_found", gorvel.NotFoundError, KeyError),
    ("size_mismatch", gorvel.SizeMismatchError, ValueError),
    ("unsupported", gorvel.UnsupportedError, gorvel.Error),
    ("invalid_argument", gorvel.InvalidArgumentError, ValueError),
    ("cancelled", gorvel.CancelledError, gorvel.Error),
]


@pytest.mark.parametrize("kind,cls,python_base", ERRORS, ids=[e[0] for e in ERRORS])
def test_error_classes(kind, cls, python_base):
    e = gorvel._errors._rebuild(kind, "Tensor not found: x", "/a/b", "x")
    assert type(e) is cls and isinstance(e, gorvel.Error) and isinstance(e, python_base)
    assert (e.kind, e.path, e.tensor, str(e)) == (kind, "/a/b", "x", "Tensor not found: x")
    if kind == "not_found":  # naming no tensor: a missing file
        missing = gorvel._errors._rebuild(kind, "Failed to open file: /a/b", "/a/b", "")
        assert isinstance(missing, FileNotFoundError) and isinstance(missing, gorvel.NotFoundError)
    copy = pickle.loads(pickle.dumps(e))
    assert type(copy) is cls and (copy.kind, copy.path, copy.tensor) == (kind, "/a/b", "x")


def test_help_explains_the_api():
    for thing in (gorvel.open, gorvel.check, gorvel.quantize, gorvel.verify, gorvel.Model,
                  gorvel.Model.dequantize, gorvel.Model.convert, gorvel.Container.tensor):
        assert thing.__doc__ and len(thing.__doc__) > 80, thing
    stubs = Path(gorvel.__file__).with_name("_gorvel.pyi")
    assert stubs.is_file() and Path(gorvel.__file__).with_name("py.typed").is_file()


def test_wheel_in_a_fresh_venv(tmp_path):
    wheel = os.environ.get("GORVEL_WHEEL")
    if not wheel:
        pytest.skip("GORVEL_WHEEL names no wheel (run the tests through ctest)")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    # The wheel and its dependencies, from the package index (or pip's cache).
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    wheel], check=True)
    path = tmp_path / "x.safetensors"
    save_file({"x": np.arange(6, dtype=np.float32).reshape(2, 3)}, str(path))
    script = ("import gorvel, sys; f = gorvel.open(sys.argv[1]); "
              "print(gorvel.__file__); print(f.tensor('x').sum())")
    out = subprocess.run([str(python), "-c", script, str(path)], cwd=tmp_path, check=True,
                         capture_output=True, text=True, env={"PATH": os.environ["PATH"]}).stdout
    location, total = out.split()
    assert Path(location).resolve().is_relative_to(venv.resolve())
    assert float(total) == 15.0

