#!/usr/bin/env python3
"""The quantizer judged by a model's outputs, on real trained weights.

Runs SmolLM2-135M (a GGUF file, read and dequantized with the gguf package)
forward in numpy over an evaluation text to get each position's final hidden
state, then compares the next-token distributions of the float output
projection (the tied embedding matrix, stored at 8 bits and so near float)
with those of its 4-bit quantizations:

  classic     classic 4-bit rounding: groups of 32, a half-precision step
              (max - min) / 15 and offset min, codes round((w - min) / step);
  min/max, this layout
              the same rounding with this layout's bfloat16 step and integer
              zero point, each weight's nearest read-back value;
  NAME        gorvel's quantize_matrix through QUANTIZER (bench/quality/
              quantize_file.cpp), one row per line: NAME=PATH [+importance]
              runs PATH, with the importance of each column (the mean square
              of the final hidden state over the calibration text) when
              marked so, with the final norm's squared gains as the
              importance (quantize_model's default for lm_head) when marked
              +norm, or with error feedback through the second moment of
              the final hidden state when marked +feedback.

For each: the weights' relative RMS error, the mean KL divergence of the
float model's next-token distribution from the quantized one's, the share of
positions whose most likely token is the same, and the quantizer's time.

  quality.py --model FILE.gguf --eval TEXT --calibration TEXT
             --quantizer NAME=PATH[+importance|+norm|+feedback] ... [--tokens N]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from gguf import GGUFReader
from gguf.quants import dequantize


# --- Tokenizer: the model's byte-level BPE ------------------------------------

def byte_alphabet():
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = keep[:]
    n = 0
    for b in range(256):
        if b not in keep:
            keep.append(b)
            chars.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(keep, chars)}


PRETOKEN = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d| ?[^\s\w]+|\s+(?!\S)|\s+""")


class tokenizer:
    def __init__(self, reader):
        f = reader.fields
        tokens = [bytes(f["tokenizer.ggml.tokens"].parts[i]).decode() for i in f["tokenizer.ggml.tokens"].data]
        merges = [bytes(f["tokenizer.ggml.merges"].parts[i]).decode() for i in f["tokenizer.ggml.merges"].data]
        self.ids = {t: i for i, t in enumerate(tokens)}
        self.rank = {tuple(m.split(" ")): r for r, m in enumerate(merges)}
        self.bytes = byte_alphabet()
        self.cache = {}

    def word(self, w):
        if w in self.cache:
            return self.cache[w]
        parts = [self.bytes[b] for b in w.encode()]
        while len(parts) > 1:
            pairs = [(self.rank.get((a, b), 1 << 30), i) for i, (a, b) in enumerate(zip(parts, parts[1:]))]
            r, i = min(pairs)
            if r == 1 << 30:
                break
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        out = [self.ids[p] for p in parts if p in self.ids]
        self.cache[w] = out
        return out

    def encode(self, text):
        out = []
        for w in PRETOKEN.findall(text):
            out += self.word(w)
        return out


# --- The model ------------------------------------------------------------------

