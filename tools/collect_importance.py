#!/usr/bin/env python3
"""Computes the importance file that `gorvel quantize SRC OUT --importance FILE` takes.

  collect_importance.py MODEL_DIR TEXT_FILE OUT.safetensors [--tokens N] [--length L]
                        [--second-moment]

Runs the llama-family checkpoint in MODEL_DIR (what `gorvel quantize` reads) over
TEXT_FILE with transformers and torch, and records for every linear layer that
quantize quantizes (the seven projections of each layer, and lm_head) the mean
of the square of its input over every token position: one float32 value per
column, stored under the weight's name ("model.layers.0.self_attn.q_proj.weight",
..., "lm_head.weight"; with tied embeddings lm_head's input is recorded as
"lm_head.weight" too). With --second-moment it records instead the inputs' whole
second moment, E[x x^T], a float32 [cols, cols] matrix per weight, which
`gorvel quantize --method error-feedback` takes. The file layout is described
in doc/format.md.

Needs torch, transformers and safetensors (pip install torch transformers
safetensors); the library and the tool never do. The text is cut into windows of
L tokens (default 512), up to N tokens in all (default 16384).
"""

import argparse
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model_dir")
    ap.add_argument("text_file")
    ap.add_argument("out")
    ap.add_argument("--tokens", type=int, default=16384)
    ap.add_argument("--length", type=int, default=512)
    ap.add_argument("--second-moment", action="store_true",
                    help="record E[x x^T] per weight (for --method error-feedback)")
    args = ap.parse_args()
    try:
        import torch
        from safetensors.torch import save_file
        from transformers import AutoModelForCausalLM, AutoTokenizer
    except ImportError as e:
        sys.exit(f"collect_importance.py needs torch, transformers and safetensors: {e}")

    tokenizer = AutoTokenizer.from_pretrained(args.model_dir)
    model = AutoModelForCausalLM.from_pretrained(args.model_dir, torch_dtype=torch.float32)
    model.eval()
    with open(args.text_file, encoding="utf-8", errors="replace") as f:
        ids = tokenizer(f.read(), return_tensors="pt").input_ids[0][: args.tokens]
    if len(ids) < 2:
        sys.exit(f"{args.text_file}: too little text ({len(ids)} tokens)")

    projections = ("q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj")
    sums, counts, hooks = {}, {}, []

    def record(name):
        def hook(module, inputs):
            x = inputs[0].detach().to(torch.float64).reshape(-1, inputs[0].shape[-1])
            part = x.T @ x if args.second_moment else (x * x).sum(dim=0)
            sums[name] = sums.get(name, 0) + part
            counts[name] = counts.get(name, 0) + x.shape[0]
        return hook

    for name, module in model.named_modules():
        if isinstance(module, torch.nn.Linear) and (name.split(".")[-1] in projections or name == "lm_head"):
            hooks.append(module.register_forward_pre_hook(record(name + ".weight")))
    with torch.no_grad():
        for start in range(0, len(ids), args.length):
            window = ids[start:start + args.length]
            if len(window) > 1:
                model(window.unsqueeze(0))
    for h in hooks:
        h.remove()

    out = {}
    for name in sorted(sums):
        m = sums[name] / counts[name]
        if args.second_moment:
            m = (m + m.T) / 2  # exactly symmetric
        out[name] = m.to(torch.float32).contiguous()
    save_file(out, args.out)
    print(f"collect_importance.py: wrote {len(out)} vectors from {len(ids)} tokens to {args.out}")


if __name__ == "__main__":
    main()
