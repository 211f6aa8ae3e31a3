"""gorvel.open against the reference safetensors package on the same files,
metadata, and damaged files through gorvel.check and gorvel.open."""

import json
import os
import struct

import ml_dtypes
import numpy as np
import pytest
import safetensors
from safetensors.numpy import save_file

import gorvel
from conftest import serialize_raw, synth

# The container dtypes the reference package writes, each with its numpy type.
DTYPES = {
    "BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "I16": np.int16, "U16": np.uint16,
    "F16": np.float16, "BF16": ml_dtypes.bfloat16, "I32": np.int32, "U32": np.uint32,
    "F32": np.float32, "I64": np.int64, "U64": np.uint64, "F64": np.float64,
    "F8_E5M2": ml_dtypes.float8_e5m2, "F8_E4M3": ml_dtypes.float8_e4m3fn,
}
SHAPES = [(5,), (2, 3), (), (3, 1, 2)]
REFERENCE_NAMES = {
    "BOOL": "bool", "U8": "uint8", "I8": "int8", "I16": "int16", "U16": "uint16",
    "F16": "float16", "BF16": "bfloat16", "I32": "int32", "U32": "uint32", "F32": "float32",
    "I64": "int64", "U64": "uint64", "F64": "float64", "F8_E5M2": "float8_e5m2",
    "F8_E4M3": "float8_e4m3fn",
}


def sample(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    raw = rng.integers(0, 256, size=int(np.prod(shape)) * np.dtype(dtype).itemsize,
                       dtype=np.uint8)
    if dtype is np.bool_:
        raw = raw & 1
    return raw.view(dtype).reshape(shape)


def reference_reads(path):
    """What the reference package reads: name -> (dtype, shape, bytes)."""
    with open(path, "rb") as f:
        return {name: (t["dtype"], tuple(t["shape"]), bytes(t["data"]))
                for name, t in safetensors.deserialize(f.read())}


def assert_reads_as_reference(path):
    expected = reference_reads(path)
    with gorvel.open(path) as f:
        assert sorted(f.keys()) == sorted(expected)
        for name, (dtype, shape, data) in expected.items():
            info = f.info(name)
            assert (info["dtype"], info["shape"], info["byte_size"]) == (dtype, shape, len(data))
            array = f.tensor(name)
            assert array.dtype == np.dtype(DTYPES[dtype]), name
            assert array.shape == shape, name
            assert array.tobytes() == data, name
            assert array.flags.c_contiguous and array.flags.writeable


@pytest.fixture(scope="module")
def reference_file(tmp_path_factory):
    """Every dtype and shape, written by the reference package's serializer."""
    tensors = {}
    for k, (dtype, np_type) in enumerate(DTYPES.items()):
        for j, shape in enumerate(SHAPES):
            values = sample(np_type, shape, 10 * k + j)
            tensors[f"{dtype}.{j}"] = (REFERENCE_NAMES[dtype], shape, values.tobytes())
    path = tmp_path_factory.mktemp("reference") / "all.safetensors"
    path.write_bytes(serialize_raw(tensors, {"format": "np", "note": "caf\u00e9"}))
    return path


def test_every_dtype_reads_as_the_reference_package_reads_it(reference_file):
    assert_reads_as_reference(reference_file)


def test_numpy_file_reads_equal_to_load_file(tmp_path):
    rng = np.random.default_rng(7)
    arrays = {f"t{k}": (rng.normal(size=(4, 3)) * 100).astype(t) for k, t in enumerate(
        [np.float32, np.float16, np.int32, np.uint8, np.bool_, np.int64, np.float64])}
    path = tmp_path / "np.safetensors"
    save_file(arrays, str(path))
    loaded = safetensors.numpy.load_file(str(path))
    with gorvel.open(path) as f:
        for name, array in loaded.items():
            got = f[name]
            assert got.dtype == array.dtype and np.array_equal(got, array), name


def test_files_the_library_writes_read_as_the_reference_package_reads_them(float_checkpoint,
                                                                           tmp_path):
    # The tool's float checkpoint (BF16 and F32) and the library's quantized
    # model (I32 codes, BF16 scales).
    assert_reads_as_reference(float_checkpoint / "model.safetensors")
    gorvel.quantize(float_checkpoint, tmp_path / "q")
    assert_reads_as_reference(tmp_path / "q" / "model.safetensors")


def test_packed_tensors_read_as_their_bytes(converted_model):
    path = converted_model / "model.gorv"
    raw = path.read_bytes()
    (header_length,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + header_length])
    with gorvel.open(path) as f:
        names = f.keys()
        assert sorted(names) == sorted(k for k in header if k != "__metadata__")
        begins = [header[n]["data_offsets"][0] for n in names]
        assert begins == sorted(begins), "keys() is in the file's order"
        for name in names:
            entry, info = header[name], f.info(name)
            assert info["data_offsets"] == tuple(entry["data_offsets"])
            begin, end = entry["data_offsets"]
            data = raw[8 + header_length + begin:8 + header_length + end]
            array = f.tensor(name)
            if entry["dtype"] == "GORV":
                assert array.dtype == np.uint8 and array.shape == (end - begin,)
            else:
                assert array.shape == tuple(entry["shape"])
            assert array.tobytes() == data, name
        assert f.metadata() == header["__metadata__"]


