#!/usr/bin/env bash
# Runs the benchmarks of a release build and prints one table: every figure
# beside the baseline it is measured against, in the same run, with the
# target where there is one.
#
#   bench/run.sh BUILD_DIR [--quick] [--all] [--large]
#
# 1. Dequantization (bench_kernels): gorv_dequantize of a 4096 x 4096 matrix,
#    packed and unpacked, to float and to bfloat16, against memcpy of the same
#    number of output bytes, and of 8192 x 4096 (outputs past the last-level
#    cache) against the write floor, memset of the output; the same outputs
#    through dequantize_packed/dequantize_unpacked with 2 and 4 threads
#    against that one-thread memset, and with 4 threads against a memset of
#    the output by 4 threads, which carries the 8192 x 4096 targets (the
#    specified call stays on one thread; its rows are shown beside them).
#    The least time of 5 repetitions of each, the repetitions of all of them
#    interleaved in random order, so that a burst of other work on the
#    machine does not fall on one benchmark alone.
# 2. The quantizer's figures, when the build has them: bench_quantize is run
#    the same way (least of 5). Its quality line gives quantize_matrix's
#    relative RMS error against classic 4-bit rounding (half-precision step
#    and offset) and against min/max rounding in this layout; its ratio table
#    (a line that starts with "benchmark", then NAME MS MEMCPY_MS RATIO lines)
#    each speed against memcpy of the 64 MiB input; its "(vs the copy)" line
#    the library's quantize_model of a 234 MB BF16 checkpoint, at 1, 2, 4 and
#    every thread, against an in-kernel copy of that file. When the tool has
#    a quantize subcommand, `gorvel quantize --threads T` (T = 1, 2, 4, every
#    core) of a `synth --float --dtype BF16` checkpoint (12 layers, hidden
#    2048, intermediate 5632, vocabulary 32000: 1.3 GB) is timed against
#    cp -r of it, and the all-core figure carries the speed target;
#    otherwise quantize_model does.
# 3. A synthesized 4-bit model (9 layers, hidden 4096, intermediate 11008,
#    vocabulary 32000: 1.6 GB of source), files in the page cache, best of 3:
#    - `gorvel convert DIR` against cp of DIR/model.safetensors into DIR, and
#      the conversion's peak resident memory; with `--sync` against cp
#      followed by sync, when the tool's convert takes --sync (9 layers only);
#    - `gorvel verify DIR` against `cat DIR/model.gorv DIR/model.safetensors`
#      to /dev/null, on the converted model and on a copy whose model.gorv
#      has 8 MiB of lm_head's codes overwritten (verify then exits 1).
#    `gorvel convert` runs on every core (its default) and, as a second row,
#    with --threads 1; its peak resident memory on one thread is held to
#    16 MiB, on every core to 16 MiB and 3 MiB for each thread past the first.
#    `gorvel dequantize` of a converted 4-layer model of the same shapes to
#    BF16 (2.1 GB out), on every core (its default: each step written while
#    the next is made) and with --threads 1, against cp of its source.
# Bulk loads (bench_load): gorvel::container::read_many of every tensor of
#    a 1.1 GB converted model (6 layers of the same shapes) on 1 and 8
#    threads against a one-thread loop of pread() calls, with the file in the
#    page cache (warm) and with its pages dropped before each load (cold,
#    posix_fadvise DONTNEED); least of 5, interleaved.
#    `gorvel import` of 583 MB GPTQ and AWQ checkpoints (bench/import_checkpoint.py)
#    against cp -r of each, when the build's test environment has numpy.
# 4. The Python package (bench_python.py), when the python_package test has
#    installed it under BUILD_DIR/venv-python: reading every tensor of a 1 GB
#    checkpoint through gorvel.open against the reference package's
#    load_file and safe_open; Model.dequantize of a 4096 x 4096 packed weight
#    against the same C++ call (bench_dequantize_call).
#
# --quick   one repetition and short runs, for a smoke test
# --all     also every benchmark of every bench_* program, full output
# --large   the model figures at 32 layers as well (4.8 GB of source; needs
#           about 15 GB of free space and a few minutes)
#
# Environment: BENCH_DIR (default BUILD_DIR/bench-model) holds the models;
# BENCH_RUNS (default 3) is how many runs the model and quantize figures take
# the best of.
# On a 2-core machine the default run takes about 3 minutes.
set -euo pipefail