class model:
    def __init__(self, reader):
        self.t = {}
        for t in reader.tensors:
            self.t[t.name] = np.ascontiguousarray(dequantize(t.data, t.tensor_type), dtype=np.float32)
        f = reader.fields
        val = lambda k: f[k].parts[f[k].data[0]][0]
        self.layers = int(val("llama.block_count"))
        self.heads = int(val("llama.attention.head_count"))
        self.kv_heads = int(val("llama.attention.head_count_kv"))
        self.theta = float(val("llama.rope.freq_base"))
        self.eps = float(val("llama.attention.layer_norm_rms_epsilon"))
        self.embed = self.t["token_embd.weight"]

    def norm(self, x, w):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + self.eps) * w

    def rope(self, x, pos):
        # Adjacent pairs (the file's q and k rows are laid out for them).
        d = x.shape[-1]
        freq = self.theta ** (-np.arange(0, d, 2, dtype=np.float64) / d)
        ang = pos[:, None] * freq[None, :]
        cos = np.cos(ang).astype(np.float32)[:, None, :]
        sin = np.sin(ang).astype(np.float32)[:, None, :]
        a, b = x[..., 0::2], x[..., 1::2]
        out = np.empty_like(x)
        out[..., 0::2] = a * cos - b * sin
        out[..., 1::2] = a * sin + b * cos
        return out

    def hidden(self, tokens):
        """The final normed hidden state at each position of one sequence."""
        t = self.t
        n = len(tokens)
        x = self.embed[tokens].copy()
        pos = np.arange(n, dtype=np.float64)
        mask = np.triu(np.full((n, n), -np.inf, dtype=np.float32), 1)
        for l in range(self.layers):
            p = f"blk.{l}."
            h = self.norm(x, t[p + "attn_norm.weight"])
            q = (h @ t[p + "attn_q.weight"].T).reshape(n, self.heads, -1)
            k = (h @ t[p + "attn_k.weight"].T).reshape(n, self.kv_heads, -1)
            v = (h @ t[p + "attn_v.weight"].T).reshape(n, self.kv_heads, -1)
            q, k = self.rope(q, pos), self.rope(k, pos)
            group = self.heads // self.kv_heads
            k = np.repeat(k, group, axis=1)
            v = np.repeat(v, group, axis=1)
            s = np.einsum("qhd,khd->hqk", q, k) / np.sqrt(q.shape[-1]) + mask
            s = np.exp(s - s.max(axis=-1, keepdims=True))
            s /= s.sum(axis=-1, keepdims=True)
            o = np.einsum("hqk,khd->qhd", s, v).reshape(n, -1)
            x = x + o @ t[p + "attn_output.weight"].T
            h = self.norm(x, t[p + "ffn_norm.weight"])
            g = h @ t[p + "ffn_gate.weight"].T
            u = h @ t[p + "ffn_up.weight"].T
            x = x + ((g / (1 + np.exp(-g))) * u) @ t[p + "ffn_down.weight"].T
        return self.norm(x, t["output_norm.weight"])

    def hidden_states(self, tokens, length):
        seqs = [tokens[i:i + length] for i in range(0, len(tokens) - 1, length)]
        return np.concatenate([self.hidden(s) for s in seqs if len(s) > 1]), \
            np.concatenate([np.array(s[1:] + [-1]) for s in seqs if len(s) > 1])


# --- Quantizers -------------------------------------------------------------------

def classic(w):
    g = w.reshape(-1, 32)
    lo, hi = g.min(axis=1, keepdims=True), g.max(axis=1, keepdims=True)
    d = ((hi - lo) / 15).astype(np.float16).astype(np.float32)
    m = lo.astype(np.float16).astype(np.float32)
    inv = np.where(d > 0, 1 / np.where(d > 0, d, 1), 0)
    q = np.clip(np.round((g - m) * inv), 0, 15)
    return (m + q * d).reshape(w.shape).astype(np.float32)


def bf16(x):
    """float32 values rounded to bfloat16 (nearest, ties to even), as float32."""
    u = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) << 16
    return u.astype(np.uint32).view(np.float32)


def minmax_layout(w):
    """Min/max rounding in this layout: step bf16((max - min) / 15), integer
    zero point round(-min / step), each weight's nearest read-back value."""
    g = w.reshape(-1, 32)
    lo, hi = g.min(axis=1, keepdims=True), g.max(axis=1, keepdims=True)
    s = bf16((hi - lo) / 15)
    s = np.where(s > 0, s, 1)
    z = np.round(-lo / s)
    grid = bf16(s * (np.arange(16, dtype=np.float32)[None, :] - z))  # groups x 16
    back = np.empty_like(g)
    for i in range(0, len(g), 65536):
        d = np.abs(g[i:i + 65536, :, None] - grid[i:i + 65536, None, :])
        back[i:i + 65536] = np.take_along_axis(grid[i:i + 65536], d.argmin(axis=2), axis=1)
    return back.reshape(w.shape)


def external(path, w, importance, folder):
    src, dst, imp = (os.path.join(folder, n) for n in ("w.f32", "back.f32", "imp.f32"))
    w.astype("<f4").tofile(src)
    cmd = [path, src, str(w.shape[0]), str(w.shape[1]), dst]
    if importance is not None:
        importance.astype("<f4").tofile(imp)
        if importance.ndim == 2:
            cmd.append("--second-moment")
        cmd.append(imp)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    seconds = float(out.split()[1])
    return np.fromfile(dst, dtype="<f4").reshape(w.shape), seconds


# --- Measures ---------------------------------------------------------------------

