"""gorvel.verify: a converted model file against the source model it came from."""

import contextlib
import json
import os
import tempfile
from typing import Any, Dict, Iterator, List, Optional

import numpy as np

from . import _gorvel
from ._errors import NotFoundError


def _source_files(directory: str) -> List[str]:
    """The source model's files: model.safetensors, else the index and the
    shards it names."""
    single = os.path.join(directory, "model.safetensors")
    if os.path.exists(single):
        return [single]
    index = os.path.join(directory, "model.safetensors.index.json")
    if not os.path.exists(index):
        raise NotFoundError(f"No source model in {directory}: neither model.safetensors nor "
                            "model.safetensors.index.json", path=single)
    files = [index]
    try:
        with open(index, "rb") as f:
            weight_map = json.load(f).get("weight_map", {})
        shards = {s for s in weight_map.values() if isinstance(s, str)}
    except (OSError, ValueError, AttributeError):
        shards = set()  # the container reports what is wrong with the index
    files += [os.path.join(directory, s) for s in sorted(shards) if os.sep not in s]
    return files


@contextlib.contextmanager
def _source_only(directory: str) -> Iterator[str]:
    """A scratch folder of links to the source model's files, so that
    gorvel.Model opens the source even when a model.gorv stands beside it."""
    with tempfile.TemporaryDirectory(prefix="gorvel-verify-") as scratch:
        for f in _source_files(directory):
            if os.path.exists(f):
                os.symlink(os.path.abspath(f), os.path.join(scratch, os.path.basename(f)))
        yield scratch


def _bf16_bits(values: np.ndarray) -> np.ndarray:
    """float32 values rounded to bfloat16 as the converter rounds them: to
    nearest, ties to even; NaN quiet, subnormals to a zero of their sign."""
    bits = values.view(np.uint32)
    magnitude = bits & np.uint32(0x7FFFFFFF)
    high = (bits >> 16).astype(np.uint16)
    rounded = ((bits + ((bits >> 16) & 1) + np.uint32(0x7FFF)) >> 16).astype(np.uint16)
    out = np.where(magnitude < 0x00800000, high & np.uint16(0x8000), rounded)
    out = np.where(magnitude == 0x7F800000, high, out)
    return np.where(magnitude > 0x7F800000, high | np.uint16(0x0040), out).astype(np.uint16)


def _bits(a: np.ndarray) -> np.ndarray:
    return a.view(np.dtype(f"u{a.dtype.itemsize}")) if a.dtype.itemsize in (1, 2, 4, 8) else a


def _first_difference(name: str, expected: np.ndarray, found: np.ndarray, rows: int,
                      what: str) -> Optional[Dict[str, Any]]:
    """The first differing value of two equally shaped 2-D (or flat) arrays
    of bit patterns, with the count of differing values."""
    differing = expected != found
    count = int(np.count_nonzero(differing))
    if count == 0:
        return None
    flat = int(np.flatnonzero(differing)[0])
    cols = expected.shape[1] if expected.ndim == 2 else 1
    row, col = divmod(flat, cols)
    return {"tensor": name, "what": what, "row": row, "column": col, "padded_row": row >= rows,
            "expected": expected.reshape(-1)[flat].item(), "found": found.reshape(-1)[flat].item(),
            "differing": count, "compared": int(expected.size)}


def verify(directory: Any, gorv: Any = None) -> Dict[str, Any]:
    """Checks that a converted model file (DIRECTORY/model.gorv, or `gorv`)
    is what a conversion of the source model of `directory` writes.

    Returns {"ok", "source", "converted", "tensors_checked", "differences"}:
    ok is True when the converted file holds exactly the records the
    conversion plans (names in order, dtypes, shapes, data offsets), every
    packed weight dequantizes to the float32 values of the source's codes,
    scales and zero points (bit for bit, padded rows zero), and every other
    tensor equals its source (F32 rounded to bfloat16 as the converter rounds
    it). Each difference is a dict naming the tensor and what differs (for
    values: the first differing row and column, the expected and found bit
    patterns, and how many values differ).

    Raises gorvel.Error when a file cannot be opened or read, and the
    conversion's refusal when the source is not one it converts. The
    dequantization and the reads run without the GIL.
    """
    from . import Model, _path, open as open_container

    d = _path(directory)
    converted_path = os.path.join(d, "model.gorv") if gorv is None else _path(gorv)
    differences: List[Dict[str, Any]] = []
    checked = 0
    with _source_only(d) as scratch:
        source = Model(scratch)
        plan = source.plan()
        with source.container as src, open_container(converted_path) as conv:
            found_names = conv.keys()
            if found_names != [p["name"] for p in plan]:
                differences.append({"tensor": None, "what": "tensor list",
                                    "expected": [p["name"] for p in plan],
                                    "found": found_names})
            for p in plan:
                name = p["name"]
                if name not in conv:
                    differences.append({"tensor": name, "what": "missing"})
                    continue
                info = conv.info(name)
                expected_record = {k: p[k] for k in ("dtype", "shape", "data_offsets")}
                found_record = {k: info[k] for k in ("dtype", "shape", "data_offsets")}
                if found_record != expected_record:
                    differences.append({"tensor": name, "what": "record",
                                        "expected": expected_record, "found": found_record})
                    continue
                checked += 1
                if p["dtype"] == "GORV":
                    expected = source.dequantize(name, "float32")
                    found = _gorvel.dequantize_packed(conv.tensor(name), p["shape"][1], False)
                    rows = expected.shape[0]
                    padded = np.zeros((found.shape[0], found.shape[1]), np.float32)
                    padded[:rows] = expected
                    diff = _first_difference(name, _bits(padded), _bits(found), rows, "value")
                else:
                    value = src.tensor(name)
                    found = _bits(conv.tensor(name))
                    if src.info(name)["dtype"] == "F32" and p["dtype"] == "BF16":
                        want = _bf16_bits(np.ascontiguousarray(value, np.float32)).reshape(found.shape)
                    else:
                        want = _bits(value)
                    diff = _first_difference(name, want.reshape(-1), found.reshape(-1),
                                             want.size, "value")
                if diff is not None:
                    differences.append(diff)
    return {"ok": not differences, "source": os.path.join(d, "model.safetensors")
            if os.path.exists(os.path.join(d, "model.safetensors"))
            else os.path.join(d, "model.safetensors.index.json"),
            "converted": converted_path, "tensors_checked": checked,
            "differences": differences}
