#!/usr/bin/env bash
# Builds the page (when it exists) and the C++ tree.
# Usage: build.sh [build-dir [cmake options...] [--tests selection...]]
# With --tests, only the programs that the ctest selection after it runs are built (e.g. `--tests -L tsan`), with
# what they link and depend on.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}; shift || true
options=(); selection=(); only_tests=0
for a in "$@"; do
  if [ "$a" = --tests ]; then only_tests=1
  elif [ "$only_tests" -eq 1 ]; then selection+=("$a")
  else options+=("$a"); fi
done
if [ -f "$here/web/package.json" ] && [ ! -f "$here/web/.skip-build" ]; then
  (cd "$here/web" && npm run --silent build)
fi
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
if [ "$only_tests" -eq 0 ]; then
  cmake --build "$dir" --parallel "$(nproc)"
  exit
fi
# The programs of the selected tests. ctest names a test's command only once its program exists, so the commands
# come from the generated CTestTestfile.cmake files. Until a GoogleTest program is built, its tests stand in as one
# placeholder test "<program>_NOT_BUILT" without labels: -LE keeps it, -L drops it (the tsan tests are add_test
# entries of their own for that reason).
targets=$(cd "$dir" && ctest -N --show-only=json-v1 "${selection[@]}" | python3 -c '
import json, os, re, sys
build = os.path.realpath(".")
commands = {}
for folder, _, files in os.walk(build):
    if "CTestTestfile.cmake" in files:
        text = open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8").read()
        for name, words in re.findall(r"^add_test\(\[=\[(.*?)\]=\]((?: \"[^\"]*\")+)\)$", text, re.M):
            commands[name] = re.findall(r"\"([^\"]*)\"", words)
names = set()
for test in json.load(sys.stdin).get("tests", []):
    if test["name"].endswith("_NOT_BUILT"):
        names.add(test["name"][: -len("_NOT_BUILT")])
    for word in test.get("command") or commands.get(test["name"], []):
        if os.path.isabs(word) and os.path.realpath(word).startswith(build + os.sep):
            names.add(os.path.basename(word))
print(" ".join(sorted(names)))')
[ -n "$targets" ] || { echo "build.sh: no test program in the selection: ${selection[*]}" >&2; exit 1; }
# shellcheck disable=SC2086  # target names have no spaces
cmake --build "$dir" --parallel "$(nproc)" --target $targets