def log_softmax(z):
    z = z - z.max(axis=-1, keepdims=True)
    return z - np.log(np.exp(z).sum(axis=-1, keepdims=True))


def compare(h, w, back, block=256):
    kl, agree = 0.0, 0
    for i in range(0, len(h), block):
        lp = log_softmax(h[i:i + block] @ w.T)
        lq = log_softmax(h[i:i + block] @ back.T)
        kl += float((np.exp(lp) * (lp - lq)).sum())
        agree += int((lp.argmax(axis=1) == lq.argmax(axis=1)).sum())
    return kl / len(h), agree / len(h)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--eval", required=True, nargs="+")
    ap.add_argument("--calibration", required=True, nargs="+")
    ap.add_argument("--quantizer", action="append", default=[])
    ap.add_argument("--tokens", type=int, default=1024)
    ap.add_argument("--length", type=int, default=128)
    ap.add_argument("--cache", help="keep the hidden states in this .npz file between runs")
    args = ap.parse_args()

    t0 = time.time()
    reader = GGUFReader(args.model)
    m = model(reader)
    w = m.embed
    if args.cache and os.path.exists(args.cache):
        saved = np.load(args.cache)
        h_eval, next_eval, h_calib = saved["h_eval"], saved["next_eval"], saved["h_calib"]
    else:
        tok = tokenizer(reader)
        read = lambda files: "\n\n".join(open(f, encoding="utf-8", errors="replace").read() for f in files)
        eval_tokens = tok.encode(read(args.eval))[:args.tokens]
        calib_tokens = tok.encode(read(args.calibration))[:args.tokens]
        h_eval, next_eval = m.hidden_states(eval_tokens, args.length)
        h_calib, _ = m.hidden_states(calib_tokens, args.length)
        if args.cache:
            np.savez(args.cache, h_eval=h_eval, next_eval=next_eval, h_calib=h_calib)
    importance = np.mean(h_calib.astype(np.float64) ** 2, axis=0).astype(np.float32)
    h64 = h_calib.astype(np.float64)
    second_moment = (h64.T @ h64 / len(h64)).astype(np.float32)
    second_moment = (second_moment + second_moment.T) * np.float32(0.5)
    norm_gain2 = m.t["output_norm.weight"].astype(np.float32) ** 2
    logits = h_eval @ w.T
    known = next_eval >= 0
    sanity = float((logits.argmax(axis=1)[known] == next_eval[known]).mean())
    print(f"model: {m.layers} layers, output projection {w.shape[0]} x {w.shape[1]}; "
          f"{len(h_eval)} evaluation positions, {len(h_calib)} calibration positions; "
          f"float model's next-token accuracy on the text {sanity:.3f} ({time.time() - t0:.0f} s)")

    rms = lambda back: float(np.sqrt(np.mean((back - w).astype(np.float64) ** 2) / np.mean(w.astype(np.float64) ** 2)))
    rows = []
    t = time.time()
    back = classic(w)
    base_kl, base_top = compare(h_eval, w, back)
    base_rms = rms(back)
    rows.append(("classic", base_rms, base_kl, base_top, time.time() - t))
    t = time.time()
    back = minmax_layout(w)
    kl, top = compare(h_eval, w, back)
    rows.append(("min/max, this layout", rms(back), kl, top, time.time() - t))
    with tempfile.TemporaryDirectory() as folder:
        for entry in args.quantizer:
            name, path = entry.split("=", 1)
            imp = None
            if path.endswith("+importance"):
                path, imp = path[:-len("+importance")], importance
            elif path.endswith("+feedback"):
                path, imp = path[:-len("+feedback")], second_moment
            elif path.endswith("+norm"):
                path, imp = path[:-len("+norm")], norm_gain2
            back, seconds = external(path, w, imp, folder)
            kl, top = compare(h_eval, w, back)
            rows.append((name, rms(back), kl, top, seconds))

    print(f"{'quantizer':<28} {'rel RMS':>8} {'x classic':>9} {'mean KL':>9} {'x classic':>9} "
          f"{'top-1':>7} {'seconds':>8}")
    for name, r, kl, top, sec in rows:
        print(f"{name:<28} {r:8.5f} {r / base_rms:9.3f} {kl:9.5f} {kl / base_kl:9.3f} {top:7.4f} {sec:8.4f}")


if __name__ == "__main__":
    sys.exit(main())
