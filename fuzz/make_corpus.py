#!/usr/bin/env python3
"""Writes the fuzz targets' starting inputs into fuzz/corpus/<target>/.

The inputs are tiny on purpose: a container with a few small tensors, source
models with one-row projections, a handful of random byte strings for the
targets that draw their sizes from the input. Inputs the fuzzer found are
kept beside these (merged with -merge=1, so only ones that add coverage).
"""

import json
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261223)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def container(tensors, metadata=None):
    """tensors: list of (name, dtype, shape, data bytes), laid out in order."""
    header = {}
    if metadata is not None:
        header["__metadata__"] = metadata
    data = b""
    for name, dtype, shape, payload in tensors:
        header[name] = {"dtype": dtype, "shape": shape,
                        "data_offsets": [len(data), len(data) + len(payload)]}
        data += payload
    text = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<Q", len(text)) + text + data


def random_bytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def packed_source(name, rows, cols, zero=lambda: rng.randrange(16)):
    """A 4-bit matrix in the source's unpacked form: codes, scales, zeros."""
    groups = rows * cols // 32
    scales = b"".join(struct.pack("<H", 0x3C00 | rng.randrange(0x80)) for _ in range(groups))
    zeros = b"".join(struct.pack("<i", zero()) for _ in range(groups))
    return [(name, "I32", [rows, cols // 8], random_bytes(rows * cols // 2)),
            (name + "_scale", "BF16", [rows, cols // 32], scales),
            (name + "_zero_point", "I32", [rows, cols // 32], zeros)]


def floats(n):
    return b"".join(struct.pack("<f", rng.uniform(-2, 2)) for _ in range(n))


def source_model(layers, hidden=256, rows=1):
    t = packed_source("lm_head.weight", rows + 1, hidden)
    t.append(("model.embed_tokens.weight", "BF16", [3, 4], random_bytes(24)))
    t.append(("model.norm.weight", "F32", [4], floats(4)))
    for i in range(layers):
        p = "model.layers.%d" % i
        t.append((p + ".input_layernorm.weight", "F32", [4], floats(4)))
        t.append((p + ".post_attention_layernorm.weight", "F32", [4], floats(4)))
        for proj in ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                     "self_attn.o_proj", "mlp.down_proj", "mlp.gate_proj", "mlp.up_proj"):
            t += packed_source(p + "." + proj + ".weight", rows, hidden)
    return container(t, {"format": "pt"})


def float_checkpoint(dtype, hidden=256, inter=256, kv=32, vocab=4, tied=True, extra=()):
    """A one-layer float llama checkpoint whose data region is short: the
    quantize_model target repeats it up to the records' end."""
    width = 4 if dtype == "F32" else 2
    header, end = {"__metadata__": {"format": "pt"}}, 0

    def add(name, shape, dt=dtype):
        nonlocal end
        n = width
        for d in shape:
            n *= d
        header[name] = {"dtype": dt, "shape": shape, "data_offsets": [end, end + n]}
        end += n

    add("model.embed_tokens.weight", [vocab, hidden])
    add("model.norm.weight", [hidden])
    if not tied:
        add("lm_head.weight", [vocab, hidden])
    p = "model.layers.0."
    add(p + "input_layernorm.weight", [hidden])
    add(p + "post_attention_layernorm.weight", [hidden])
    for name, shape in (("self_attn.q_proj", [hidden, hidden]), ("self_attn.k_proj", [kv, hidden]),
                        ("self_attn.v_proj", [kv, hidden]), ("self_attn.o_proj", [hidden, hidden]),
                        ("mlp.gate_proj", [inter, hidden]), ("mlp.up_proj", [inter, hidden]),
                        ("mlp.down_proj", [hidden, inter])):
        add(p + name + ".weight", shape)
    for name, shape in extra:
        add(name, shape)
    if dtype == "F32":
        data = floats(512)
    elif dtype == "BF16":
        data = b"".join(struct.pack("<f", rng.gauss(0, 0.05))[2:] for _ in range(1024))
    else:
        data = b"".join(struct.pack("<e", rng.gauss(0, 0.05)) for _ in range(1024))
    text = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<Q", len(text)) + text + data


def main():
    # Packing and dequantization: the sizes and values come from the bytes.
    for n in (8, 64, 400, 2000):
        write("fuzz_pack", "random-%d" % n, random_bytes(n))
    # Packed-file dequantization: the bytes are chunk data.
    for n in (16, 300, 5200):
        write("fuzz_packed_file", "random-%d" % n, random_bytes(n))

    # The container reader.
    write("fuzz_container", "empty-header", container([]))
    write("fuzz_container", "metadata-only", container([], {"format": "pt", "k": "v"}))
    write("fuzz_container", "dtypes", container([
        ("a", "F32", [2, 3], floats(6)),
        ("b", "BF16", [4], random_bytes(8)),
        ("c", "I32", [2], random_bytes(8)),
        ("d", "U8", [0, 5], random_bytes(5)),
        ("e", "I64", [1], random_bytes(8)),
        ("f", "FP16", [3], random_bytes(6)),
        ("g", "I8", [2], random_bytes(2)),
        ("h", "I16", [2], random_bytes(4)),
    ], {"format": "pt"}))
    write("fuzz_container", "gorv", container([("w", "GORV", [32, 256], random_bytes(5120))]))
    write("fuzz_container", "truncated", container([("a", "F32", [4], floats(4))])[:-3])

    # The model directory.
    write("fuzz_model", "no-layers", source_model(0))
    write("fuzz_model", "one-layer", source_model(1))
    write("fuzz_model", "one-layer-512", source_model(1, hidden=512, rows=2))

    # The shard index, beside the target's own folder of three shards (the
    # first also as linked.safetensors, the second as alias.safetensors).
    s1, s2, s3 = ("model-0000%d-of-00003.safetensors" % k for k in (1, 2, 3))
    every = {"a": s1, "b": s1, "c": s2, "e": s3, "model.norm.weight": s3}

    def index(weight_map, metadata=None):
        doc = {"weight_map": weight_map}
        if metadata is not None:
            doc["metadata"] = metadata
        return json.dumps(doc, indent=2).encode()

    write("fuzz_shards", "every-shard", index(every, {"total_size": 34}))
    write("fuzz_shards", "linked-names",
          index(dict(every, b="linked.safetensors", c="alias.safetensors")))
    write("fuzz_shards", "one-shard-missing", index({"a": s1, "b": s1}))
    write("fuzz_shards", "wrong-shard", index(dict(every, a=s2)))
    write("fuzz_shards", "leaves-the-folder",
          index(dict(every, a="sub/" + s1, b="../" + s1)))
    write("fuzz_shards", "not-a-container", index(dict(every, x="README.md")))
    write("fuzz_shards", "not-utf8", b'{"weight_map": {"a": "\xfe"}}')

    # The quantizer: byte 0 picks F32, BF16, F16 or scaled bytes, byte 1 the columns.
    rng.seed(20261225)
    for mode in range(4):
        for cols in range(4):
            write("fuzz_quantize", "mode%d-cols%d" % (mode, cols),
                  bytes([mode, cols, 120 + 8 * mode]) + random_bytes(256 * (cols + 1)))
    write("fuzz_quantize", "outlier", bytes([0, 0]) + floats(31) + struct.pack("<f", 3e38))
    # With bit 2 of byte 0: each column's importance, then the weights.
    write("fuzz_quantize", "importance", bytes([4, 1, 0]) + bytes(rng.randrange(64) for _ in range(64))
          + floats(256))

    # The model quantizer.
    write("fuzz_quantize_model", "bf16-tied", float_checkpoint("BF16"))
    write("fuzz_quantize_model", "f32-head", float_checkpoint("F32", tied=False, vocab=2))
    write("fuzz_quantize_model", "f16-bias", float_checkpoint(
        "F16", extra=(("model.layers.0.self_attn.q_proj.bias", [256]),)))
    write("fuzz_quantize_model", "hidden-96", float_checkpoint("BF16", hidden=96, inter=192))

    # The importer: byte 0 chooses the record (format, symmetry, group size),
    # then a one-layer checkpoint of that layout (projections of 8 rows and
    # 256 columns, tied embeddings).
    for selector, name in ((0 | 8 * 0, "awq-g32"), (1 | 8 * 1, "gptq-g64"),
                           (2 | 4 | 8 * 2, "gptq-v2-sym-g128"), (3 | 8 * 0, "ct-g32"),
                           (3 | 4 | 8 * 3, "ct-sym-channel")):
        write("fuzz_import_model", name, bytes([selector]) + import_checkpoint(selector))


def import_checkpoint(selector, rows=8, cols=256):
    fmt, sym = selector & 3, bool(selector & 4)
    g = [32, 64, 128, cols][(selector >> 3) & 3]
    groups = cols // g
    half = lambda n: b"".join(struct.pack("<H", 0x1800 + rng.randrange(0x400)) for _ in range(n))
    tensors = [("model.embed_tokens.weight", "F16", [4, cols], half(4 * cols)),
               ("model.norm.weight", "F16", [cols], half(cols)),
               ("model.layers.0.input_layernorm.weight", "F16", [cols], half(cols)),
               ("model.layers.0.post_attention_layernorm.weight", "F16", [cols], half(cols))]
    for proj in ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                 "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"):
        p = "model.layers.0." + proj
        codes = random_bytes(rows * cols // 2)
        if fmt == 3:
            tensors.append((p + ".weight_packed", "I32", [rows, cols // 8], codes))
            tensors.append((p + ".weight_scale", "F16", [rows, groups], half(rows * groups)))
            tensors.append((p + ".weight_shape", "I64", [2], struct.pack("<qq", rows, cols)))
            if not sym:
                tensors.append((p + ".weight_zero_point", "I32", [(rows + 7) // 8, groups],
                                random_bytes((rows + 7) // 8 * groups * 4)))
            continue
        if fmt == 0:
            tensors.append((p + ".qweight", "I32", [cols, rows // 8], codes))
        else:
            tensors.append((p + ".qweight", "I32", [cols // 8, rows], codes))
            tensors.append((p + ".g_idx", "I32", [cols],
                            b"".join(struct.pack("<i", j // g) for j in range(cols))))
        zeros = 0x77777777 if fmt == 1 else 0x88888888
        tensors.append((p + ".qzeros", "I32", [groups, rows // 8],
                        struct.pack("<I", zeros) * (groups * rows // 8) if sym
                        else random_bytes(groups * rows // 2)))
        tensors.append((p + ".scales", "F16", [groups, rows], half(groups * rows)))
    return container(tensors, {"format": "pt"})


if __name__ == "__main__":
    main()