usage() {
  echo "usage: bench/run.sh BUILD_DIR [--quick] [--all] [--large]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
build=$1
shift
quick=0
all=0
large=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --all) all=1 ;;
    --large) large=1 ;;
    *) usage ;;
  esac
done

tool="$build/tools/gorvel"
dir=${BENCH_DIR:-$build/bench-model}
[ -x "$tool" ] || { echo "no tool at $tool: build the release preset first" >&2; exit 1; }

if [ $quick = 1 ]; then
  reps=1
  min_time=0.05
  runs=1
else
  reps=5
  min_time=0.3
  runs=${BENCH_RUNS:-3}
fi

# The table: figure | value | baseline | baseline value | ratio | target.
rows=()
row() { rows+=("$1|$2|$3|$4|$5|$6"); }

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
least() { sort -g | head -n 1; }

# The rows of a benchmark program's ratio table: NAME VALUE BASELINE RATIO,
# exactly four fields, the last three numbers; any other line is not one.
ratio_rows() {
  awk '/^benchmark /{t = 1; next}
    t && NF == 4 && $2 ~ /^[0-9.]+$/ && $3 ~ /^[0-9.]+$/ && $4 ~ /^[0-9.]+$/ {print $1, $2, $3, $4}'
}

# --- 1. Dequantization --------------------------------------------------------

