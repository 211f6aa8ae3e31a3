"""A dequantized checkpoint as the format's reference Python package reads it.

  dequantize.py TOOL WORK_DIR

A float checkpoint is quantized and converted by the tool, then dequantized
from the 4-bit source and from its converted form. The package reads the
4-bit source's codes, scales and zero points, and this script computes
(code - zero point) x scale in float32 with numpy: the F32 checkpoints of
both forms hold exactly those values for every quantized weight; the BF16
checkpoint (in shards, with their index) holds them rounded to nearest,
ties to even. Where transformers is installed (it needs no torch for this),
its config loader reads the written config.json as a plain llama one.
"""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
from safetensors import deserialize
from safetensors.numpy import load_file

TOOL = sys.argv[1]
WORK = Path(sys.argv[2])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def tool(*args):
    subprocess.run([TOOL, *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def raw_tensors(path):
    """name -> (dtype, shape, bytes), for every dtype, bfloat16 included."""
    return {name: (t["dtype"], t["shape"], bytes(t["data"]))
            for name, t in deserialize(Path(path).read_bytes())}


def bf16_to_f32(raw):
    return (np.frombuffer(raw, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def round_to_bf16_bits(values):
    bits = values.view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)


float_dir, source, converted = WORK / "float", WORK / "source", WORK / "converted"
tool("synth", float_dir, "--float", "--dtype", "BF16", "--layers", "2", "--hidden", "512",
     "--intermediate", "768", "--vocab", "1000", "--kv-dim", "128", "--quiet")
tool("quantize", float_dir, source, "--quiet")
subprocess.run(["cp", "-r", str(source), str(converted)], check=True)
tool("convert", converted, "--quiet")
tool("dequantize", source, WORK / "f32-source", "--dtype", "F32", "--quiet")
tool("dequantize", converted, WORK / "f32-converted", "--dtype", "F32", "--quiet")
tool("dequantize", converted, WORK / "bf16", "--sharded", "1MB", "--quiet")

q = raw_tensors(source / "model.safetensors")
from_source = load_file(WORK / "f32-source" / "model.safetensors")
from_converted = load_file(WORK / "f32-converted" / "model.safetensors")
index = json.loads((WORK / "bf16" / "model.safetensors.index.json").read_text())
shards = {}
for name, shard in index["weight_map"].items():
    if shard not in shards:
        shards[shard] = raw_tensors(WORK / "bf16" / shard)
    check(name in shards[shard], f"{name} in {shard}")
check(set(index["weight_map"]) == set(from_source), "the index lists every tensor")

weights = [n for n in q if n + "_scale" in q]
check(len(weights) == 1 + 7 * 2, f"{len(weights)} quantized weights")
for name in weights:
    _, (rows, words), codes = q[name]
    words_le = np.frombuffer(codes, dtype="<u4").reshape(rows, words)
    nibbles = (words_le[:, :, None] >> (4 * np.arange(8, dtype=np.uint32))) & 0xF
    code = nibbles.reshape(rows, words * 8).astype(np.int64)
    scale = bf16_to_f32(q[name + "_scale"][2]).reshape(rows, -1)
    zero = np.frombuffer(q[name + "_zero_point"][2], dtype="<i4").reshape(rows, -1)
    check(np.all(np.abs(zero) <= 256), f"{name}: zero points exact in bfloat16")
    group = np.repeat(np.arange(scale.shape[1]), 32)
    diff = (code - zero[:, group]).astype(np.float32)
    expected = diff * scale[:, group]
    for label, got in (("source", from_source[name]), ("converted", from_converted[name])):
        check(got.dtype == np.float32 and got.shape == expected.shape,
              f"{name} from the {label}: {got.dtype} {got.shape}")
        check(np.array_equal(got.view(np.uint32), expected.view(np.uint32)),
              f"{name} from the {label}: (code - zero point) x scale in float32")
    dtype, shape, raw = shards[index["weight_map"][name]][name]
    check(dtype == "bfloat16" or dtype == "BF16", f"{name}: {dtype}")
    check(list(shape) == list(expected.shape), f"{name}: BF16 shape {shape}")
    check(np.array_equal(np.frombuffer(raw, dtype=np.uint16),
                         round_to_bf16_bits(expected).reshape(-1)),
          f"{name}: BF16 is the float32 value rounded once")

config = json.loads((WORK / "f32-source" / "config.json").read_text())
check("quantization_config" not in config, "config.json without quantization_config")
check(config.get("torch_dtype") == "float32", "config.json torch_dtype")
check(config.get("tie_word_embeddings") is False, "config.json tie_word_embeddings")

try:
    from transformers import AutoConfig
except ImportError:
    AutoConfig = None
    print("transformers not installed: its config loader is not tried", file=sys.stderr)
if AutoConfig is not None:
    embed = from_source["model.embed_tokens.weight"]
    for out, dtype in (("f32-source", "float32"), ("bf16", "bfloat16")):
        loaded = AutoConfig.from_pretrained(str(WORK / out))
        check(loaded.model_type == "llama", f"{out}: transformers reads a {loaded.model_type} config")
        check(getattr(loaded, "quantization_config", None) is None,
              f"{out}: transformers sees no quantization_config")
        check(loaded.tie_word_embeddings is False, f"{out}: transformers sees tied embeddings")
        check((loaded.vocab_size, loaded.hidden_size) == embed.shape,
              f"{out}: vocabulary and hidden size {loaded.vocab_size} x {loaded.hidden_size}")
        check(loaded.num_hidden_layers == 2, f"{out}: {loaded.num_hidden_layers} layers")
        seen = getattr(loaded, "dtype", None) or getattr(loaded, "torch_dtype", None)
        check(str(seen).split(".")[-1] == dtype, f"{out}: transformers sees dtype {seen}")

if failures:
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1)
print("dequantize interop: ok")
