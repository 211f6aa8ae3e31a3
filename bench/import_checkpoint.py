"""Writes a synthetic 4-bit checkpoint in a published layout for timing
`gorvel import`: random codes, zero points and F16 scales (few of them
bfloat16 values, so the scale search runs for nearly every group), F16
embeddings, norms and an unquantized F16 lm_head, as such checkpoints keep it.

  import_checkpoint.py DIR [--format gptq|awq] [--layers L] [--hidden H]
                           [--intermediate I] [--vocab V] [--group G]

Needs numpy and the container format's reference package (safetensors).
"""

import argparse
import json
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--format", choices=("gptq", "awq"), default="gptq")
    ap.add_argument("--layers", type=int, default=12)
    ap.add_argument("--hidden", type=int, default=2048)
    ap.add_argument("--intermediate", type=int, default=5632)
    ap.add_argument("--vocab", type=int, default=32000)
    ap.add_argument("--group", type=int, default=128)
    a = ap.parse_args()
    out = Path(a.dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(1)
    h, inter, g = a.hidden, a.intermediate, a.group

    def words(shape):
        return rng.integers(0, 1 << 32, size=shape, dtype=np.uint32).view(np.int32)

    def f16(shape, scale):
        return (rng.standard_normal(shape, dtype=np.float32) * scale).astype(np.float16)

    projections = {"self_attn.q_proj": (h, h), "self_attn.k_proj": (h, h),
                   "self_attn.v_proj": (h, h), "self_attn.o_proj": (h, h),
                   "mlp.gate_proj": (inter, h), "mlp.up_proj": (inter, h),
                   "mlp.down_proj": (h, inter)}
    weight_map = {}
    shards = a.layers + 1
    for layer in range(a.layers):
        t = {}
        p = "model.layers.%d." % layer
        t[p + "input_layernorm.weight"] = np.ones(h, dtype=np.float16)
        t[p + "post_attention_layernorm.weight"] = np.ones(h, dtype=np.float16)
        for name, (o, i) in projections.items():
            q = p + name
            if a.format == "gptq":
                t[q + ".qweight"] = words((i // 8, o))
                t[q + ".g_idx"] = (np.arange(i) // g).astype(np.int32)
            else:
                t[q + ".qweight"] = words((i, o // 8))
            t[q + ".qzeros"] = words((i // g, o // 8))
            t[q + ".scales"] = (rng.uniform(0.001, 0.004, size=(i // g, o))).astype(np.float16)
        shard = "model-%05d-of-%05d.safetensors" % (layer + 1, shards)
        save_file(t, str(out / shard), metadata={"format": "pt"})
        weight_map.update({n: shard for n in t})
    t = {"model.embed_tokens.weight": f16((a.vocab, h), 0.02),
         "model.norm.weight": np.ones(h, dtype=np.float16),
         "lm_head.weight": f16((a.vocab, h), 0.02)}
    shard = "model-%05d-of-%05d.safetensors" % (shards, shards)
    save_file(t, str(out / shard), metadata={"format": "pt"})
    weight_map.update({n: shard for n in t})
    (out / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {}, "weight_map": weight_map}))
    if a.format == "gptq":
        record = {"quant_method": "gptq", "bits": 4, "group_size": g, "sym": False,
                  "desc_act": False, "checkpoint_format": "gptq"}
    else:
        record = {"quant_method": "awq", "bits": 4, "group_size": g, "version": "gemm",
                  "zero_point": True}
    (out / "config.json").write_text(json.dumps({
        "architectures": ["LlamaForCausalLM"], "hidden_size": h, "intermediate_size": inter,
        "num_hidden_layers": a.layers, "vocab_size": a.vocab, "torch_dtype": "float16",
        "quantization_config": record}, indent=2))


main()
