#!/usr/bin/env bash
# The Debian package as a user meets it: builds it (scripts/package.sh), checks it with lintian, installs an older
# build of it with apt-get, installs the package over that one while it runs, runs the installed program in its window
# and through the update road (inside a network namespace of its own: packaging/tests/installed_test.py), purges it
# and checks that none of its files is left. Needs root (or sudo):
# it installs and removes a package on this machine, and puts the machine back as it found it, also when a step
# fails. Appends "passed failed skipped" to the file named by PELLAX_COUNTS.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
counts=${PELLAX_COUNTS:-/dev/null}
name=vannodore-pellax
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
passed=0; failed=0; skipped=0
out=$(mktemp -d)
# The package is installed and purged machine-wide: a second run of this suite on the same machine waits its turn.
exec 9>/tmp/pellax-package-suite.lock
flock 9

pass() { echo "package: ok: $1"; passed=$((passed + 1)); }
fail() { echo "package: FAILED: $1"; failed=$((failed + 1)); }
finish() {
  echo "$passed $failed $skipped" >> "$counts"
  echo "package: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
  exit
}
status() { dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null | tr -d ' '; }

# Whatever happens, the package does not stay behind: not installed, not half-installed, no configuration left.
# (It was purged even when it was installed before the test: bringing that back is not this suite's business.)
cleanup() {
  local s; s=$(status)
  if [ -n "$s" ] && [ "$s" != "un" ]; then
    $sudo apt-get purge -y -qq "$name" >/dev/null 2>&1 || $sudo dpkg --purge --force-remove-reinstreq "$name" >/dev/null 2>&1
  fi
  rm -rf "$out"
}
trap cleanup EXIT
trap "exit 130" INT
trap "exit 143" TERM

# 1. Build.
if bash "$here/scripts/package.sh" >"$out/build.log" 2>&1 && deb=$(tail -1 "$out/build.log") && [ -f "$deb" ]; then
  pass "package built: $deb"
else
  tail -40 "$out/build.log"; fail "package build"; finish
fi

# 2. What it holds: the program, the desktop entry and icons, the licence and the changelog; Depends from the binary.
contents=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}')
program_version=$(sed -n 's/.*PACKAGE_VERSION = "\([^"]*\)".*/\1/p' "$here/desktop/context/app_context.hpp")
fields=$(dpkg-deb -f "$deb" Package Version Maintainer Depends)
missing=()
for f in /usr/bin/$name /usr/share/applications/ch.tessaverde.vannodore.pellax.desktop \
         /usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/ch.tessaverde.vannodore.pellax.png \
         /usr/share/doc/$name/copyright /usr/share/doc/$name/changelog.gz; do
  grep -qx "$f" <<<"$contents" || missing+=("$f")
done
if [ ${#missing[@]} -eq 0 ] && grep -qx "Version: $program_version" <<<"$fields" && grep -q '^Maintainer: Tessaverde <' <<<"$fields" \
   && grep -q '^Depends:.*libwebkit2gtk-4.1-0' <<<"$fields"; then
  pass "package contents and control fields"
else
  echo "missing: ${missing[*]}"; echo "$fields"; fail "package contents and control fields"
fi

# The documents: the whole licence agreement (12 numbered sections and its copyright line), and a changelog that
# parses, names the package's version and carries every version of the history.
extract() { dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$1"; }
copyright=$(extract /usr/share/doc/$name/copyright)
extract /usr/share/doc/$name/changelog.gz | gunzip > "$out/changelog"
history=$(grep -o '<span class="ver">[^<]*' "$here/web/public/history.html" | sed 's/.*>//')
missing=()
for v in $history; do grep -q "^  \* $v[,.]" "$out/changelog" || missing+=("$v"); done
if [ "$(grep -c '^[0-9]\{1,2\}\. [A-Z]' <<<"$copyright")" -eq 12 ] && grep -q '^Copyright © .*Tessaverde' <<<"$copyright" \
   && [ "$(dpkg-parsechangelog -l "$out/changelog" -S Version 2>/dev/null)" = "$program_version" ] \
   && [ -n "$history" ] && [ ${#missing[@]} -eq 0 ]; then
  pass "copyright and changelog"
else
  echo "versions missing from the changelog: ${missing[*]}"; head -5 "$out/changelog"; fail "copyright and changelog"
fi

# 3. lintian: no error or warning (informational and pedantic tags are shown, and recorded in the README).
lintian --display-info --pedantic --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1
rc=$?
grep -v 'root privileges' "$out/lintian.log"
if [ "$rc" -eq 0 ]; then pass "lintian"; else fail "lintian"; fi

# 4. Install an older build as a user would. The older build is this package repacked with a lower version: the same
# files, and dpkg goes by the version, so step 5 installs the package under test over it as an update does. The
# package files of both are what must go again on purge.
was=$(status)
[ -z "$was" ] || [ "$was" = "un" ] || echo "package: $name was installed before ($was); it is replaced, then purged"
older_version="$(dpkg-deb -f "$deb" Version)~older"
older="$out/older/${name}_${older_version}.deb"
mkdir -p "$out/older" && chmod 755 "$out" "$out/older"  # apt reads the file as its own user
if ! { dpkg-deb -R "$deb" "$out/older/root" &&
       sed -i "s/^Version: .*/Version: $older_version/" "$out/older/root/DEBIAN/control" &&
       dpkg-deb --root-owner-group -Zxz --build "$out/older/root" "$older" >/dev/null &&
       [ "$(dpkg-deb -f "$older" Version)" = "$older_version" ]; }; then
  fail "older build repacked"; finish
fi
apt_install() { $sudo apt-get install -y -qq "$older" >"$out/install.log" 2>&1; }
if { apt_install || { $sudo apt-get update -qq >/dev/null 2>&1 && apt_install; }; } \
   && [ "$(dpkg-query -W -f='${Version}' "$name")" = "$older_version" ]; then
  pass "apt-get install of an older build ($older_version)"
else
  cat "$out/install.log"; fail "apt-get install of an older build"; finish
fi
dpkg-query -L "$name" > "$out/files"

# 5. The installed program, headless in a namespace of its own: the package installed over the older build while
# that runs, its window, and the update road.
rm -rf "$here/test-output/package"
PELLAX_PACKAGE="$deb" PELLAX_OLDER_VERSION="$older_version" PELLAX_COUNTS="$out/counts" unshare -n -- sh -c 'ip link set lo up &&
  exec dbus-run-session -- /usr/bin/python3 "$0"' "$here/packaging/tests/installed_test.py"
if [ -s "$out/counts" ]; then
  read -r p f k < "$out/counts"; passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + ${k:-0}))
else
  fail "installed program tests did not report"
fi

dpkg-query -L "$name" >> "$out/files"
sort -u -o "$out/files" "$out/files"

# 6. Purge: every file of the package is gone, and so is every folder only it had.
if $sudo apt-get purge -y -qq "$name" >"$out/purge.log" 2>&1 && [ "$(status)" = "un" -o -z "$(status)" ]; then
  left=()
  while read -r path; do
    [ "$path" != "/." ] || continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      dpkg-query -S "$path" >/dev/null 2>&1 || left+=("$path/")  # a folder no other package owns
    else
      left+=("$path")
    fi
  done < "$out/files"
  if [ ${#left[@]} -eq 0 ]; then pass "apt-get purge leaves nothing"; else printf 'left: %s\n' "${left[@]}"; fail "apt-get purge leaves nothing"; fi
else
  cat "$out/purge.log"; fail "apt-get purge"
fi
finish
