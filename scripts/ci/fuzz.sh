#!/usr/bin/env bash
# Every libFuzzer target (fuzz/targets/) for a bounded time under ASan and UBSan, starting from
# its committed seed corpus and its kept regression inputs. A finding fails the stage; its input
# is copied to fuzz/regression/TARGET/ so that it can be committed and the normal tests replay it.
# VORLU_FUZZ_SECONDS: time per target (default 45). VORLU_FUZZ_TARGETS: which targets.
# VORLU_FUZZ_JOBS: targets run at once (default: the number of cores).
source "$(dirname "$0")/lib.sh"
seconds=${VORLU_FUZZ_SECONDS:-45}
parallel=${VORLU_FUZZ_JOBS:-$jobs}
out=build/fuzz
echo "--- fuzz: configure and build with clang (libFuzzer, ASan, UBSan)"
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLU_BUILD_FUZZ=ON -DVORLU_BUILD_TESTS=OFF -DVORLU_BUILD_TOOLS=OFF -DVORLU_BUILD_BENCH=OFF -DVORLU_WERROR=ON >/dev/null
cmake --build "$out" -j "$jobs" --target fuzz_targets
all=$(cd "$out/fuzz" && ls fuzz_* | grep -v '^fuzz_make_seeds$' | sed 's/^fuzz_//')
targets=${VORLU_FUZZ_TARGETS:-$all}

work=$out/run
rm -rf "$work"
mkdir -p "$work"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus"
  local started=$SECONDS rc=0
  "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" "fuzz/corpus/$t" "fuzz/regression/$t" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
  echo $((SECONDS - started)) >"$dir/secs"
}

echo "--- fuzz: ${seconds} s per target, $parallel at once: $(echo $targets | wc -w) targets"
running=0
for t in $targets; do
  mkdir -p "fuzz/regression/$t"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n; running=$((running - 1)); fi
done
wait

failed=0
printf '%-18s %10s %8s %6s %6s %6s  %s\n' target runs exec/s cov corpus secs result
for t in $targets; do
  dir=$work/$t
  rc=$(cat "$dir/rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1 || true)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1 || true)
  cov=$({ grep -o 'cov: [0-9]*' "$dir/log" || true; } | tail -1 | cut -d' ' -f2)
  corpus=$(ls "$dir/corpus" | wc -l)
  result=ok
  if [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
    result="FINDING (exit $rc)"
    for a in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [ -e "$a" ] || continue
      keep="fuzz/regression/$t/$(basename "$a")"
      cp "$a" "$keep"
      result="$result, kept $keep"
    done
  fi
  printf '%-18s %10s %8s %6s %6s %6s  %s\n' "$t" "${runs:-0}" "${speed:-0}" "${cov:-0}" \
    "$corpus" "$(cat "$dir/secs")" "$result"
done
for t in $targets; do
  if [ "$(cat "$work/$t/rc")" -ne 0 ]; then
    echo "--- fuzz: $t report:"
    { grep -E 'ERROR|runtime error|invariant|SUMMARY|^    #[0-9] ' "$work/$t/log" || true; } | head -25
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "=== fuzz: FAILED: $failed target(s) found a fault, in $(elapsed) s"
  exit 1
fi
echo "=== fuzz: $(echo $targets | wc -w) targets, no finding, in $(elapsed) s"
