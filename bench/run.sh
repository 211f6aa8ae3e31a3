#!/usr/bin/env bash
# Runs the benchmarks of a release build and prints each result beside its
# baseline from the same run.
#
#   bench/run.sh BUILD_DIR [--quick]
#
# 1. Google Benchmark programs (bench_*): kernels and loads against memcpy and
#    read() of the same bytes.
# 2. Conversion of a synthesized model of about 1.6 GB against cp of its
#    model.safetensors on the same file system, files in the page cache, and
#    the conversion's peak resident memory against the bytes of its largest
#    packed tensor (three source tensors plus the packed output).
#
# Environment: BENCH_DIR (default BUILD_DIR/bench-model) holds the model;
# LAYERS (default 9) sets its size.
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR [--quick]}
quick=${2:-}
tool="$build/tools/gorvel"
dir=${BENCH_DIR:-$build/bench-model}
layers=${LAYERS:-9}
hidden=4096
intermediate=11008
vocab=32000
kv=4096

echo "== micro-benchmarks"
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "-- $(basename "$b")"
  if [ "$quick" = "--quick" ]; then
    "$b" --benchmark_min_time=0.05 --benchmark_color=false
  else
    "$b" --benchmark_min_time=0.5 --benchmark_color=false
  fi
done

echo "== conversion against cp ($layers layers, hidden $hidden, intermediate $intermediate, vocabulary $vocab)"
rm -rf "$dir"
"$tool" synth "$dir" --layers "$layers" --hidden "$hidden" --intermediate "$intermediate" \
  --vocab "$vocab" --kv-dim "$kv" >/dev/null
src="$dir/model.safetensors"
size=$(stat -c %s "$src")
cat "$src" >/dev/null

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
best() { sort -g | head -n 1; }

runs=3
cp_times=()
conv_times=()
rss=0
for i in $(seq $runs); do
  rm -f "$dir/copy.safetensors" "$dir/model.gorv"
  sync
  t0=$(now); cp "$src" "$dir/copy.safetensors"; t1=$(now)
  cp_times+=("$(calc "$t1 - $t0")")
  rm -f "$dir/copy.safetensors"
  sync
  if [ -x /usr/bin/time ]; then
    t0=$(now)
    /usr/bin/time -f '%M' -o "$dir/rss.txt" "$tool" convert "$dir" >/dev/null 2>&1
    t1=$(now)
    rss=$(cat "$dir/rss.txt")
  else
    t0=$(now); "$tool" convert "$dir" >/dev/null 2>&1; t1=$(now)
  fi
  conv_times+=("$(calc "$t1 - $t0")")
done
cp_best=$(printf '%s\n' "${cp_times[@]}" | best)
conv_best=$(printf '%s\n' "${conv_times[@]}" | best)
out_size=$(stat -c %s "$dir/model.gorv")

# The largest packed tensor is lm_head: its codes, scales and zero points,
# and its packed form.
padded=$(( (vocab + 31) / 32 * 32 ))
largest=$(( vocab * hidden / 2 + vocab * hidden / 32 * 6 + padded * hidden * 5 / 8 ))

printf 'source %d bytes, output %d bytes\n' "$size" "$out_size"
printf 'cp       best of %d: %.3f s (%.0f MB/s)\n' $runs "$cp_best" "$(calc "$size / $cp_best / 1000000")"
printf 'convert  best of %d: %.3f s (%.0f MB/s)\n' $runs "$conv_best" "$(calc "$size / $conv_best / 1000000")"
printf 'convert / cp: %.2fx\n' "$(calc "$conv_best / $cp_best")"
if [ "$rss" -gt 0 ]; then
  printf 'peak resident memory %d KiB; largest packed tensor with its sources %d KiB; ratio %.2f\n' \
    "$rss" $(( largest / 1024 )) "$(calc "$rss * 1024 / $largest")"
fi
rm -rf "$dir"
