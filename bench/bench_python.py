"""The Python package's figures, each beside its baseline in the same run:

1. Reading every tensor of a 1 GB checkpoint (F32 and F16 matrices, as the
   reference package's numpy API writes it) into numpy arrays through
   gorvel.open, against safetensors.numpy.load_file and
   safe_open(framework="numpy") of the same file, page cache warm.
2. Model.dequantize of a 4096 x 4096 packed weight (float32 and bfloat16),
   into a new array each time and into an array of an earlier call (out=),
   against the C++ library's own call on the same weight, timed by
   bench_dequantize_call (the packed bytes read, then
   gorvel::dequantize_packed, into buffers it keeps from run to run: the
   out= figure is the same work; a new array adds fresh memory's cost).

    python bench_python.py WORK_DIR TOOL BENCH_DEQUANTIZE_CALL [--quick]

Prints one line per figure, FIGURE|MS|BASELINE|BASELINE_MS|TARGET, for
bench/run.sh's table: each time the least of the repetitions, the
repetitions of a figure and its baselines interleaved.
"""

import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from safetensors import safe_open
from safetensors.numpy import load_file, save_file

import gorvel


def least_of(reps, *functions):
    """The least time of each function, in ms, the runs interleaved."""
    best = [float("inf")] * len(functions)
    for _ in range(reps):
        for k, f in enumerate(functions):
            t0 = time.perf_counter()
            f()
            best[k] = min(best[k], (time.perf_counter() - t0) * 1000)
    return best


def checkpoint(path, total_bytes):
    """A float checkpoint of about `total_bytes` written by the reference
    package's numpy API: 4096-column F32 and F16 matrices (its numpy API
    has no bfloat16)."""
    if path.exists() and path.stat().st_size >= total_bytes:
        return
    rng = np.random.default_rng(1)
    tensors, size, k = {}, 0, 0
    while size < total_bytes:
        t = np.float32 if k % 2 == 0 else np.float16
        name = f"model.layers.{k}.weight"
        tensors[name] = rng.standard_normal((2048 if t is np.float16 else 1024, 4096),
                                            np.float32).astype(t)
        size += tensors[name].nbytes
        k += 1
    save_file(tensors, str(path), metadata={"format": "np"})


def read_gorvel(path):
    with gorvel.open(path) as f:
        for name in f.keys():
            f.tensor(name)


def read_safe_open(path):
    with safe_open(str(path), framework="numpy") as f:
        for name in f.keys():
            f.get_tensor(name)


def main():
    work, tool, call = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    quick = "--quick" in sys.argv[4:]
    reps = 1 if quick else 5
    work.mkdir(parents=True, exist_ok=True)
    rows = []

    # 1. Reading a checkpoint.
    path = work / "checkpoint.safetensors"
    checkpoint(path, (64 if quick else 1024) << 20)
    mb = path.stat().st_size / 1e6
    read_gorvel(path)  # the page cache warm
    ours, load, safe = least_of(reps, lambda: read_gorvel(path), lambda: load_file(str(path)),
                                lambda: read_safe_open(path))
    rows.append((f"gorvel.open, every tensor of {mb:.0f} MB", ours, "load_file", load, "<= 1.00"))
    rows.append((f"gorvel.open, every tensor of {mb:.0f} MB", ours, "safe_open(numpy)", safe,
                 "<= 1.00"))

    # 2. Dequantizing a 4096 x 4096 packed weight.
    model = work / "model"
    name = "model.layers.0.self_attn.q_proj.weight"
    if not (model / "model.gorv").exists():
        subprocess.run([tool, "synth", str(model), "--quiet", "--layers", "1", "--hidden", "4096",
                        "--intermediate", "256", "--vocab", "256", "--kv-dim", "256"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([tool, "convert", str(model), "--quiet"], check=True,
                       stdout=subprocess.DEVNULL)
    m = gorvel.Model(model)
    for dtype, type_name in (("float32", "float"), ("bfloat16", "bfloat16")):
        out = subprocess.run([call, str(model / "model.gorv"), name, type_name,
                              str(10 if quick else 50)], check=True, capture_output=True,
                             text=True).stdout
        cpp = float(out.split()[0])
        out = m.dequantize(name, dtype)
        fresh, reused = least_of(10 if quick else 50, lambda: m.dequantize(name, dtype),
                                 lambda: m.dequantize(name, dtype, out=out))
        rows.append((f"Model.dequantize {dtype}, packed 4096 x 4096, new array", fresh,
                     "the same C++ call", cpp, "<= 1.20"))
        rows.append((f"Model.dequantize {dtype}, packed 4096 x 4096, out= reused", reused,
                     "the same C++ call", cpp, "<= 1.20"))

    # One line per figure: FIGURE|MS|BASELINE|BASELINE_MS|TARGET.
    for figure, ms, baseline, base_ms, target in rows:
        print(f"{figure}|{ms:.3f}|{baseline}|{base_ms:.3f}|{target}")

if __name__ == "__main__":
    main()
