"""gorvel.Model, gorvel.quantize and gorvel.verify: the road from a float
checkpoint to a verified model, dequantization against the C++ library's own
result, and progress callbacks that stop the work."""

import collections
import ctypes
import functools
import json
import operator
import os
import shutil
import signal
import subprocess

import ml_dtypes
import numpy as np
import pytest
from safetensors.numpy import save_file

import gorvel
from conftest import files_in, synth

PROGRESS_KEYS = {"name", "done", "total", "bytes_done", "bytes_total"}


def test_quantize_convert_verify(float_checkpoint, tmp_path):
    out = tmp_path / "q"
    seen = []
    report = gorvel.quantize(float_checkpoint, out, progress=seen.append)
    assert report["tensors"] and 0 < report["overall"]["relative_rms_error"] < 0.2
    assert seen[-1]["bytes_done"] == seen[-1]["bytes_total"] > 0
    assert all(0 <= t["relative_rms_error"] < 0.2 and t["weights"] > 0 for t in report["tensors"])
    assert seen and set(seen[-1]) == PROGRESS_KEYS and seen[-1]["done"] == seen[-1]["total"]
    assert "config.json" in files_in(out) and report["files"]["copied"] == ["config.json"]

    model = gorvel.Model(out)
    assert not model.is_converted and model.num_layers == 1
    plan = model.plan()
    assert {p["name"] for p in plan} >= {"lm_head.weight", "model.norm.weight"}
    seen = []
    assert model.convert(progress=seen.append) == str(out / "model.gorv")
    assert [s["name"] for s in seen] == [p["name"] for p in plan]
    assert seen[-1]["bytes_done"] == seen[-1]["bytes_total"] == (out / "model.gorv").stat().st_size
    assert not model.is_converted, "the object stays on its source"
    converted = gorvel.Model(out)
    assert converted.is_converted and converted.num_layers == 1
    with converted.container as f:
        assert f.keys() == [p["name"] for p in plan]
        for p in plan:
            assert f.info(p["name"])["shape"] == p["shape"]

    result = gorvel.verify(out)
    assert result["ok"] and result["differences"] == [], result


def test_verify_finds_a_changed_code(converted_model):
    gorv = converted_model / "model.gorv"
    with gorvel.open(gorv) as f:
        info = f.info("lm_head.weight")
    data = bytearray(gorv.read_bytes())
    header_end = 8 + int.from_bytes(data[:8], "little")
    data[header_end + info["data_offsets"][0] + 2048] ^= 0x11  # codes of the first chunk
    broken = converted_model / "broken.gorv"
    broken.write_bytes(bytes(data))
    result = gorvel.verify(converted_model, gorv=broken)
    assert not result["ok"]
    assert [d["tensor"] for d in result["differences"]] == ["lm_head.weight"]
    assert gorvel.verify(converted_model)["ok"]


@pytest.mark.parametrize("dtype,width", [("float32", "float"), ("bfloat16", "bfloat16")])
def test_dequantize_equals_the_library(source_model, converted_model, probe, tmp_path, dtype,
                                       width):
    np_type = np.float32 if dtype == "float32" else ml_dtypes.bfloat16
    for directory in (source_model, converted_model):
        model = gorvel.Model(directory)
        for name in ("lm_head.weight", "model.layers.0.self_attn.k_proj.weight"):
            got = model.dequantize(name, dtype)
            out = tmp_path / "expected.bin"
            shape = subprocess.run([probe, "dequant", str(directory), name, width, str(out)],
                                   check=True, capture_output=True, text=True).stdout.split()
            expected = np.fromfile(out, dtype=np_type).reshape([int(n) for n in shape])
            assert got.dtype == np_type and got.shape == expected.shape, (directory, name)
            assert got.tobytes() == expected.tobytes(), (directory, name)
            reused = np.full_like(got, 7)  # written over, not added to
            assert model.dequantize(name, dtype, out=reused) is reused
            assert reused.tobytes() == expected.tobytes(), (directory, name)


def test_dequantize_on_threads_gives_the_values_of_one(tool, tmp_path):
    # lm_head of 8192 x 512: 16 MiB of float32, enough to be shared by threads.
    source = synth(tool, tmp_path / "wide", "--vocab", "8192", "--hidden", "512")
    converted = tmp_path / "wide-converted"
    shutil.copytree(source, converted)
    subprocess.run([tool, "convert", str(converted), "--quiet"], check=True)
    for directory in (source, converted):
        model = gorvel.Model(directory)
        for dtype in ("float32", "bfloat16"):
            one = model.dequantize("lm_head.weight", dtype)
            for threads in (0, 3):
                assert model.dequantize("lm_head.weight", dtype,
                                        threads=threads).tobytes() == one.tobytes()
                reused = np.full_like(one, 7)
                model.dequantize("lm_head.weight", dtype, out=reused, threads=threads)
                assert reused.tobytes() == one.tobytes(), (directory, dtype, threads)
        with pytest.raises(gorvel.InvalidArgumentError):
            model.dequantize("lm_head.weight", threads=-1)


