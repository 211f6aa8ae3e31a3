"""Fixtures of the Python package's tests: the command-line tool and the C++
probe that run.sh names, and small models made once per session."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest


def _program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{variable} does not name a program (run the tests through ctest)")
    return path


@pytest.fixture(scope="session")
def tool():
    return _program("GORVEL_TOOL")


@pytest.fixture(scope="session")
def probe():
    return _program("GORVEL_PROBE")


def synth(tool, directory, *options):
    subprocess.run([tool, "synth", str(directory), "--quiet", "--layers", "1", "--hidden", "256",
                    "--intermediate", "512", "--vocab", "100", "--kv-dim", "64", *options],
                   check=True)
    return directory


@pytest.fixture(scope="session")
def float_checkpoint(tool, tmp_path_factory):
    """A small plain BF16 llama-family checkpoint (one file, config.json)."""
    return synth(tool, tmp_path_factory.mktemp("float") / "ckpt", "--float", "--dtype", "BF16")


@pytest.fixture(scope="session")
def source_model(tool, tmp_path_factory):
    """A small 4-bit source model (model.safetensors), not converted."""
    return synth(tool, tmp_path_factory.mktemp("source") / "model")


@pytest.fixture()
def converted_model(source_model, tmp_path):
    """A copy of the source model, converted by the tool (model.gorv beside it)."""
    directory = tmp_path / "converted"
    shutil.copytree(source_model, directory)
    subprocess.run([os.environ["GORVEL_TOOL"], "convert", str(directory)], check=True,
                   stdout=subprocess.DEVNULL)
    return directory


def files_in(directory: Path):
    return sorted(p.name for p in directory.iterdir())


def serialize_raw(tensors, metadata=None):
    """The reference package's own serializer, fed raw bytes: `tensors` maps a
    name to (the package's dtype name, shape, bytes)."""
    import numpy as np
    import safetensors

    keep, entries = [], {}
    for name, (dtype, shape, data) in tensors.items():
        if hasattr(safetensors, "TensorSpec"):
            array = np.frombuffer(data, dtype=np.uint8).copy()
            keep.append(array)
            entries[name] = safetensors.TensorSpec(dtype=dtype, shape=list(shape),
                                                   data_ptr=array.ctypes.data,
                                                   data_len=array.nbytes)
        else:
            entries[name] = {"dtype": dtype, "shape": list(shape), "data": data}
    return bytes(safetensors.serialize(entries, metadata=metadata))
