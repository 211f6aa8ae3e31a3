"""Interop between gorvel's container reader and writer and the format's
reference Python package.

  interop.py PROBE WORK_DIR

1. The package writes two files: one through its numpy API (every dtype numpy
   has), one through its raw serializer (every dtype of gorvel's table that
   the package knows, bfloat16 and the 8-bit floats included). Both hold a
   scalar and text metadata.
2. The library reads each (interop_probe dump): the same names, dtypes,
   shapes, metadata, and the same bytes.
3. The library writes each back (interop_probe rewrite), and the package
   reads the copy: the same tensors and metadata.
"""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import safetensors
from safetensors import deserialize, safe_open
from safetensors.numpy import load_file, save_file

PROBE = sys.argv[1]
WORK = Path(sys.argv[2])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


# numpy's name of each dtype, and the format's.
NUMPY_DTYPES = {
    "bool": "BOOL",
    "uint8": "U8",
    "int8": "I8",
    "int16": "I16",
    "uint16": "U16",
    "float16": "F16",
    "int32": "I32",
    "uint32": "U32",
    "float32": "F32",
    "int64": "I64",
    "uint64": "U64",
    "float64": "F64",
}
# Dtypes numpy does not have: the package's name, the format's, the width.
RAW_ONLY_DTYPES = {
    "bfloat16": ("BF16", 2),
    "float8_e5m2": ("F8_E5M2", 1),
    "float8_e4m3fn": ("F8_E4M3", 1),
}
SHAPES = [(5,), (2, 3), (), (1, 4), (3, 1, 2)]
METADATA = {"format": "np", "written_by": "reference package", "note": "caf\u00e9 [1, 2]"}


def numpy_tensors():
    rng = np.random.default_rng(7)
    tensors = {}
    for i, (name, _) in enumerate(NUMPY_DTYPES.items()):
        shape = SHAPES[i % len(SHAPES)]
        count = int(np.prod(shape)) if shape else 1
        dtype = np.dtype(name)
        if dtype == np.bool_:
            values = rng.integers(0, 2, count).astype(np.bool_)
        elif dtype.kind == "f":
            values = rng.standard_normal(count).astype(dtype)
            if count >= 3:
                values[:3] = [np.inf, -0.0, np.nan]
        else:
            info = np.iinfo(dtype)
            values = rng.integers(info.min, info.max, count, dtype=dtype, endpoint=True)
        tensors["np." + name] = values.reshape(shape)
    return tensors


def raw_tensors():
    """name -> (package dtype name, format dtype name, shape, bytes)"""
    rng = np.random.default_rng(11)
    tensors = {}
    widths = {name: np.dtype(name).itemsize for name in NUMPY_DTYPES}
    table = {name: (fmt, widths[name]) for name, fmt in NUMPY_DTYPES.items()}
    table.update(RAW_ONLY_DTYPES)
    for i, (name, (fmt, width)) in enumerate(table.items()):
        shape = SHAPES[(i + 2) % len(SHAPES)]
        count = int(np.prod(shape)) if shape else 1
        data = rng.integers(0, 256, count * width, dtype=np.uint8)
        if name == "bool":
            data = data & 1
        tensors["raw." + fmt] = (name, fmt, list(shape), data.tobytes())
    return tensors


def serialize_raw(tensors, metadata):
    """The package's own serializer, fed raw bytes (no framework needed)."""
    buffers = []
    entries = {}
    for name, (dtype, _, shape, data) in tensors.items():
        if hasattr(safetensors, "TensorSpec"):
            array = np.frombuffer(data, dtype=np.uint8).copy()
            buffers.append(array)
            entries[name] = safetensors.TensorSpec(
                dtype=dtype, shape=shape, data_ptr=array.ctypes.data, data_len=array.nbytes
            )
        else:
            entries[name] = {"dtype": dtype, "shape": shape, "data": data}
    return bytes(safetensors.serialize(entries, metadata=metadata))


def probe(*args):
    result = subprocess.run([PROBE, *args], capture_output=True, text=True)
    check(result.returncode == 0, f"interop_probe {' '.join(args)}: {result.stderr.strip()}")
    return result.returncode == 0


def expect_library_reads(path, expected):
    """expected: name -> (format dtype, shape, bytes)"""
    out = WORK / (path.name + ".dump.json")
    if not probe("dump", str(path), str(out)):
        return
    doc = json.loads(out.read_text())
    check(doc["metadata"] == METADATA, f"{path.name}: metadata {doc['metadata']}")
    seen = {t["name"]: t for t in doc["tensors"]}
    check(sorted(seen) == sorted(expected), f"{path.name}: names {sorted(seen)}")
    for name, (dtype, shape, data) in expected.items():
        t = seen.get(name)
        if t is None:
            continue
        check(t["dtype"] == dtype, f"{path.name}: {name} dtype {t['dtype']} != {dtype}")
        check(t["shape"] == list(shape), f"{path.name}: {name} shape {t['shape']} != {shape}")
        check(bytes.fromhex(t["hex"]) == data, f"{path.name}: {name} bytes differ")


def expect_package_reads(path, expected):
    """The package's reading of a file the library wrote."""
    copy = WORK / (path.stem + ".copy.safetensors")
    if not probe("rewrite", str(path), str(copy)):
        return None
    with safe_open(str(copy), framework="numpy") as f:
        check(f.metadata() == METADATA, f"{copy.name}: metadata {f.metadata()}")
    found = {name: t for name, t in deserialize(copy.read_bytes())}
    check(sorted(found) == sorted(expected), f"{copy.name}: names {sorted(found)}")
    for name, (dtype, shape, data) in expected.items():
        t = found.get(name)
        if t is None:
            continue
        check(t["dtype"] == dtype, f"{copy.name}: {name} dtype {t['dtype']} != {dtype}")
        check(list(t["shape"]) == list(shape), f"{copy.name}: {name} shape {t['shape']}")
        check(bytes(t["data"]) == data, f"{copy.name}: {name} bytes differ")
    return copy


def main():
    arrays = numpy_tensors()
    numpy_file = WORK / "numpy.safetensors"
    save_file(arrays, str(numpy_file), metadata=METADATA)
    numpy_expected = {
        name: (NUMPY_DTYPES[a.dtype.name], a.shape, a.tobytes()) for name, a in arrays.items()
    }

    raw = raw_tensors()
    raw_file = WORK / "raw.safetensors"
    raw_file.write_bytes(serialize_raw(raw, METADATA))
    raw_expected = {name: (fmt, shape, data) for name, (_, fmt, shape, data) in raw.items()}

    for path, expected in ((numpy_file, numpy_expected), (raw_file, raw_expected)):
        expect_library_reads(path, expected)
        copy = expect_package_reads(path, expected)
        if copy is not None and path is numpy_file:
            loaded = load_file(str(copy))
            for name, a in arrays.items():
                b = loaded.get(name)
                check(
                    b is not None and b.dtype == a.dtype and b.shape == a.shape
                    and b.tobytes() == a.tobytes(),
                    f"{copy.name}: {name} loads differently through numpy",
                )

    dtypes = sorted({d for d, _, _ in numpy_expected.values()} | {d for d, _, _ in raw_expected.values()})
    print(f"interop: {len(numpy_expected) + len(raw_expected)} tensors, dtypes {' '.join(dtypes)}")
    print(f"interop: safetensors {safetensors.__version__}, numpy {np.__version__}")
    if failures:
        print(f"interop: {len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
