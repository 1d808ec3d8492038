#!/usr/bin/env bash
# The page's suites: type check (svelte-check), import circles (dependency-cruiser over src/, .svelte included), unit
# tests (Vitest) and browser tests (Vitest driving Debian's chromium through playwright-core against the built page on
# 127.0.0.1). Builds the page first. Appends one line "<passed> <failed>" per runner to the file named by
# PELLAX_COUNTS; exits non-zero when anything failed.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
web="$here/web"
counts=${PELLAX_COUNTS:-/dev/null}
export NO_COLOR=1
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
status=0

cd "$web" || exit 1
if [ ! -d node_modules ]; then
  echo "web: node_modules missing (run scripts/install.sh)"; echo "0 1" >> "$counts"; exit 1
fi

# report NAME JSON-FILE: adds a Vitest JSON report's counts; a missing report counts as one failure.
report() {
  local name=$1 file=$2 line
  if ! line=$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      console.log(r.numPassedTests, r.numFailedTests + (r.numTotalTests === 0 || !r.success && r.numFailedTests === 0 ? 1 : 0),
        r.numPendingTests + r.numTodoTests)' "$file" 2>/dev/null); then
    line="0 1 0"
  fi
  echo "$line" >> "$counts"
  read -r p f k <<<"$line"
  echo "web: $name: $p passed, $f failed, $k skipped"
  [ "$f" -eq 0 ] || status=1
}

echo "== web: build"
if ! npm run --silent build > "$out/build.log" 2>&1; then
  tail -40 "$out/build.log"; echo "0 1" >> "$counts"; exit 1
fi

echo "== web: svelte-check"
if npx --no-install svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output machine > "$out/check.log" 2>&1; then
  echo "1 0" >> "$counts"; echo "web: svelte-check: 1 passed, 0 failed"
else
  grep -E ' (ERROR|WARNING) ' "$out/check.log" | head -40
  echo "0 1" >> "$counts"; echo "web: svelte-check: 0 passed, 1 failed"; status=1
fi

echo "== web: import circles"
if npx --no-install depcruise src --config .dependency-cruiser.cjs --output-type err > "$out/circles.log" 2>&1; then
  echo "1 0" >> "$counts"; echo "web: import circles: 1 passed, 0 failed"
else
  head -40 "$out/circles.log"
  echo "0 1" >> "$counts"; echo "web: import circles: 0 passed, 1 failed"; status=1
fi

echo "== web: unit tests"
npx --no-install vitest run --reporter=dot --reporter=json --outputFile.json="$out/unit.json" 2>&1 | tail -40
report "unit tests" "$out/unit.json"

echo "== web: browser tests"
npx --no-install vitest run --config vitest.e2e.config.ts --reporter=dot --reporter=json \
  --outputFile.json="$out/e2e.json" 2>&1 | tail -60
report "browser tests" "$out/e2e.json"

exit $status
