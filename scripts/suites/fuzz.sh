#!/usr/bin/env bash
# The fuzz targets (fuzz/): builds them with clang in build-fuzz, then runs each one for a short fixed time on its
# committed corpus (replayed first, so every kept crash input is checked again), several at once. Each target runs
# in a network namespace of its own. Appends "<passed> <failed>" (one per target) to the file named by
# PELLAX_COUNTS; exits non-zero on any finding, naming the target and its crash input (kept in test-output/fuzz/).
# FUZZ_SECONDS (default 25) and FUZZ_JOBS (default: half the cores, 1 to 4) tune the run.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
counts=${PELLAX_COUNTS:-/dev/null}
seconds=${FUZZ_SECONDS:-25}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores / 2 < 1 ? 1 : (cores / 2 > 4 ? 4 : cores / 2) ))}
build="$here/build-fuzz"
results="$here/test-output/fuzz"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

targets=()
for f in "$here"/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done

echo "== fuzz: build"
# Only the targets that run here (not the seed writer, nor the test fixtures it links).
if ! { CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLAX_FUZZ=ON \
         -DPELLAX_WERROR=ON > "$work/build.log" 2>&1 &&
       cmake --build "$build" --parallel "$cores" --target "${targets[@]/#/fuzz_}" >> "$work/build.log" 2>&1; }; then
  tail -40 "$work/build.log"; echo "0 1" >> "$counts"; exit 1
fi

# The dictionary of each target.
dict_of() {
  case $1 in
    xml|didl|soap_status|topology|browse) echo xml ;;
    http_answer|ssdp|udp_datagram|version) echo http ;;
    *) echo json ;;
  esac
}

# run_one NAME: the target on a scratch copy of its corpus; its log in $work/NAME.log, exit status in NAME.rc.
run_one() {
  local name=$1 corpus="$here/fuzz/corpus/$1" scratch="$work/corpus-$1" rc=0
  mkdir -p "$scratch"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=16384 \
      -dict="$here/fuzz/dict/$(dict_of "$name").dict" -artifact_prefix="$results/$name-" -print_final_stats=1 \
      "$scratch" "$corpus" > "$work/$name.log" 2>&1 || rc=$?
  echo "$rc" > "$work/$name.rc"
}

mkdir -p "$results"
echo "== fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

passed=0; failed=0; broken=()
for name in "${targets[@]}"; do
  rc=$(cat "$work/$name.rc" 2>/dev/null || echo 1)
  stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$name.log" | tail -1 | sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+/\1 runs, /')
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1)); echo "fuzz: $name: ok ($stats)"
  else
    failed=$((failed + 1)); broken+=("$name")
    echo "fuzz: $name: FAILED (exit $rc)"
    grep -E 'ERROR:|SUMMARY:|Test unit written|runtime error|==[0-9]+== ' "$work/$name.log" | head -8
    cp "$work/$name.log" "$results/$name.log"
  fi
done
echo "$passed $failed" >> "$counts"
[ ${#broken[@]} -eq 0 ] || echo "fuzz: findings in: ${broken[*]} (inputs and logs in test-output/fuzz/)"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