kernels="$build/bench/bench_kernels"
dequant_target() {
  case $1 in
    'floor/dequantize_packed<bfloat16_t>/8192x4096/threads:4/vs_memset/threads:4') echo "<= 1.30" ;;
    'floor/dequantize_packed<float>/8192x4096/threads:4/vs_memset/threads:4') echo "<= 1.10" ;;
    floor/*) echo "-" ;;
    'gorv_dequantize_packed<float>/'*) echo "<= 0.50" ;;
    'gorv_dequantize_packed<bfloat16_t>/'*) echo "<= 0.90" ;;
    gorv_dequantize_unpacked*) echo "<= 1.00" ;;
    *) echo "-" ;;
  esac
}
if [ -x "$kernels" ]; then
  echo "== dequantization (bench_kernels, least of $reps)" >&2
  out=$("$kernels" --benchmark_color=false --benchmark_min_time=$min_time \
    --benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true \
    --benchmark_filter='^memcpy/(33554432|67108864)/|^memset/(67108864|134217728)/|^gorv_dequantize_.*/4096x4096/|^floor/.*/8192x4096/|^kernel/dequant_packed_.*/4096x4096/avx(2|512)/' \
    2>&1)
  while read -r name ms base ratio; do
    baseline="memcpy of the output"
    case $name in
      floor/*/vs_memset/threads:*) baseline="memset of the output, ${name##*:} threads" ;;
      floor/*) baseline="memset of the output (write floor, one thread)" ;;
    esac
    row "$name" "$ms ms" "$baseline" "$base ms" "$ratio" "$(dequant_target "$name")"
  done < <(printf '%s\n' "$out" | ratio_rows)
fi

# --- 2. The quantizer -----------------------------------------------------------

quantize_bench="$build/bench/bench_quantize"
model_row_name=""
if [ -x "$quantize_bench" ]; then
  echo "== quantizer (bench_quantize, least of $reps)" >&2
  out=$("$quantize_bench" --benchmark_color=false --benchmark_min_time=$min_time \
    --benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true 2>&1) || echo "bench_quantize failed" >&2
  # Quality: "relative RMS error: quantize_matrix A, classic B, minmax C".
  read -r ours classic minmax < <(printf '%s\n' "$out" |
    sed -n 's/^relative RMS error: quantize_matrix \([0-9.]*\), classic \([0-9.]*\), minmax \([0-9.]*\)$/\1 \2 \3/p') || true
  if [ -n "${ours:-}" ]; then
    row "quantizer relative RMS error, 4096 x 4096" "$ours" "classic 4-bit, half-precision step" \
      "$classic" "$(printf '%.3f' "$(calc "$ours / $classic")")" "<= 1.00"
    row "quantizer relative RMS error, 4096 x 4096" "$ours" "min/max rounding, this layout" \
      "$minmax" "$(printf '%.3f' "$(calc "$ours / $minmax")")" "<= 0.97"
  fi
  # Speed: each benchmark against memcpy of its 64 MiB of input.
  while read -r name ms base ratio; do
    row "$name" "$ms ms" "memcpy of the input" "$base ms" "$ratio" "-"
  done < <(printf '%s\n' "$out" | ratio_rows)
  # The library's model quantizer against an in-kernel copy of the checkpoint,
  # at 1, 2, 4 and every thread: "quantize_model/NAME/threads:T MS COPY_MS
  # RATIO (vs the copy)". They carry the target when the tool has no quantize
  # subcommand to time instead.
  while read -r model_name model_ms copy_ms model_ratio; do
    [ -n "$model_name" ] || continue
    row "$model_name (library)" "$model_ms ms" "copy_file_range of the checkpoint" "$copy_ms ms" \
      "$model_ratio" "quantize_target"
  done < <(printf '%s\n' "$out" | awk '/\(vs the copy\)$/ {print $1, $2, $3, $4}')
fi

# --- Bulk loads -----------------------------------------------------------------

load_bench="$build/bench/bench_load"
if [ -x "$load_bench" ]; then
  echo "== bulk loads (bench_load, least of $reps)" >&2
  out=$("$load_bench" --benchmark_color=false --benchmark_repetitions=$reps \
    --benchmark_enable_random_interleaving=true 2>&1) || echo "bench_load failed" >&2
  while read -r name ms base ratio; do
    target="-"
    case $name in
      load/read_many/8_threads/warm) target="<= 0.40" ;;
      load/read_many/8_threads/cold) target="<= 1.00" ;;
    esac
    row "$name (1.1 GB model.gorv)" "$ms ms" "one-thread pread loop" "$base ms" "$ratio" "$target"
  done < <(printf '%s\n' "$out" | ratio_rows)
fi

# --- 3. Models ------------------------------------------------------------------

hidden=4096
intermediate=11008
vocab=32000
kv=4096

model_figures() {
  local layers=$1
  local d="$dir/$layers"
  echo "== $layers-layer model: synthesizing" >&2
  rm -rf "$d"
  "$tool" synth "$d" --layers "$layers" --hidden $hidden --intermediate $intermediate \
    --vocab $vocab --kv-dim $kv >/dev/null
  local src="$d/model.safetensors"
  local size
  size=$(stat -c %s "$src")
  cat "$src" >/dev/null

  local sync_too=0
  if [ "$layers" = 9 ] && grep -q -- '--sync' <<<"$("$tool" convert --help 2>&1)"; then
    sync_too=1
  fi

  echo "== $layers-layer model: convert against cp, best of $runs" >&2
  local cp_times=() conv_times=() conv1_times=() cps_times=() convs_times=() rss=0 rss1=0 t0 t1 i
  # The conversion on every core (the tool's default) and, when it takes
  # --threads, on one thread as well.
  local threads_too=0
  if grep -q -- '--threads' <<<"$("$tool" convert --help 2>&1)"; then threads_too=1; fi
  for i in $(seq $runs); do
    rm -f "$d/copy.safetensors" "$d/model.gorv"
    sync
    t0=$(now); cp "$src" "$d/copy.safetensors"; t1=$(now)
    cp_times+=("$(calc "$t1 - $t0")")
    rm -f "$d/copy.safetensors"
    sync
    if [ $sync_too = 1 ]; then
      t0=$(now); cp "$src" "$d/copy.safetensors"; sync; t1=$(now)
      cps_times+=("$(calc "$t1 - $t0")")
      rm -f "$d/copy.safetensors"
      sync
      t0=$(now); "$tool" convert "$d" --sync >/dev/null 2>&1; t1=$(now)
      convs_times+=("$(calc "$t1 - $t0")")
      rm -f "$d/model.gorv"
      sync
    fi
    if [ -x /usr/bin/time ]; then
      t0=$(now)
      /usr/bin/time -f '%M' -o "$d/rss.txt" "$tool" convert "$d" >/dev/null 2>&1
      t1=$(now)
      rss=$(cat "$d/rss.txt")
    else
      t0=$(now); "$tool" convert "$d" >/dev/null 2>&1; t1=$(now)
    fi
    conv_times+=("$(calc "$t1 - $t0")")
    if [ $threads_too = 1 ]; then
      rm -f "$d/model.gorv"
      sync
      if [ -x /usr/bin/time ]; then
        t0=$(now)
        /usr/bin/time -f '%M' -o "$d/rss.txt" "$tool" convert "$d" --threads 1 >/dev/null 2>&1
        t1=$(now)
        rss1=$(cat "$d/rss.txt")
      else
        t0=$(now); "$tool" convert "$d" --threads 1 >/dev/null 2>&1; t1=$(now)
      fi
      conv1_times+=("$(calc "$t1 - $t0")")
    fi
  done
  local cp_best conv_best
  cp_best=$(printf '%s\n' "${cp_times[@]}" | least)
  conv_best=$(printf '%s\n' "${conv_times[@]}" | least)
  local out_size
  out_size=$(stat -c %s "$d/model.gorv")
  row "convert, $layers layers ($((size / 1000000)) MB in, $((out_size / 1000000)) MB out)" \
    "$(printf '%.3f s' "$conv_best")" "cp of model.safetensors" "$(printf '%.3f s' "$cp_best")" \
    "$(printf '%.2f' "$(calc "$conv_best / $cp_best")")" "<= 0.80"
  if [ $threads_too = 1 ]; then
    local conv1_best
    conv1_best=$(printf '%s\n' "${conv1_times[@]}" | least)
    row "convert --threads 1, $layers layers" "$(printf '%.3f s' "$conv1_best")" \
      "cp of model.safetensors" "$(printf '%.3f s' "$cp_best")" \
      "$(printf '%.2f' "$(calc "$conv1_best / $cp_best")")" "-"
  fi
  if [ $sync_too = 1 ]; then
    local cps_best convs_best
    cps_best=$(printf '%s\n' "${cps_times[@]}" | least)
    convs_best=$(printf '%s\n' "${convs_times[@]}" | least)
    row "convert --sync, $layers layers" "$(printf '%.3f s' "$convs_best")" "cp, then sync" \
      "$(printf '%.3f s' "$cps_best")" "$(printf '%.2f' "$(calc "$convs_best / $cps_best")")" "-"
  fi
  # One thread within 16 MiB; each further thread (at most 3 in all) adds
  # the buffers of the step it reads, packs and writes, about 3 MiB.
  if [ "$rss1" -gt 0 ]; then
    row "convert --threads 1 peak resident memory, $layers layers" "$((rss1 / 1024)) MiB" \
      "16 MiB" "16 MiB" "$(printf '%.2f' "$(calc "$rss1 / 16384")")" "< 1.00"
  fi
  if [ "$rss" -gt 0 ]; then
    local workers=$(($(nproc) < 3 ? $(nproc) - 1 : 2))
    row "convert peak resident memory, $layers layers" "$((rss / 1024)) MiB" \
      "16 MiB + $workers x 3 MiB" "$((16 + 3 * workers)) MiB" \
      "$(printf '%.2f' "$(calc "$rss / 1024 / (16 + 3 * $workers)")")" "< 1.00"
  fi

  echo "== $layers-layer model: verify against cat, best of $runs" >&2
  local cat_times=() ver_times=() bad_times=() status=0
  cat "$d/model.gorv" "$src" >/dev/null
  for i in $(seq $runs); do
    t0=$(now); cat "$d/model.gorv" "$src" >/dev/null; t1=$(now)
    cat_times+=("$(calc "$t1 - $t0")")
    t0=$(now); "$tool" verify "$d" >/dev/null 2>&1 || status=$?; t1=$(now)
    ver_times+=("$(calc "$t1 - $t0")")
  done
  [ $status = 0 ] || echo "verify of the converted $layers-layer model failed (exit $status)" >&2
  # 8 MiB of lm_head's codes (the first tensor of the data region) overwritten.
  local header_length
  header_length=$(od -An -t u8 -N 8 "$d/model.gorv" | tr -d ' ')
  head -c $((8 << 20)) /dev/zero | tr '\0' '\132' |
    dd of="$d/model.gorv" bs=1M seek=$((8 + header_length + (1 << 20))) oflag=seek_bytes \
      conv=notrunc status=none
  for i in $(seq $runs); do
    status=0
    t0=$(now); "$tool" verify "$d" >/dev/null 2>&1 || status=$?; t1=$(now)
    bad_times+=("$(calc "$t1 - $t0")")
  done
  [ $status = 1 ] || echo "verify of the corrupted $layers-layer model exited $status, not 1" >&2
  local cat_best ver_best bad_best
  cat_best=$(printf '%s\n' "${cat_times[@]}" | least)
  ver_best=$(printf '%s\n' "${ver_times[@]}" | least)
  bad_best=$(printf '%s\n' "${bad_times[@]}" | least)
  row "verify, $layers layers, files match" "$(printf '%.3f s' "$ver_best")" \
    "cat model.gorv model.safetensors" "$(printf '%.3f s' "$cat_best")" \
    "$(printf '%.2f' "$(calc "$ver_best / $cat_best")")" "<= 1.20"
  row "verify, $layers layers, 8 MiB of codes differ" "$(printf '%.3f s' "$bad_best")" \
    "cat model.gorv model.safetensors" "$(printf '%.3f s' "$cat_best")" \
    "$(printf '%.2f' "$(calc "$bad_best / $cat_best")")" "<= 1.20"
  rm -rf "$d"
}

# The quantizer on a synthesized 1.3 GB BF16 checkpoint (12 layers, hidden
# 2048, intermediate 5632, vocabulary 32000), against cp -r of it: `gorvel
# quantize --threads T` for T = 1, 2, 4 and every core, each the best of
# $runs, the runs of all of them interleaved with cp's.
quantize_figures() {
  local f="$dir/float" q="$dir/quantized"
  rm -rf "$f" "$q"
  local shape=(--layers 12 --hidden 2048 --intermediate 5632 --vocab 32000)
  [ $quick = 1 ] && shape=(--layers 2 --hidden 2048 --intermediate 5632 --vocab 32000)
  if ! "$tool" synth "$f" --float --dtype BF16 "${shape[@]}" --quiet >/dev/null 2>&1; then
    echo "gorvel synth --float did not run; no quantizer speed figure" >&2
    rm -rf "$f"
    return
  fi
  local size cores
  size=$(du -sb "$f" | cut -f1)
  cores=$(nproc)
  find "$f" -type f -exec cat {} + >/dev/null
  echo "== quantize against cp -r, best of $runs" >&2
  local counts=(1 2 4 "$cores") cp_times=() t0 t1 i k status=0 qrss=0
  declare -A q_times=()
  for i in $(seq $runs); do
    rm -rf "$f.copy"
    sync
    t0=$(now); cp -r "$f" "$f.copy"; t1=$(now)
    cp_times+=("$(calc "$t1 - $t0")")
    rm -rf "$f.copy"
    for k in "${counts[@]}"; do
      rm -rf "$q"
      sync
      t0=$(now)
      if [ -x /usr/bin/time ] && [ "$k" = "$cores" ]; then
        /usr/bin/time -f '%M' -o "$dir/qrss.txt" "$tool" quantize "$f" "$q" --threads "$k" \
          --quiet >/dev/null 2>&1 || status=$?
        qrss=$(tail -n 1 "$dir/qrss.txt" 2>/dev/null || echo 0)
        rm -f "$dir/qrss.txt"
      else
        "$tool" quantize "$f" "$q" --threads "$k" --quiet >/dev/null 2>&1 || status=$?
      fi
      t1=$(now)
      q_times[$k]+="$(calc "$t1 - $t0") "
    done
  done
  if [ $status != 0 ]; then
    echo "gorvel quantize exited $status; no quantizer speed figure" >&2
    rm -rf "$f" "$q" "$f.copy"
    return
  fi
  tool_quantized=1
  local cp_best q_best target
  cp_best=$(printf '%s\n' "${cp_times[@]}" | least)
  for k in "${counts[@]}"; do
    q_best=$(printf '%s\n' ${q_times[$k]} | least)
    target="-"
    [ "$k" = "$cores" ] && target="<= 1.50"
    row "quantize --threads $k ($((size / 1000000)) MB of BF16 weights)" \
      "$(printf '%.3f s' "$q_best")" "cp -r of the checkpoint" "$(printf '%.3f s' "$cp_best")" \
      "$(printf '%.2f' "$(calc "$q_best / $cp_best")")" "$target"
  done
  if [ "${qrss:-0}" -gt 0 ] 2>/dev/null; then
    row "quantize peak resident memory, $cores threads" "$((qrss / 1024)) MiB" \
      "threads x a row block" "$((cores * 9)) MiB" \
      "$(printf '%.2f' "$(calc "$qrss / 1024 / ($cores * 9)")")" "-"
  fi
  rm -rf "$f" "$q"
}

# `gorvel import` of synthesized published 4-bit checkpoints (GPTQ and AWQ,
# 12 layers, hidden 2048, intermediate 5632, vocabulary 32000, groups of 128,
# an F16 lm_head that the import quantizes: 583 MB), written by
# bench/import_checkpoint.py with the build's test environment (numpy and the
# container format's reference package), against cp -r of it, best of $runs.
import_figures() {
  local py="$build/venv/bin/python" fmt
  if ! "$py" -c 'import numpy, safetensors' >/dev/null 2>&1; then
    echo "== import: skipped (ctest -R import_checkpoint_formats makes $build/venv)" >&2
    return
  fi
  local shape=(--layers 12)
  [ $quick = 1 ] && shape=(--layers 2)
  for fmt in gptq awq; do
    local c="$dir/import-$fmt" o="$dir/imported"
    rm -rf "$c" "$o"
    "$py" "$(dirname "$0")/import_checkpoint.py" "$c" --format $fmt "${shape[@]}"
    local size
    size=$(du -sb "$c" | cut -f1)
    find "$c" -type f -exec cat {} + >/dev/null
    echo "== import ($fmt) against cp -r, best of $runs" >&2
    local cp_times=() imp_times=() t0 t1 i status=0
    for i in $(seq $runs); do
      rm -rf "$c.copy" "$o"
      sync
      t0=$(now); cp -r "$c" "$c.copy"; t1=$(now)
      cp_times+=("$(calc "$t1 - $t0")")
      rm -rf "$c.copy"
      sync
      t0=$(now); "$tool" import "$c" "$o" --quiet >/dev/null 2>&1 || status=$?; t1=$(now)
      imp_times+=("$(calc "$t1 - $t0")")
    done
    rm -rf "$c" "$o"
    if [ $status != 0 ]; then
      echo "gorvel import exited $status; no import figure" >&2
      continue
    fi
    local cp_best imp_best
    cp_best=$(printf '%s\n' "${cp_times[@]}" | least)
    imp_best=$(printf '%s\n' "${imp_times[@]}" | least)
    row "import, $fmt ($((size / 1000000)) MB, F16 lm_head quantized)" \
      "$(printf '%.3f s' "$imp_best")" "cp -r of the checkpoint" "$(printf '%.3f s' "$cp_best")" \
      "$(printf '%.2f' "$(calc "$imp_best / $cp_best")")" "-"
  done
}

dequantize_figures() {
  local d="$dir/dequantize"
  echo "== 4-layer model: dequantize against cp, best of $runs" >&2
  rm -rf "$d"
  "$tool" synth "$d" --layers 4 --hidden $hidden --intermediate $intermediate --vocab $vocab \
    --kv-dim $kv >/dev/null
  echo "{\"hidden_size\": $hidden, \"num_attention_heads\": 32, \"num_key_value_heads\": $((kv / 128))}" \
    >"$d/config.json"
  "$tool" convert "$d" --quiet >/dev/null
  local cp_times=() all_times=() one_times=() t0 t1 i
  cat "$d/model.safetensors" "$d/model.gorv" >/dev/null
  for i in $(seq $runs); do
    rm -rf "$d.out"; sync
    t0=$(now); cp "$d/model.safetensors" "$d.copy"; t1=$(now)
    cp_times+=("$(calc "$t1 - $t0")")
    rm -f "$d.copy"; sync
    t0=$(now); "$tool" dequantize "$d" "$d.out" --quiet >/dev/null; t1=$(now)
    all_times+=("$(calc "$t1 - $t0")")
    rm -rf "$d.out"; sync
    t0=$(now); "$tool" dequantize "$d" "$d.out" --quiet --threads 1 >/dev/null; t1=$(now)
    one_times+=("$(calc "$t1 - $t0")")
  done
  local cp_best all_best one_best out_size
  cp_best=$(printf '%s\n' "${cp_times[@]}" | least)
  all_best=$(printf '%s\n' "${all_times[@]}" | least)
  one_best=$(printf '%s\n' "${one_times[@]}" | least)
  out_size=$(stat -c %s "$d.out/model.safetensors")
  row "dequantize to BF16, 4 layers ($((out_size / 1000000)) MB out)" \
    "$(printf '%.3f s' "$all_best")" "cp of model.safetensors" "$(printf '%.3f s' "$cp_best")" \
    "$(printf '%.2f' "$(calc "$all_best / $cp_best")")" "-"
  row "dequantize --threads 1, 4 layers" "$(printf '%.3f s' "$one_best")" \
    "cp of model.safetensors" "$(printf '%.3f s' "$cp_best")" \
    "$(printf '%.2f' "$(calc "$one_best / $cp_best")")" "-"
  rm -rf "$d" "$d.out"
}

mkdir -p "$dir"
model_figures 9
if "$tool" dequantize --help 2>&1 | grep -q -- '--threads'; then dequantize_figures; fi
[ $large = 1 ] && model_figures 32
tool_quantized=0
if "$tool" quantize --help >/dev/null 2>&1; then quantize_figures; fi
if "$tool" import --help >/dev/null 2>&1; then import_figures; fi
rmdir "$dir" 2>/dev/null || true

# --- 4. The Python package -------------------------------------------------------

# Its figures need the package installed in the virtual environment that the
# python_package test makes (ctest -R python_package).
venv="$build/venv-python"
call="$build/bench/bench_dequantize_call"
if [ -x "$venv/bin/python" ] && [ -x "$call" ] &&
  "$venv/bin/python" -c 'import gorvel, safetensors' >/dev/null 2>&1; then
  echo "== Python package (bench/bench_python.py, least of $reps)" >&2
  quick_flag=()
  [ $quick = 1 ] && quick_flag=(--quick)
  while IFS='|' read -r figure ms baseline bms target; do
    row "$figure" "$ms ms" "$baseline" "$bms ms" "$(printf '%.2f' "$(calc "$ms / $bms")")" "$target"
  done < <("$venv/bin/python" "$(dirname "$0")/bench_python.py" "$dir/python" "$tool" "$call" \
    "${quick_flag[@]}")
  rm -rf "$dir/python"
else
  echo "== Python package: skipped (ctest -R python_package installs it into $venv)" >&2
fi

# The quantizer's speed target goes to `gorvel quantize` when it was timed,
# else to the library's quantize_model figure.
quantize_target="<= 1.50"
[ $tool_quantized = 1 ] && quantize_target="- (see gorvel quantize)"
for i in "${!rows[@]}"; do rows[$i]=${rows[$i]/%|quantize_target/|$quantize_target}; done

if [ $all = 1 ]; then
  for b in "$build"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b"), every benchmark"
    "$b" --benchmark_color=false --benchmark_min_time=$min_time
  done
fi

# --- The table ------------------------------------------------------------------

echo
printf '%-58s %12s  %-34s %12s %7s  %s\n' "figure" "value" "baseline" "baseline" "ratio" "target"
for r in "${rows[@]}"; do
  IFS='|' read -r figure value baseline bvalue ratio target <<<"$r"
  printf '%-58s %12s  %-34s %12s %7s  %s\n' "$figure" "$value" "$baseline" "$bvalue" "$ratio" \
    "$target"
done
