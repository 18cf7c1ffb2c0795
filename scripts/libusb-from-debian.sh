#!/usr/bin/env bash
# Builds a newer libusb than Debian 12's from Debian's own source package, for the tests that
# prove the USB link on the libusb current distributions ship (scripts/test.sh usbcompat).
#   scripts/libusb-from-debian.sh WORKDIR
# Fetches the source through a private sources list (the system's sources stay as they are)
# from the Debian archive the machine's apt is configured with (scripts/debian-archive-uri.sh:
# a mirror or proxy serves as well as Debian's own; APT_CONFIG is honoured), checks the
# upstream tarball against the signed index, configures it with the udev backend (the
# emulated bus needs it) and installs it into WORKDIR/libusb-VERSION. A finished install is
# reused. Prints the install's library folder on the last line.
set -euo pipefail

suite=trixie
version=1.0.28
work=$(realpath -m "$1")
prefix=$work/libusb-$version
libdir=$prefix/lib

fail() {
  echo "libusb-from-debian: $*" >&2
  exit 1
}

if [ -f "$libdir/libusb-1.0.so.0" ] && [ -f "$prefix/.complete" ]; then
  echo "libusb-from-debian: using the cached libusb $version in $prefix" >&2
  echo "$libdir"
  exit 0
fi

archive=$(bash "$(dirname "$0")/debian-archive-uri.sh") ||
  fail "libusb $version comes from the Debian archive in apt's sources; without one it cannot be built"
# A mirror passes Debian's signed index on unchanged: Debian's own keys check it.
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "$keyring is missing (package debian-archive-keyring)"

apt=$work/apt
src=$work/src
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$src"
echo "deb-src [signed-by=$keyring] $archive $suite main" >"$apt/sources.list"
opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)

apt-get "${opts[@]}" -qq --error-on=any update ||
  fail "cannot fetch Debian $suite's source index from $archive (network or mirror down?); libusb $version cannot be built"

# The upstream tarball's name and checksum, from the index apt has verified against its signature.
tarball=libusb-1.0_$version.orig.tar.bz2
uris=$(cd "$src" && apt-get "${opts[@]}" source --print-uris libusb-1.0 2>/dev/null) ||
  fail "Debian $suite has no source package libusb-1.0"
line=$(grep -F " $tarball " <<<"$uris") ||
  fail "Debian $suite's libusb-1.0 no longer has $tarball; its source package lists: $(grep -o "'[^']*'" <<<"$uris" | tr '\n' ' ')"
sha256=$(grep -o 'SHA256:[0-9a-f]*' <<<"$line" | cut -d: -f2)
[ -n "$sha256" ] || fail "the index gives no SHA256 for $tarball"

# Only the tarballs: the mirror may lack the tarball's upstream signature and the Debian patch
# set, which an unpatched upstream build does not need.
if [ ! -f "$src/$tarball" ] || ! sha256sum -c --status <<<"$sha256  $src/$tarball"; then
  rm -f "$src/$tarball"
  (cd "$src" && apt-get "${opts[@]}" -qq source --download-only --tar-only libusb-1.0) >&2 || true
fi
[ -f "$src/$tarball" ] || fail "could not download $tarball from Debian $suite"
sha256sum -c --status <<<"$sha256  $src/$tarball" ||
  fail "$tarball does not match the SHA256 in Debian $suite's index ($sha256)"

build=$work/build-$version
rm -rf "$build" "$prefix"
mkdir -p "$build"
tar -xjf "$src/$tarball" -C "$build" --strip-components=1
(
  cd "$build"
  ./configure --quiet --prefix="$prefix" --libdir="$libdir" --enable-udev --disable-static
  make --quiet -j "${JOBS:-$(nproc)}"
  make --quiet install
) >"$work/build-$version.log" 2>&1 || {
  tail -n 40 "$work/build-$version.log" >&2
  fail "building libusb $version failed (log: $work/build-$version.log)"
}
rm -rf "$build"
touch "$prefix/.complete"
echo "libusb-from-debian: built libusb $version into $prefix" >&2
echo "$libdir"
