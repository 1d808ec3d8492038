#!/usr/bin/env bash
# The long fuzzing campaign: every target for SECONDS (default 1800), JOBS at a time (default 5, the most the
# shared machine allows), each growing a corpus of its own under build-fuzz/campaign/, then merged into a
# minimal set (build-fuzz/campaign/min/<target>). Writes build-fuzz/campaign/summary.txt: per target the
# executions, coverage and features at the end, corpus size before and after the merge, and findings.
# Usage: bash fuzz/campaign.sh [SECONDS [JOBS [TARGET...]]] after the fuzz build (scripts/suites/fuzz.sh builds it).
# The programs run from a copy in build-fuzz/campaign/bin.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-1800}
jobs=${2:-5}
shift 2 2>/dev/null || shift $#
build="$here/build-fuzz"
out="$build/campaign"
mkdir -p "$out/corpus" "$out/min" "$out/logs" "$out/artifacts" "$out/bin"

dict_of() {
  case $1 in
    xml|didl|soap_status|topology|browse) echo xml ;;
    http_answer|ssdp|udp_datagram|version) echo http ;;
    *) echo json ;;
  esac
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

run_one() {
  local name=$1 exe="$out/bin/fuzz_$1"
  mkdir -p "$out/corpus/$name"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
      -dict="$here/fuzz/dict/$(dict_of "$name").dict" -artifact_prefix="$out/artifacts/$name-" \
      -print_final_stats=1 "$out/corpus/$name" "$here/fuzz/corpus/$name" > "$out/logs/$name.log" 2>&1
  echo "exit $?" >> "$out/logs/$name.log"
  rm -rf "$out/min/$name"; mkdir -p "$out/min/$name"
  "$exe" -merge=1 -timeout=20 -rss_limit_mb=2048 -max_len=16384 "$out/min/$name" "$here/fuzz/corpus/$name" \
    "$out/corpus/$name" > "$out/logs/$name.merge.log" 2>&1
  local done_line execs files bytes mfiles mbytes found
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/logs/$name.log" | tail -1)
  execs=$(grep -E '^stat::number_of_executed_units' "$out/logs/$name.log" | awk '{print $2}')
  files=$(find "$out/corpus/$name" -type f | wc -l); bytes=$(du -sb "$out/corpus/$name" | cut -f1)
  mfiles=$(find "$out/min/$name" -type f | wc -l); mbytes=$(du -sb "$out/min/$name" | cut -f1)
  found=$(find "$out/artifacts" -name "$name-*" -type f | wc -l)
  printf '%s execs=%s %s grown=%s/%sB merged=%s/%sB findings=%s %s\n' "$name" "${execs:-?}" \
    "$(sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/' <<<"$done_line")" "$files" "$bytes" "$mfiles" "$mbytes" "$found" \
    "$(tail -1 "$out/logs/$name.log")" >> "$out/summary.txt"
}

# The programs run from a copy, so that a rebuild meanwhile does not touch them.
for name in "${targets[@]}"; do cp "$build/fuzz/fuzz_$name" "$out/bin/" || exit 1; done
echo "campaign: ${#targets[@]} targets, ${seconds}s each, $jobs at a time; output in $out" | tee "$out/summary.txt"
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait
echo "campaign: finished $(date -u +%FT%TZ)" >> "$out/summary.txt"
