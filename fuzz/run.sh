#!/usr/bin/env bash
# Builds the fuzz targets (clang-16, coverage, ASan+UBSan) in build/fuzz and
# runs each for FUZZ_TIME seconds on a scratch copy of its seed corpus. Prints
# one summary line per target; fails when any target crashed, leaked, hung,
# ran out of memory or had a sanitizer report (its log is printed then).
#   FUZZ_TIME     seconds per target (default 60)
#   FUZZ_TARGETS  targets to run, space-separated (default: all)
#   FUZZ_DIR      build tree (default build/fuzz)
#   JOBS          build jobs (default: number of cores)
#   FUZZ_ARGS     further libFuzzer options, e.g. "-max_len=512"
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_TIME=${FUZZ_TIME:-60}
FUZZ_DIR=${FUZZ_DIR:-build/fuzz}
JOBS=${JOBS:-$(nproc)}
read -r -a targets <<<"${FUZZ_TARGETS:-answer_frame cloud_message user_env common_env config_json}"

# Dictionaries shared by targets of the same syntax.
dictionary() {
  case "$1" in
    user_env | common_env) echo env ;;
    *) echo "$1" ;;
  esac
}

build_log="$FUZZ_DIR/build.log"
mkdir -p "$FUZZ_DIR"
if ! { CC=clang-16 CXX=clang++-16 cmake -S . -B "$FUZZ_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DE_TARVO_TEST_HOOKS=ON -DE_TARVO_BUILD_FUZZ=ON &&
  cmake --build "$FUZZ_DIR" -j "$JOBS" --target fuzz_targets; } >"$build_log" 2>&1; then
  tail -n 60 "$build_log"
  echo "fuzz: build failed (full log: $build_log)" >&2
  exit 1
fi

fuzz_dir=$(cd "$FUZZ_DIR" && pwd)
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=()
for target in "${targets[@]}"; do
  binary="$fuzz_dir/fuzz/fuzz_$target"
  seeds="$PWD/fuzz/corpus/$target"
  dict="$PWD/fuzz/dict/$(dictionary "$target").dict"
  work="$fuzz_dir/runs/$target"
  if [ ! -x "$binary" ] || [ ! -d "$seeds" ]; then
    echo "fuzz $target: no such target" >&2
    failed+=("$target")
    continue
  fi
  # A fresh copy every run: the repository's seeds are never written to.
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp "$seeds"/* "$work/corpus/"
  log="$work/fuzz.log"
  args=(-max_total_time="$FUZZ_TIME" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$work/")
  [ -f "$dict" ] && args+=(-dict="$dict")
  read -r -a extra <<<"${FUZZ_ARGS:-}"
  args+=("${extra[@]}")
  status=0
  started=$SECONDS
  (cd "$work" && "$binary" "${args[@]}" corpus) >"$log" 2>&1 || status=$?

  # The final status line, else the last one before the run stopped.
  finished=$(grep -cE '^#[0-9]+[[:space:]]+DONE' "$log" || true)
  done_line=$(grep -E '^#[0-9]+[[:space:]].* cov: ' "$log" | tail -n 1 || true)
  stat() { sed -n "s/^stat::$1:[[:space:]]*//p" "$log" | tail -n 1; }
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$done_line")
  reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property failed' \
    "$log" || true)
  printf 'fuzz %-14s %s s, %s runs, %s exec/s, cov: %s ft: %s, corpus %s, peak rss %s MB\n' \
    "$target" "$((SECONDS - started))" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$(stat peak_rss_mb)"
  if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$finished" -eq 0 ]; then
    echo "fuzz $target: FAILED (exit status $status); log $log, inputs:" >&2
    ls "$work" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|  $work/|" >&2 || true
    # The report and what follows it, else the end of the log.
    first=$(grep -nE 'ERROR: |runtime error:|property failed|==[0-9]+==' "$log" | head -n 1 | cut -d: -f1)
    if [ -n "$first" ]; then
      tail -n "+$first" "$log" | head -n 150 >&2
    else
      tail -n 80 "$log" >&2
    fi
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no crash, leak, hang or sanitizer report"