def test_metadata(reference_file, tmp_path):
    with gorvel.open(reference_file) as f:
        assert f.metadata() == {"format": "np", "note": "caf\u00e9"}
    path = tmp_path / "plain.safetensors"
    save_file({"x": np.zeros(3, np.float32)}, str(path))
    with gorvel.open(path) as f:
        assert f.metadata() is None


def test_sharded_index_opens_every_shard(tool, tmp_path):
    single = synth(tool, tmp_path / "single")
    sharded = synth(tool, tmp_path / "sharded", "--shards", "3")
    with gorvel.open(single / "model.safetensors") as one, \
            gorvel.open(sharded / "model.safetensors.index.json") as many:
        assert sorted(one.keys()) == sorted(many.keys())
        for name in one.keys():
            assert one.tensor(name).tobytes() == many.tensor(name).tobytes(), name


@pytest.mark.parametrize("threads", [1, 0, 3])
def test_tensors_reads_the_same_as_tensor(reference_file, tool, tmp_path, threads):
    sharded = synth(tool, tmp_path / "sharded", "--shards", "2") / "model.safetensors.index.json"
    for path in (reference_file, sharded):
        with gorvel.open(path) as f:
            every = f.tensors(threads=threads)
            assert list(every) == f.keys()
            for name, array in every.items():
                one = f.tensor(name)
                assert array.dtype == one.dtype and array.shape == one.shape, name
                assert array.tobytes() == one.tobytes(), name
            with pytest.raises(gorvel.NotFoundError):
                f.tensors([f.keys()[0], "missing"], threads=threads)


def test_threads_share_one_container(reference_file):
    from concurrent.futures import ThreadPoolExecutor
    with gorvel.open(reference_file) as f:
        names = f.keys() * 8
        expected = {name: f.tensor(name).tobytes() for name in f.keys()}
        with ThreadPoolExecutor(4) as pool:
            got = list(pool.map(lambda name: f.tensor(name).tobytes(), names))
        assert got == [expected[name] for name in names]


def test_unknown_name_and_closed_container(reference_file):
    f = gorvel.open(reference_file)
    with pytest.raises(gorvel.NotFoundError) as e:
        f.tensor("no such tensor")
    assert isinstance(e.value, KeyError) and e.value.kind == "not_found"
    assert "no such tensor" in str(e.value)
    assert "F32.0" in f and "nothing" not in f
    f.close()
    f.close()
    with pytest.raises(ValueError):
        f.keys()


# --- Damaged files ------------------------------------------------------------


def container(header, data=b"", length=None):
    text = json.dumps(header).encode() if isinstance(header, dict) else header
    prefix = struct.pack("<Q", len(text) if length is None else length)
    return prefix + text + data


GOOD_ENTRY = {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}

# name, file bytes, the kind that opening or reading it raises.
DAMAGED = [
    ("empty", b"", "format"),
    ("short_prefix", b"\x10\x00", "format"),
    ("header_past_end", container({"x": GOOD_ENTRY}, length=1 << 20), "format"),
    ("not_json", container(b"{not json"), "format"),
    ("header_not_object", container(b"[1, 2]"), "format"),
    ("unknown_dtype", container({"x": {"dtype": "Q4", "shape": [2], "data_offsets": [0, 8]}},
                                b"\0" * 8), "unsupported"),
    ("ill_typed_shape", container({"x": {"dtype": "F32", "shape": "two",
                                          "data_offsets": [0, 8]}}, b"\0" * 8), "format"),
    ("data_past_end", container({"x": GOOD_ENTRY}, b"\0" * 4), "format"),
    ("negative_dimension", container({"x": {"dtype": "F32", "shape": [-2],
                                             "data_offsets": [0, 8]}}, b"\0" * 8), "format"),
    ("shape_overflows", container({"x": {"dtype": "F32", "shape": [1 << 40, 1 << 40],
                                          "data_offsets": [0, 8]}}, b"\0" * 8), "format"),
]


@pytest.mark.parametrize("name,data,kind", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_file(tmp_path, name, data, kind):
    path = tmp_path / (name + ".safetensors")
    path.write_bytes(data)
    problems = gorvel.check(path)
    assert problems, "check finds the problem"
    assert all(isinstance(p, gorvel.Problem) and p.message for p in problems)
    assert problems[0].kind == kind, problems
    with pytest.raises(gorvel.Error) as e:
        with gorvel.open(path) as f:
            for key in f.keys():
                f.tensor(key)
    assert e.value.kind == kind, str(e.value)
    assert e.value.path == str(path)
    assert str(e.value) == problems[0].message


def test_missing_and_special_paths(tmp_path):
    missing = tmp_path / "missing.safetensors"
    with pytest.raises(FileNotFoundError) as e:
        gorvel.open(missing)
    assert isinstance(e.value, gorvel.NotFoundError) and e.value.kind == "not_found"
    assert e.value.filename == e.value.path == str(missing)
    assert [p.kind for p in gorvel.check(missing)] == ["not_found"]
    with pytest.raises(gorvel.IOError) as e:
        gorvel.open(tmp_path)
    assert isinstance(e.value, OSError) and e.value.kind == "io"
    fifo = tmp_path / "fifo.safetensors"
    os.mkfifo(fifo)
    with pytest.raises(gorvel.IOError):
        gorvel.open(fifo)  # refused without blocking on it


def test_good_file_checks_clean(reference_file, source_model):
    assert gorvel.check(reference_file) == []
    assert gorvel.check(source_model) == []