def test_model_errors(source_model, tmp_path):
    with pytest.raises(gorvel.NotFoundError):
        gorvel.Model(tmp_path)
    model = gorvel.Model(source_model)
    with pytest.raises(gorvel.NotFoundError) as e:
        model.dequantize("model.layers.7.mlp.up_proj.weight")
    assert isinstance(e.value, KeyError)
    with pytest.raises(gorvel.InvalidArgumentError):
        model.dequantize("lm_head.weight", "float16")
    with pytest.raises(ValueError):
        model.dequantize("lm_head.weight", "float16")
    with pytest.raises(gorvel.Error):
        model.dequantize("model.norm.weight")


def test_dequantize_refuses_an_out_that_does_not_fit(source_model):
    model = gorvel.Model(source_model)
    name = "lm_head.weight"
    shape = model.dequantize(name).shape
    wrong = [
        (np.zeros(shape, np.float64), "float32", gorvel.InvalidArgumentError),
        (np.zeros(shape, np.float32), "bfloat16", gorvel.InvalidArgumentError),
        (np.zeros(shape[::-1], np.float32).T, "float32", gorvel.InvalidArgumentError),
        (np.zeros(shape[0] * shape[1], np.float32), "float32", gorvel.InvalidArgumentError),
        (np.zeros((shape[0] + 32, shape[1]), np.float32), "float32", gorvel.SizeMismatchError),
        (np.zeros((shape[1], shape[0]), ml_dtypes.bfloat16), "bfloat16", gorvel.SizeMismatchError),
    ]
    for out, dtype, error in wrong:
        before = out.tobytes()
        with pytest.raises(error):
            model.dequantize(name, dtype, out=out)
        assert out.tobytes() == before, "nothing written"
    frozen = np.zeros(shape, np.float32)
    frozen.flags.writeable = False
    with pytest.raises(gorvel.InvalidArgumentError):
        model.dequantize(name, out=frozen)


class Stop(Exception):
    pass


def stop_after(n, exception=Stop):
    calls = []

    def progress(p):
        calls.append(p)
        if len(calls) == n:
            raise exception("stop")
    return progress, calls


@pytest.mark.parametrize("exception", [Stop, KeyboardInterrupt])
def test_a_raising_progress_stops_convert_cleanly(source_model, tmp_path, exception):
    directory = tmp_path / "m"
    shutil.copytree(source_model, directory)
    before = files_in(directory)
    model = gorvel.Model(directory)
    progress, calls = stop_after(2, exception)
    with pytest.raises(exception):
        model.convert(progress=progress)
    assert len(calls) == 2
    assert files_in(directory) == before, "nothing left behind"
    model.convert()  # the object is still usable
    assert gorvel.verify(directory)["ok"]


@pytest.mark.parametrize("exception", [Stop, KeyboardInterrupt])
def test_a_raising_progress_stops_quantize_cleanly(float_checkpoint, tmp_path, exception):
    out = tmp_path / "q"
    progress, calls = stop_after(3, exception)
    with pytest.raises(exception):
        gorvel.quantize(float_checkpoint, out, progress=progress)
    assert len(calls) == 3
    assert not (out / "model.safetensors").exists()


def test_quantize_refusals_leave_out_as_it_was(float_checkpoint, tmp_path):
    # A NaN among the weights of a projection.
    broken = tmp_path / "nan"
    shutil.copytree(float_checkpoint, broken)
    name = "model.layers.0.mlp.up_proj.weight"
    with gorvel.open(broken / "model.safetensors") as f:
        info = f.info(name)
    assert info["dtype"] == "BF16"
    data = bytearray((broken / "model.safetensors").read_bytes())
    start = 8 + int.from_bytes(data[:8], "little") + info["data_offsets"][0]
    data[start + 2 * 70:start + 2 * 71] = b"\xc0\x7f"  # row 0, column 70
    (broken / "model.safetensors").write_bytes(bytes(data))
    out = tmp_path / "out"
    with pytest.raises(gorvel.UnsupportedError) as e:
        gorvel.quantize(broken, out)
    assert "Non-finite weight in " + name in str(e.value)
    assert not out.exists()

    gorvel.quantize(float_checkpoint, out)
    before = (out / "model.safetensors").read_bytes()
    with pytest.raises(gorvel.InvalidArgumentError):
        gorvel.quantize(float_checkpoint, out)
    report = gorvel.quantize(float_checkpoint, out, replace=True, threads=2)
    assert report["replaced_model"] and "config.json" in report["files"]["copied"]
    assert (out / "model.safetensors").read_bytes() == before  # the same whatever the threads
    with pytest.raises(gorvel.NotFoundError):
        gorvel.quantize(tmp_path / "nothing", tmp_path / "out2")


