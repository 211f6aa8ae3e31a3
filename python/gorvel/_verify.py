"""gorvel.verify: a converted model file against the source model it came from."""

import contextlib
import json
import os
import tempfile
from typing import Any, Dict, Iterator, List, Optional, Union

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


def _unpack_chunks(packed: np.ndarray, rows: int, cols: int):
    """The codes (rows x cols, uint8), scales and zero points (rows x
    cols / 32, bfloat16 bits) of a packed weight of `rows` (a multiple of 32)
    rows, decoded from its chunk layout: chunks of 32 rows x 256 columns, row
    blocks one after another; in a chunk, 256 scales then 256 zero points
    (element 32 g + r for local row r, group g), then the codes of rows 0-15
    and of rows 16-31, 8 bytes per column, byte 8 j + p holding row 2 p in its
    low and row 2 p + 1 in its high nibble."""
    blocks, per_row = rows // 32, cols // 256
    chunks = packed[:blocks * per_row * 5120].reshape(blocks, per_row, 5120)

    def groups(area):  # (block, chunk, g, r) -> (block, r, chunk, g)
        values = np.ascontiguousarray(area).view("<u2").reshape(blocks, per_row, 8, 32)
        return values.transpose(0, 3, 1, 2).reshape(rows, cols // 32)

    scales, zeros = groups(chunks[:, :, 0:512]), groups(chunks[:, :, 512:1024])
    code_bytes = chunks[:, :, 1024:].reshape(blocks, per_row, 2, 256, 8)  # half, j, p
    nibbles = np.stack([code_bytes & 15, code_bytes >> 4], axis=-1)  # ..., p, low/high
    # (block, chunk, half, j, p, bit) -> (block, half, p, bit, chunk, j)
    codes = nibbles.transpose(0, 2, 4, 5, 1, 3).reshape(rows, cols)
    return codes, scales, zeros


def _source_codes(words: np.ndarray) -> np.ndarray:
    """Eight 4-bit codes per 32-bit word, least significant nibble first."""
    w = np.ascontiguousarray(words).view(np.uint32)
    shifts = np.arange(0, 32, 4, dtype=np.uint32)
    return ((w[..., None] >> shifts) & 15).astype(np.uint8).reshape(w.shape[0], -1)


def _zero_point_bits(zero_points: np.ndarray) -> np.ndarray:
    """Integer zero points as the packed form holds them: bfloat16 bits."""
    return _bf16_bits(zero_points.astype(np.float32))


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


def verify(directory: "Union[str, os.PathLike[str]]",
           gorv: "Optional[Union[str, os.PathLike[str]]]" = None) -> Dict[str, Any]:
    """Checks that a converted model file (DIRECTORY/model.gorv, or `gorv`)
    is what a conversion of the source model of `directory` (a hub cache
    folder stands for its snapshot) writes.

    Returns {"ok", "source", "converted", "tensors_checked", "differences"}:
    ok is True when the converted file holds exactly the records the
    conversion plans (names in order, dtypes, shapes, data offsets), every
    packed weight holds the source's codes, scales and zero points (zero
    points as bfloat16; padded rows all zero), and every other
    tensor equals its source (F32 rounded to bfloat16 as the converter rounds
    it). Each difference is a dict naming the tensor and what differs (for
    values: the first differing row and column, the expected and found bit
    patterns, and how many values differ).

    Raises gorvel.Error when a file cannot be opened or read, and the
    conversion's refusal when the source is not one it converts. The reads
    run without the GIL, the comparisons in numpy.
    """
    from . import Model, _path, _resolve, open as open_container

    d = _resolve(directory)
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
                    padded_rows, cols = p["shape"]
                    codes, scales, zeros = _unpack_chunks(conv.tensor(name), padded_rows, cols)
                    source_codes = _source_codes(src.tensor(name))
                    rows = source_codes.shape[0]
                    expected = {
                        "code": source_codes,
                        "scale": src.tensor(name + "_scale").view(np.uint16),
                        "zero point": _zero_point_bits(src.tensor(name + "_zero_point")),
                    }
                    diff = None
                    for what, found in (("scale", scales), ("zero point", zeros), ("code", codes)):
                        want = np.zeros_like(found)  # padded rows hold zeros
                        want[:rows] = expected[what]
                        diff = _first_difference(name, want, found, rows, what)
                        if diff is not None:
                            break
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
