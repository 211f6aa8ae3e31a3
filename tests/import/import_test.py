"""Imports of published 4-bit checkpoint layouts, written here by numpy
following each format's own packing code, through the gorvel tool.

  import_test.py GORVEL WORK_DIR

For each format (AWQ GEMM; GPTQ "gptq" and "gptq_v2", symmetric and not;
compressed-tensors pack-quantized, zero points packed, unpacked and absent):
  1. a small llama checkpoint (2 layers, hidden 256, intermediate 512) is
     written with random codes, scales and zero points, packed the way the
     format's own packer packs them, and its dequantized weights are computed
     with the format's own formula from the unpacked values;
  2. the packed tensors are unpacked again the way the format's own unpacker
     does, and must give back the codes and zero points (the writer is right);
  3. `gorvel import`, `gorvel convert` and `gorvel verify` succeed;
  4. the imported source model, read here with a plain reader of the container
     layout, reads back (q - z) * s exactly as the checkpoint's dequantized
     weights wherever the checkpoint's scale is a bfloat16 value, elsewhere
     within the added error the tool reports, which is what this script
     measures, and never worse than keeping the codes with the nearest
     bfloat16 scale;
  5. hostile checkpoints (a table) are refused with exit status 1, a message
     naming what was found, and no output folder;
  6. the tool's --dry-run, --force, --sync, --quiet and --json (on failure
     too) do what they say.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file

GORVEL = sys.argv[1]
WORK = Path(sys.argv[2])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


HIDDEN, INTER, KV, VOCAB, LAYERS = 256, 512, 128, 320, 2
PROJ = {  # name: (out, in)
    "self_attn.q_proj": (HIDDEN, HIDDEN),
    "self_attn.k_proj": (KV, HIDDEN),
    "self_attn.v_proj": (KV, HIDDEN),
    "self_attn.o_proj": (HIDDEN, HIDDEN),
    "mlp.gate_proj": (INTER, HIDDEN),
    "mlp.up_proj": (INTER, HIDDEN),
    "mlp.down_proj": (HIDDEN, INTER),
}

# --- The formats' own packing ---------------------------------------------------

# AutoAWQ's WQLinear_GEMM.from_linear: nibble i of word `col` holds output
# col * 8 + AWQ_ORDER[i]; unpacking reverses it with AWQ_REVERSE_ORDER.
AWQ_ORDER = [0, 2, 4, 6, 1, 3, 5, 7]
AWQ_REVERSE_ORDER = [0, 4, 1, 5, 2, 6, 3, 7]


def awq_pack_columns(intweight):
    """[rows, cols] of 0..15 -> [rows, cols / 8] int32, AWQ's interleaved order."""
    rows, cols = intweight.shape
    packed = np.zeros((rows, cols // 8), dtype=np.uint32)
    for col in range(cols // 8):
        for i in range(8):
            packed[:, col] |= intweight[:, col * 8 + AWQ_ORDER[i]].astype(np.uint32) << (4 * i)
    return packed.view(np.int32)


def awq_unpack_columns(packed):
    """AutoAWQ's unpack_awq + reverse_awq_order."""
    words = packed.view(np.uint32)
    shifts = np.arange(0, 32, 4, dtype=np.uint32)
    vals = (words[:, :, None] >> shifts[None, None, :]) & 15  # nibble order
    vals = vals.reshape(words.shape[0], -1)
    order = np.arange(vals.shape[1]).reshape(-1, 8)[:, AWQ_REVERSE_ORDER].reshape(-1)
    return vals[:, order]


def gptq_pack_rows(intweight):
    """AutoGPTQ/GPTQModel pack: [in, out] -> [in / 8, out], row r nibble j = input 8r + j."""
    rows, cols = intweight.shape
    packed = np.zeros((rows // 8, cols), dtype=np.uint32)
    for r in range(rows // 8):
        for j in range(8):
            packed[r] |= intweight[8 * r + j].astype(np.uint32) << (4 * j)
    return packed


def pack_columns_sequential(values):
    """[rows, cols] of 0..15 -> [rows, cols / 8] uint32, column 8k + j in nibble j."""
    rows, cols = values.shape
    packed = np.zeros((rows, cols // 8), dtype=np.uint32)
    for j in range(8):
        packed |= values[:, j::8].astype(np.uint32) << (4 * j)
    return packed


def unpack_columns_sequential(words):
    shifts = np.arange(0, 32, 4, dtype=np.uint32)
    return ((words.view(np.uint32)[:, :, None] >> shifts) & 15).reshape(words.shape[0], -1)


def ct_pack_to_int32(value, packed_dim=1):
    """compressed-tensors pack_to_int32 for 4 bits: signed int8 values + 8,
    padded to a multiple of 8 along the packed dimension, nibble j of a word
    holds element 8k + j."""
    assert value.dtype == np.int8
    v = (value.astype(np.int16) + 8).astype(np.uint8)
    if packed_dim == 0:
        v = v.T
    rows, cols = v.shape
    padded = -(-cols // 8) * 8
    v = np.pad(v, ((0, 0), (0, padded - cols)))
    reshaped = v.reshape(rows, padded // 8, 8).astype(np.int64)
    packed = (reshaped << (np.arange(8) * 4)).sum(axis=2)
    packed = (packed & 0xFFFFFFFF).astype(np.uint32).view(np.int32)
    if packed_dim == 0:
        packed = np.ascontiguousarray(packed.T)
    return packed


def ct_unpack_from_int32(value, shape, packed_dim=1):
    """compressed-tensors unpack_from_int32 for 4 bits (signed int8 out)."""
    words = value.view(np.uint32)
    if packed_dim == 1:
        out = np.zeros((words.shape[0], words.shape[1] * 8), dtype=np.int32)
        for i in range(8):
            out[:, i::8] = (words >> (4 * i)) & 15
        out = out[:, : shape[1]]
    else:
        out = np.zeros((words.shape[0] * 8, words.shape[1]), dtype=np.int32)
        for i in range(8):
            out[i::8, :] = (words >> (4 * i)) & 15
        out = out[: shape[0], :]
    return (out - 8).astype(np.int8)


# --- Checkpoints ------------------------------------------------------------------


def f16_scales(rng, shape, exact):
    """Positive F16 scales around 0.002; `exact`: each a bfloat16 value too."""
    s = (rng.uniform(0.5, 2.0, size=shape) * 0.002).astype(np.float16)
    if exact:
        bits = s.view(np.uint16) & np.uint16(0xFFF8)  # 8 significant bits
        s = bits.view(np.float16)
    return s


def bf16_exact(scales32):
    return (scales32.view(np.uint32) & 0xFFFF) == 0


class Weight:
    """One quantized weight: codes q [out, in], scales s and zero points z
    [out, groups], and the checkpoint's dequantization (q - z) * s."""

    def __init__(self, rng, out, inp, group, symmetric, exact, zero_range=(0, 15), f32=False,
                 tiny=False):
        self.out, self.inp, self.group = out, inp, group
        groups = inp // group
        self.q = rng.integers(0, 16, size=(out, inp), dtype=np.int64)
        if symmetric:
            self.z = np.full((out, groups), 8, dtype=np.int64)
        else:
            self.z = rng.integers(zero_range[0], zero_range[1] + 1, size=(out, groups))
            self.z[0, :] = 0  # zero points of 0: the borrow in GPTQ's stored zeros
        self.s16 = f16_scales(rng, (out, groups), exact)
        self.s = self.s16.astype(np.float32)
        if f32 and not exact:  # scales of 24 significant bits
            self.s = (self.s * rng.uniform(1, 1.001, size=self.s.shape)).astype(np.float32)
        if tiny:  # a few steps of the smallest bfloat16 values: codes must be re-picked
            self.s = (self.s * np.float32(2.0 ** -121)).astype(np.float32)
        self.stored_scales = self.s if f32 else self.s16

    def dequantized(self):
        s = np.repeat(self.s.astype(np.float64), self.group, axis=1)
        z = np.repeat(self.z, self.group, axis=1)
        return (self.q - z) * s

    def exact_mask(self):
        return np.repeat(bf16_exact(self.s), self.group, axis=1)

    def naive_error(self):
        """Keeping the codes with each scale rounded to the nearest bfloat16."""
        bits = self.s.view(np.uint32)
        rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000).view(np.float32)
        s = np.repeat(rounded.astype(np.float64), self.group, axis=1)
        z = np.repeat(self.z, self.group, axis=1)
        return (self.q - z) * s - self.dequantized()


def awq_tensors(prefix, w):
    qweight = awq_pack_columns(w.q.T)  # [in, out / 8]
    qzeros = awq_pack_columns(w.z.T)  # [in / group, out / 8]
    iw = awq_unpack_columns(qweight)
    iz = awq_unpack_columns(qzeros)
    check((iw == w.q.T).all() and (iz == w.z.T).all(), prefix + ": AWQ pack/unpack round trip")
    return {
        prefix + ".qweight": qweight,
        prefix + ".qzeros": qzeros,
        prefix + ".scales": np.ascontiguousarray(w.s16.T),
    }


def gptq_tensors(prefix, w, v1, g_idx=None):
    qweight = gptq_pack_rows(w.q.T).view(np.int32)  # [in / 8, out]
    zeros = pack_columns_sequential(w.z.T)  # [in / group, out / 8]
    if v1:
        # The "gptq" checkpoint format stores the packed zeros minus
        # 0x11111111, one 32-bit subtraction per word.
        zeros = (zeros.astype(np.uint64) - 0x11111111) & 0xFFFFFFFF
        back = (zeros + 0x11111111) & 0xFFFFFFFF
        check((unpack_columns_sequential(back.astype(np.uint32)) == w.z.T).all(),
              prefix + ": GPTQ zeros round trip")
    qzeros = zeros.astype(np.uint32).view(np.int32)
    if g_idx is None:
        g_idx = (np.arange(w.inp) // w.group).astype(np.int32)
    unpacked = ((qweight.view(np.uint32)[:, None, :] >> (np.arange(8, dtype=np.uint32) * 4)[None, :, None]) & 15)
    check((unpacked.reshape(w.inp, w.out) == w.q.T).all(), prefix + ": GPTQ qweight round trip")
    return {
        prefix + ".qweight": qweight,
        prefix + ".qzeros": qzeros,
        prefix + ".scales": np.ascontiguousarray(w.s16.T),
        prefix + ".g_idx": g_idx,
    }


def ct_tensors(prefix, w, symmetric, zero_points="packed"):
    signed = (w.q - 8).astype(np.int8)
    packed = ct_pack_to_int32(signed)
    check((ct_unpack_from_int32(packed, signed.shape) == signed).all(),
          prefix + ": compressed-tensors pack/unpack round trip")
    t = {
        prefix + ".weight_packed": packed,
        prefix + ".weight_scale": w.stored_scales,
        prefix + ".weight_shape": np.array([w.out, w.inp], dtype=np.int64),
    }
    if not symmetric:
        zp = (w.z - 8).astype(np.int8)
        if zero_points == "packed":
            pz = ct_pack_to_int32(zp, packed_dim=0)
            check((ct_unpack_from_int32(pz, zp.shape, packed_dim=0) == zp).all(),
                  prefix + ": zero point pack/unpack round trip")
            t[prefix + ".weight_zero_point"] = pz
        else:
            t[prefix + ".weight_zero_point"] = zp
    return t


def config_for(fmt, group, symmetric, extra=None):
    if fmt == "awq":
        q = {"quant_method": "awq", "bits": 4, "group_size": group, "version": "gemm",
             "zero_point": not symmetric}
    elif fmt in ("gptq", "gptq_v2"):
        q = {"quant_method": "gptq", "bits": 4, "group_size": group, "desc_act": False,
             "sym": symmetric, "checkpoint_format": fmt}
    else:
        weights = {"num_bits": 4, "type": "int", "symmetric": symmetric,
                   "strategy": "group" if group else "channel", "group_size": group or None,
                   "actorder": None, "dynamic": False}
        q = {"quant_method": "compressed-tensors", "format": "pack-quantized",
             "config_groups": {"group_0": {"targets": ["Linear"], "weights": weights,
                                           "input_activations": None}},
             "ignore": ["lm_head"], "quantization_status": "compressed"}
    q.update(extra or {})
    return {"architectures": ["LlamaForCausalLM"], "hidden_size": HIDDEN,
            "intermediate_size": INTER, "num_hidden_layers": LAYERS,
            "vocab_size": VOCAB, "torch_dtype": "float16", "quantization_config": q}


def make_checkpoint(fmt, group, symmetric, seed, tied=False, zero_points="packed",
                    exact_layers=(0,), quantized_head=False, f32_scales=False, tiny_scales=False):
    """Tensors, config and the weights (by output name) of one checkpoint."""
    rng = np.random.default_rng(seed)
    tensors, weights = {}, {}
    tensors["model.embed_tokens.weight"] = (rng.standard_normal((VOCAB, HIDDEN)) * 0.02).astype(np.float16)
    tensors["model.norm.weight"] = np.ones(HIDDEN, dtype=np.float16)
    for layer in range(LAYERS):
        p = "model.layers.%d" % layer
        tensors[p + ".input_layernorm.weight"] = (1 + rng.standard_normal(HIDDEN) * 0.01).astype(np.float16)
        tensors[p + ".post_attention_layernorm.weight"] = np.ones(HIDDEN, dtype=np.float16)
        for name, (out, inp) in PROJ.items():
            g = group or inp
            w = Weight(rng, out, inp, g, symmetric, exact=layer in exact_layers, f32=f32_scales,
                       tiny=tiny_scales and layer not in exact_layers)
            prefix = p + "." + name
            weights[prefix + ".weight"] = w
            if fmt == "awq":
                tensors.update(awq_tensors(prefix, w))
            elif fmt in ("gptq", "gptq_v2"):
                tensors.update(gptq_tensors(prefix, w, fmt == "gptq"))
            else:
                tensors.update(ct_tensors(prefix, w, symmetric, zero_points))
    if quantized_head:  # compressed-tensors with lm_head not in "ignore"
        w = Weight(rng, VOCAB, HIDDEN, group or HIDDEN, symmetric, exact=False, f32=f32_scales)
        weights["lm_head.weight"] = w
        tensors.update(ct_tensors("lm_head", w, symmetric, zero_points))
    elif not tied:
        tensors["lm_head.weight"] = (rng.standard_normal((VOCAB, HIDDEN)) * 0.02).astype(np.float16)
    config = config_for(fmt, group, symmetric)
    if quantized_head:
        config["quantization_config"]["ignore"] = []
    return tensors, config, weights


def write_checkpoint(folder, tensors, config, shards=1):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text(json.dumps(config, indent=2))
    (folder / "tokenizer.json").write_text('{"model": {}}')
    if shards == 1:
        save_file(tensors, str(folder / "model.safetensors"), metadata={"format": "pt"})
        return
    names = sorted(tensors)
    weight_map = {}
    for k in range(shards):
        shard = "model-%05d-of-%05d.safetensors" % (k + 1, shards)
        part = {n: tensors[n] for n in names[k::shards]}
        save_file(part, str(folder / shard), metadata={"format": "pt"})
        weight_map.update({n: shard for n in part})
    (folder / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {"total_size": 0}, "weight_map": weight_map}))


def as_hub_cache(folder, root):
    """The checkpoint laid out as the hub's cache: a snapshot of links to blobs."""
    blobs = root / "blobs"
    snap = root / "snapshots" / "0123456789abcdef"
    blobs.mkdir(parents=True)
    snap.mkdir(parents=True)
    (root / "refs").mkdir()
    (root / "refs" / "main").write_text("0123456789abcdef")
    for i, f in enumerate(sorted(folder.iterdir())):
        blob = blobs / ("blob%02d" % i)
        shutil.copy(f, blob)
        os.symlink(os.path.relpath(blob, snap), snap / f.name)
    return snap


# --- Reading the imported model -------------------------------------------------------


def read_container(path):
    data = Path(path).read_bytes()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, rec in header.items():
        if name == "__metadata__":
            continue
        a, b = rec["data_offsets"]
        raw = data[base + a: base + b]
        dt = {"I32": np.int32, "BF16": np.uint16, "F16": np.float16, "F32": np.float32,
              "I64": np.int64, "I8": np.int8}[rec["dtype"]]
        out[name] = (rec["dtype"], np.frombuffer(raw, dtype=dt).reshape(rec["shape"]))
    return out


def bf16_to_f32(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def bf16_round(f32):
    bits = f32.view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000).astype(np.uint32).view(np.float32)


def read_back(model, name):
    words = model[name][1]
    rows = words.shape[0]
    q = unpack_columns_sequential(words).astype(np.int64)  # [rows, cols]
    s = bf16_to_f32(model[name + "_scale"][1]).astype(np.float64)
    z = model[name + "_zero_point"][1].astype(np.int64)
    return (q - np.repeat(z, 32, axis=1)) * np.repeat(s, 32, axis=1)


def run(*args):
    return subprocess.run([GORVEL, *args], capture_output=True, text=True)


# --- The formats, end to end -------------------------------------------------------------

CASES = [
    # name, format, group, symmetric, options
    ("awq_g128", "awq", 128, False, {}),
    ("gptq_v1_g64_asym_sharded", "gptq", 64, False, {"shards": 3}),
    ("gptq_v1_g128_sym", "gptq", 128, True, {}),
    ("gptq_v2_g32_asym_hub", "gptq_v2", 32, False, {"hub": True}),
    ("ct_g128_asym_packed", "compressed", 128, False, {}),
    ("ct_g64_sym_tied", "compressed", 64, True, {"tied": True}),
    ("ct_channel_asym_unpacked", "compressed", 0, False, {"zero_points": "unpacked"}),
    ("ct_g32_f32_scales_quantized_head", "compressed", 32, False,
     {"f32_scales": True, "quantized_head": True}),
    # F32 scales a few steps of the smallest bfloat16 values: rounding them
    # moves values by more than half a step, and the codes are re-picked.
    ("ct_g64_f32_tiny_scales", "compressed", 64, False, {"f32_scales": True, "tiny_scales": True}),
    # Older GPTQ checkpoints: the record only in quantize_config.json, and
    # desc_act set although the group map is the plain one.
    ("gptq_v1_record_in_quantize_config", "gptq", 128, False,
     {"record_file": "quantize_config.json", "desc_act": True}),
]

EXPECTED_FORMAT = {"awq": "awq-gemm", "gptq": "gptq", "gptq_v2": "gptq_v2",
                   "compressed": "compressed-tensors-pack-quantized"}


def end_to_end(case):
    name, fmt, group, symmetric, opts = case
    tensors, config, weights = make_checkpoint(
        fmt, group, symmetric, seed=zlib.crc32(name.encode()),
        tied=opts.get("tied", False), zero_points=opts.get("zero_points", "packed"),
        quantized_head=opts.get("quantized_head", False),
        f32_scales=opts.get("f32_scales", False), tiny_scales=opts.get("tiny_scales", False))
    if opts.get("desc_act"):
        config["quantization_config"]["desc_act"] = True
    src = WORK / name / "checkpoint"
    record = config["quantization_config"]
    if opts.get("record_file"):
        del config["quantization_config"]
        record.pop("quant_method")  # AutoGPTQ's file names no method
    write_checkpoint(src, tensors, config, opts.get("shards", 1))
    if opts.get("record_file"):
        (src / opts["record_file"]).write_text(json.dumps(record))
    if opts.get("hub"):
        # The cache folder itself: the tool opens the snapshot refs/main names.
        as_hub_cache(src, WORK / name / "models--org--model")
        src = WORK / name / "models--org--model"
    out = WORK / name / "out"
    r = run("import", str(src), str(out), "--json")
    check(r.returncode == 0, name + ": import exit status %d: %s" % (r.returncode, r.stderr))
    if r.returncode != 0:
        return
    report = json.loads(r.stdout)
    check(report["format"] == EXPECTED_FORMAT[fmt], name + ": format " + report["format"])
    by_name = {w["name"]: w for w in report["weights"]}
    r = run("convert", str(out), "--quiet")
    check(r.returncode == 0, name + ": convert: " + r.stderr)
    r = run("verify", str(out), "--quiet")
    check(r.returncode == 0, name + ": verify: " + r.stdout + r.stderr)

    model = read_container(out / "model.safetensors")
    for wname, w in weights.items():
        ref = w.dequantized()
        got = read_back(model, wname)
        check(got.shape == ref.shape, name + ": " + wname + " shape")
        exact = w.exact_mask()
        check((got[exact] == ref[exact]).all(),
              name + ": " + wname + " differs where the scale is exact in bfloat16")
        diff = got - ref
        rel = np.sqrt((diff ** 2).sum() / (ref ** 2).sum())
        reported = by_name[wname]["relative_rms_error"]
        check(by_name[wname]["how"] == "imported", name + ": " + wname + " not imported")
        check(abs(rel - reported) <= 1e-9 + 1e-6 * rel,
              name + ": " + wname + " measured added error %g, reported %g" % (rel, reported))
        naive = w.naive_error()
        check((diff ** 2).sum() <= (naive ** 2).sum() * (1 + 1e-12),
              name + ": " + wname + " worse than keeping the codes with rounded scales")
        if exact.all():
            check(reported == 0, name + ": " + wname + " exact but reported %g" % reported)
        elif opts.get("tiny_scales"):
            check((diff ** 2).sum() < (naive ** 2).sum() * 0.99,
                  name + ": " + wname + " codes not re-picked for the rounded scales")
        else:
            check(0 < rel < 2.0 ** -8, name + ": " + wname + " added error %g" % rel)
    # lm_head: the checkpoint's float one (or the embeddings) quantized.
    if "lm_head.weight" not in weights:
        check(by_name["lm_head.weight"]["how"] == "quantized", name + ": lm_head not quantized")
    check(model["model.embed_tokens.weight"][0] == "BF16", name + ": embeddings not BF16")
    emb = bf16_to_f32(model["model.embed_tokens.weight"][1])
    check(np.array_equal(emb, bf16_round(tensors["model.embed_tokens.weight"].astype(np.float32))),
          name + ": embeddings not rounded to bfloat16")
    leftovers = [n for n in model if n.endswith((".qweight", ".qzeros", ".scales", ".g_idx",
                                                 ".weight_packed", ".weight_shape"))]
    check(not leftovers, name + ": quantization tensors copied: %s" % leftovers[:3])
    cfg = json.loads((out / "config.json").read_text())
    qc = cfg["quantization_config"]
    check(qc["quant_method"] == "gorvel" and qc["group_size"] == 32 and
          qc["imported_from"]["format"] == EXPECTED_FORMAT[fmt],
          name + ": config.json quantization record %s" % qc)
    check(cfg["hidden_size"] == HIDDEN, name + ": config.json lost its fields")
    check(qc["imported_from"]["quantization_config"] == record,
          name + ": the checkpoint's record not kept")
    check(not (out / "quantize_config.json").exists(), name + ": quantize_config.json copied")
    check((out / "tokenizer.json").read_text() == '{"model": {}}', name + ": tokenizer not copied")
    print("ok: %s (added relative RMS %.3g over %d weights)" %
          (name, report["imported"]["relative_rms_error"], report["imported"]["weights"]))


# --- Hostile checkpoints ---------------------------------------------------------------------

Q = "model.layers.0.self_attn.q_proj"


def mutate(fmt, group, symmetric, change, zero_points="packed"):
    def build():
        tensors, config, _ = make_checkpoint(fmt, group, symmetric, seed=11,
                                             zero_points=zero_points)
        change(tensors, config["quantization_config"])
        if config["quantization_config"].get("drop the record"):
            del config["quantization_config"]
        return tensors, config
    return build


def permuted_g_idx(t, q):
    g = t[Q + ".g_idx"].copy()
    rng = np.random.default_rng(3)
    t[Q + ".g_idx"] = rng.permutation(g)
    q["desc_act"] = True


def drop(name):
    return lambda t, q: t.pop(name)


def setitem(key, value):
    return lambda t, q: q.__setitem__(key, value)


def scale_inf(t, q):
    s = t[Q + ".scales"].copy()
    s[1, 5] = np.inf
    t[Q + ".scales"] = s


def zero_point_nine(t, q):
    z = t[Q + ".weight_zero_point"].copy()
    z[3, 0] = 9
    t[Q + ".weight_zero_point"] = z


def short_qweight(t, q):
    t[Q + ".qweight"] = t[Q + ".qweight"][:, :-1].copy()


def wrong_weight_shape(t, q):
    t[Q + ".weight_shape"] = np.array([HIDDEN, HIDDEN * 2], dtype=np.int64)


def scales_as_int(t, q):
    t[Q + ".scales"] = t[Q + ".scales"].view(np.int16)


def no_record(t, q):
    q["drop the record"] = True


HOSTILE = [
    # name, build, expected text in the message
    ("act_order", mutate("gptq", 128, True, permuted_g_idx), "act-order"),
    ("eight_bits", mutate("awq", 128, False, setitem("bits", 8)), "8-bit"),
    ("awq_gemv", mutate("awq", 128, False, setitem("version", "gemv")), "GEMM"),
    ("group_48", mutate("awq", 128, False, setitem("group_size", 48)), "multiples of 32"),
    ("group_not_dividing", mutate("gptq_v2", 128, False, setitem("group_size", 96)),
     "does not divide"),
    ("missing_qzeros", mutate("awq", 128, False, drop(Q + ".qzeros")),
     "Missing tensor " + Q + ".qzeros"),
    ("missing_projection", mutate("gptq", 128, True, lambda t, q: [
        t.pop(Q + s) for s in (".qweight", ".qzeros", ".scales", ".g_idx")]),
     "Missing tensor " + Q + ".qweight"),
    ("short_qweight", mutate("awq", 128, False, short_qweight), "shape"),
    ("scales_int", mutate("gptq_v2", 128, False, scales_as_int), "dtype I16"),
    ("infinite_scale", mutate("gptq", 128, False, scale_inf), "non-finite scale"),
    ("zero_point_out_of_range", mutate("compressed", 128, False, zero_point_nine, "unpacked"),
     "zero point 9"),
    ("weight_shape_mismatch", mutate("compressed", 128, True, wrong_weight_shape), "shape"),
    ("asym_without_zero_points",
     mutate("compressed", 128, False, drop(Q + ".weight_zero_point")),
     "Missing tensor " + Q + ".weight_zero_point"),
    ("other_method", mutate("awq", 128, False, setitem("quant_method", "bitsandbytes")),
     "'bitsandbytes'"),
    ("gptq_marlin", mutate("gptq", 128, True, setitem("checkpoint_format", "marlin")),
     "'marlin'"),
    ("float_checkpoint", mutate("awq", 128, False, no_record), "gorvel quantize"),
    ("sparse_24", mutate("compressed", 128, True,
                         setitem("sparsity_config", {"format": "sparse-24-bitmask"})),
     "'sparse-24-bitmask'"),
    ("ct_float_weights", mutate("compressed", 128, True,
                                lambda t, q: q.__setitem__("format", "float-quantized")),
     "'float-quantized'"),
]


def hostile(case):
    name, build, text = case
    tensors, config = build()
    src = WORK / "hostile" / name / "checkpoint"
    write_checkpoint(src, tensors, config)
    out = WORK / "hostile" / name / "out"
    r = run("import", str(src), str(out))
    check(r.returncode == 1, "%s: exit status %d (1 expected): %s" % (name, r.returncode, r.stderr))
    check(text in r.stderr, "%s: message %r lacks %r" % (name, r.stderr.strip(), text))
    check(not out.exists(), name + ": output folder left behind")
    print("ok: refused %s: %s" % (name, r.stderr.strip()[:160]))


# --- The tool's options -----------------------------------------------------------------------


def tool_options():
    """--dry-run writes nothing, an existing model needs --force, --sync writes
    the same bytes, --quiet prints nothing on standard error, and --json is
    one document on failure too."""
    tensors, config, _ = make_checkpoint("gptq", 64, False, seed=7)
    base = WORK / "options"
    src = base / "checkpoint"
    write_checkpoint(src, tensors, config)
    out = base / "out"
    r = run("import", str(src), str(out), "--dry-run", "--json")
    doc = json.loads(r.stdout) if r.returncode == 0 else {}
    check(r.returncode == 0 and doc.get("dry_run") is True and doc.get("bytes") == 0,
          "options: --dry-run --json: %d %s" % (r.returncode, r.stdout[:200]))
    check(not out.exists(), "options: --dry-run made OUT_DIR")
    r = run("import", str(src), str(out), "--quiet")
    check(r.returncode == 0 and r.stderr == "", "options: --quiet: %d %r" % (r.returncode, r.stderr))
    first = (out / "model.safetensors").read_bytes()
    r = run("import", str(src), str(out), "--json")
    doc = json.loads(r.stdout) if r.stdout.strip() else {}
    check(r.returncode == 1 and doc.get("ok") is False and "--force" in " ".join(doc.get("problems", [])),
          "options: an existing model replaced without --force: %d %s" % (r.returncode, r.stdout[:200]))
    check((out / "model.safetensors").read_bytes() == first, "options: refused import changed OUT_DIR")
    r = run("import", str(src), str(out), "--force", "--sync", "--quiet")
    check(r.returncode == 0, "options: --force --sync: %d %s" % (r.returncode, r.stderr))
    check((out / "model.safetensors").read_bytes() == first, "options: --sync wrote other bytes")
    print("ok: options")


def main():
    if WORK.exists():
        shutil.rmtree(WORK)
    WORK.mkdir(parents=True)
    for case in CASES:
        end_to_end(case)
    for case in HOSTILE:
        hostile(case)
    tool_options()
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("all passed")


main()