def test_quantize_with_importance_agrees_with_the_tool(float_checkpoint, tmp_path):
    name = "model.layers.0.self_attn.q_proj.weight"
    with gorvel.open(float_checkpoint / "model.safetensors") as f:
        cols = f.info(name)["shape"][1]
    weights = np.random.default_rng(7).gamma(0.5, 2.0, cols).astype(np.float32)
    importance = tmp_path / "importance.safetensors"
    save_file({name: weights}, str(importance))

    report = gorvel.quantize(float_checkpoint, tmp_path / "py", importance=importance)
    tool = subprocess.run([os.environ["GORVEL_TOOL"], "quantize", str(float_checkpoint),
                           str(tmp_path / "cli"), "--json", "--importance", str(importance)],
                          check=True, capture_output=True, text=True)
    document = json.loads(tool.stdout)
    assert ((tmp_path / "py" / "model.safetensors").read_bytes()
            == (tmp_path / "cli" / "model.safetensors").read_bytes())
    by_name = {t["name"]: t for t in report["tensors"]}
    assert by_name[name]["importance"] and report["method"] == "importance"
    assert document["method"] == "importance"
    assert sorted(report["without_importance"]) == sorted(
        t["name"] for t in report["tensors"] if t["name"] != name)
    for t in document["quantized"]:
        assert by_name[t["name"]]["relative_rms_error"] == pytest.approx(
            t["relative_rms_error"], rel=1e-12)
    assert by_name[name]["weighted_relative_rms_error"] != by_name[name]["relative_rms_error"]
    with gorvel.open(tmp_path / "py" / "model.safetensors") as f:
        assert f.metadata()["quantization.method"] == "importance"

    # What weights without an entry count by: the norm gains unless told
    # otherwise, as the tool's --method says.
    for method, norm_gains in (("norm-gain", True), ("salience", False)):
        report = gorvel.quantize(float_checkpoint, tmp_path / method, method=method)
        assert report["method"] == method
        assert any(t["norm_gain"] for t in report["tensors"]) == norm_gains
        tool = subprocess.run([os.environ["GORVEL_TOOL"], "quantize", str(float_checkpoint),
                               str(tmp_path / ("cli-" + method)), "--quiet", "--method", method],
                              check=True, capture_output=True, text=True)
        assert ((tmp_path / method / "model.safetensors").read_bytes()
                == (tmp_path / ("cli-" + method) / "model.safetensors").read_bytes())

    with pytest.raises(gorvel.InvalidArgumentError):
        gorvel.quantize(float_checkpoint, tmp_path / "fed", method="error-feedback")
    with pytest.raises(gorvel.InvalidArgumentError):
        gorvel.quantize(float_checkpoint, tmp_path / "other", method="gptq")
    assert not (tmp_path / "fed").exists() and not (tmp_path / "other").exists()


def test_a_hub_cache_folder_stands_for_its_snapshot(source_model, tmp_path):
    cache = tmp_path / "models--org--tiny"
    snapshot = cache / "snapshots" / "0123abcd"
    snapshot.mkdir(parents=True)
    (snapshot / "model.safetensors").symlink_to(source_model / "model.safetensors")
    (cache / "refs").mkdir()
    (cache / "refs" / "main").write_text("0123abcd")
    model = gorvel.Model(cache)
    assert model.directory == str(snapshot) and not model.is_converted
    assert model.dequantize("lm_head.weight").tobytes() == \
        gorvel.Model(source_model).dequantize("lm_head.weight").tobytes()


def test_ctrl_c_stops_a_conversion_without_a_progress_callable(source_model, tmp_path):
    # SIGINT arrives while the conversion runs (sent from C, so that no Python
    # code runs between it and the call): the hook after the first tensor
    # runs the handler, and the KeyboardInterrupt comes out of the call.
    directory = tmp_path / "m"
    shutil.copytree(source_model, directory)
    model = gorvel.Model(directory)
    seen = []  # list.append runs no Python code, so only the hook sees the signal
    send = functools.partial(ctypes.CDLL(None).kill, os.getpid(), signal.SIGINT)
    convert = functools.partial(model._m.convert, str(directory / "model.gorv"), False,
                                seen.append)
    with pytest.raises(KeyboardInterrupt):
        collections.deque(map(operator.methodcaller("__call__"), [send, convert]), maxlen=0)
    assert len(seen) == 1, "stopped after the first tensor"
    assert files_in(directory) == ["model.safetensors"]


def test_progress_must_be_callable(float_checkpoint, tmp_path):
    with pytest.raises(TypeError):
        gorvel.quantize(float_checkpoint, tmp_path / "q", progress=42)
