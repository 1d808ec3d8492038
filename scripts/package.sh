#!/usr/bin/env bash
# Builds the Debian package of Pellax (vannodore-pellax_<version>_<arch>.deb) from a Release build of its own.
# Usage: package.sh [cmake options...]; the build folder is $PELLAX_RELEASE_DIR (default build-release/), and the
# package is written there. Prints the package's path as its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${PELLAX_RELEASE_DIR:-$here/build-release}
umask 022

# The page is compiled into the program: build it first, and never package the placeholder page.
if [ -f "$here/web/package.json" ] && [ ! -f "$here/web/.skip-build" ]; then
  (cd "$here/web" && npm run --silent build)
fi
[ -f "$here/web/dist/index.html" ] || { echo "package: web/dist/index.html is missing; build the page first" >&2; exit 1; }

# Debian's build flags with every hardening feature, passed as cache values so that a reused build folder takes
# them too (cmake reads CFLAGS and friends only when it creates one).
flags() { (cd "$here" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAX_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target vannodore-pellax
control_in="$build/packaging/control"
[ -f "$control_in" ] || { echo "package: $control_in was not generated (see the cmake warnings)" >&2; exit 1; }
field() { sed -n "s/^$1: //p" "$control_in"; }
name=$(field Package)
version=$(field Version)
maintainer=$(field Maintainer)
arch=$(dpkg --print-architecture)

root="$build/package-root"
rm -rf "$root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/$name"
install -D -m 0644 "$here/packaging/lintian-overrides" "$root/usr/share/lintian/overrides/$name"
install -D -m 0644 "$here/packaging/$name.1" "$root/usr/share/man/man1/$name.1"
gzip -9n "$root/usr/share/man/man1/$name.1"

# Documentation: the licence agreement the program shows, and its version history as the changelog, dated by the
# history's last change (reproducible; the file's time when there is no git history).
doc="$root/usr/share/doc/$name"
mkdir -p "$doc"
python3 "$here/packaging/docs.py" copyright "$here/web/src/lib/legal/licence/en.ts" "$doc/copyright"
history="$here/web/public/history.html"
epoch=$(git -C "$here" log -1 --format=%ct -- web/public/history.html 2>/dev/null || true)
[ -n "$epoch" ] || epoch=$(stat -c %Y "$history")
python3 "$here/packaging/docs.py" changelog "$history" "$name" "$version" "$maintainer" "$epoch" "$doc/changelog"
gzip -9n "$doc/changelog"

# Depends from the libraries the program links, with the versions their shlibs/symbols files ask for.
shlibs=$(mktemp -d)
trap 'rm -rf "$shlibs"' EXIT
mkdir "$shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" > "$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O -e"$root/usr/bin/$name" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$root/DEBIAN"
{
  sed '/^Description:/,$d' "$control_in"
  echo "Architecture: $arch"
  echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
  echo "Depends: $depends"
  sed -n '/^Description:/,$p' "$control_in"
} > "$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$build/${name}_${version}_${arch}.deb"
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
