#!/usr/bin/env bash
# Installs, builds and runs every test suite: the C++ tests (plain build with warnings as errors, then again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the zone tests under ThreadSanitizer), then scripts/suites/*.sh:
# the fuzz targets, the Debian package (installed and purged on this machine), the page, and the real window.
# The sanitizer trees build only the programs of the tests they run. Ends with one line "N passed, N failed, N skipped"
# over all suites (skipped: tests that ran and declared themselves skipped); exits non-zero when anything failed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install.sh || exit 1

jobs=$(nproc)
passed=0; failed=0; skipped=0; broken=()
out=$(mktemp -d)
# web/.skip-build left behind would make later page builds (and scripts/package.sh) use a stale page.
trap 'rm -rf "$out"; rm -f web/.skip-build' EXIT
trap 'exit 130' INT; trap 'exit 143' TERM; trap 'exit 129' HUP

# ctest_suite NAME BUILD-DIR [ctest args...]: runs ctest and adds its counts. A selection without tests fails. ctest
# counts a skipped test (GTEST_SKIP) among the passed ones and lists it under "did not run" as "(Skipped)".
ctest_suite() {
  local name=$1 dir=$2; shift 2
  echo "== $name"
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600 -j "$jobs" "$@") 2>&1 | tee "$out/$name.log" | grep -E '^(The following|[[:space:]]+[0-9]+ - |[0-9]+% tests|Total Test time|No tests were found)|\*\*\*(Failed|Exception|Timeout)'
  local line; line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out/$name.log" | tail -1)
  if [ -z "$line" ]; then broken+=("$name"); failed=$((failed + 1)); return; fi
  local f t s; f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  s=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$out/$name.log")
  passed=$((passed + t - f - s)); failed=$((failed + f)); skipped=$((skipped + s))
  [ "$f" -eq 0 ] && return
  broken+=("$name")
  # What failed, so a run whose log is gone still says why.
  grep -E -A10 ': Failure$|ERROR: (Address|Thread|Undefined)Sanitizer|runtime error:' "$out/$name.log" | head -200
}

# build NAME DIR [cmake options...] [--tests selection...]: scripts/build.sh; a failed build counts as one failure.
build() {
  local name=$1 dir=$2; shift 2
  echo "== build $name"
  if ! bash scripts/build.sh "$dir" "$@" > "$out/build-$name.log" 2>&1; then
    tail -60 "$out/build-$name.log"; broken+=("build-$name"); failed=$((failed + 1)); return 1
  fi
}

if build plain build -DPELLAX_WERROR=ON; then
  ctest_suite cpp build
fi
# The page is already built; the sanitizer builds need only the C++ libraries and their tests.
touch web/.skip-build 2>/dev/null
asan=(-LE 'long|nosan')
if build asan build-asan -DPELLAX_WERROR=ON -DPELLAX_SANITIZE=ON -DPELLAX_DESKTOP=OFF -DPELLAX_BENCH=OFF \
     --tests "${asan[@]}"; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest_suite cpp-asan build-asan "${asan[@]}"
fi
tsan=(-L tsan -LE 'long|nosan')
if build tsan build-tsan -DPELLAX_WERROR=ON -DPELLAX_TSAN=ON -DPELLAX_DESKTOP=OFF -DPELLAX_BENCH=OFF \
     --tests "${tsan[@]}"; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_suite cpp-tsan build-tsan "${tsan[@]}"
fi
rm -f web/.skip-build

# Further suites (the page's unit and browser tests, whole-program runs): each scripts/suites/*.sh appends lines
# "passed failed [skipped]" to the file named by PELLAX_COUNTS and exits non-zero on failure.
for s in scripts/suites/*.sh; do
  [ -e "$s" ] || continue
  name=$(basename "$s" .sh); echo "== $name"
  counts="$out/$name.counts"; : > "$counts"
  rc=0; PELLAX_COUNTS="$counts" bash "$s" || rc=$?
  p=0; f=0; k=0
  [ -s "$counts" ] && read -r p f k < <(awk '{p+=$1; f+=$2; k+=$3} END {print p+0, f+0, k+0}' "$counts")
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + k))
  if [ "$rc" -ne 0 ]; then broken+=("$name"); [ "$f" -gt 0 ] || failed=$((failed + 1)); fi
done

[ ${#broken[@]} -eq 0 ] || echo "failed suites: ${broken[*]}"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ ${#broken[@]} -eq 0 ]
