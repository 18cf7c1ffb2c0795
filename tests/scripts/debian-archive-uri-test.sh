#!/usr/bin/env bash
# The archive URI that scripts/debian-archive-uri.sh takes from apt's configuration, on sample
# configurations of both formats with mirror URIs, and scripts/libusb-from-debian.sh fetching
# from what it was given (a mirror that is not there: the fetch fails naming it).
#   tests/scripts/debian-archive-uri-test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "${1:?usage: debian-archive-uri-test.sh SOURCE_DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# A sample configuration: FOLDER/sources.list, FOLDER/sources.list.d/ and FOLDER/lists/ (what
# apt update would have left: a suite's Release file and one empty index beside it).
new_sample() {
  sample=$work/$1
  mkdir -p "$sample/sources.list.d" "$sample/apt.conf.d" "$sample/lists"
}
# fetched URI_AS_FILE_NAME SUITE ORIGIN LABEL
fetched() {
  printf 'Origin: %s\nLabel: %s\nCodename: %s\nComponents: main\nArchitectures: amd64\n' "$3" "$4" "$2" \
    >"$sample/lists/$1_dists_$2_Release"
  : >"$sample/lists/$1_dists_$2_main_binary-amd64_Packages"
}
apt_options() {
  echo -o "Dir::Etc=$1" -o "Dir::State::Lists=$1/lists" -o APT::Architecture=amd64 -o APT::Architectures=amd64
}

# check NAME EXPECTED_URI|"fail: TEXT"
check() {
  local out err status=0
  # shellcheck disable=SC2046
  out=$(bash "$source_dir/scripts/debian-archive-uri.sh" $(apt_options "$work/$1") 2>"$work/$1.err") || status=$?
  err=$(cat "$work/$1.err")
  case $2 in
    fail:*)
      if [ "$status" -ne 1 ] || [ -n "$out" ] || [[ $err != *"${2#fail: }"* ]]; then
        printf '%s: expected failure "%s", got status %s, output "%s", errors "%s"\n' "$1" "${2#fail: }" \
          "$status" "$out" "$err" >&2
        failed=1
      fi ;;
    *)
      if [ "$status" -ne 0 ] || [ "$out" != "$2" ]; then
        printf '%s: expected "%s", got status %s, output "%s", errors "%s"\n' "$1" "$2" "$status" "$out" "$err" >&2
        failed=1
      fi ;;
  esac
}

# deb822 only: the security archive comes first and is passed over.
new_sample deb822
cat >"$sample/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: http://mirror.example.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# The release and its updates.
Types: deb deb-src
URIs: http://mirror.example.org/debian
Suites: bookworm bookworm-updates
Components: main contrib non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
check deb822 "http://mirror.example.org/debian/"

# One-line entries with options: a security line, another vendor's suite and a Debian
# suite of the contrib component only are passed over for the source line of -updates.
new_sample oneline
cat >"$sample/sources.list" <<'SOURCES'
# a proxy on this machine in front of the archives
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://localhost:3142/debian-security bookworm-security main
deb [ arch=amd64 ] http://localhost:3142/vendor nodistro main
deb http://localhost:3142/contrib-only bookworm contrib
deb-src [ signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://localhost:3142/debian/ bookworm-updates main contrib
SOURCES
check oneline "http://localhost:3142/debian/"

# Both formats, apt update has been run: another vendor's archive with a Debian suite name,
# listed first, is told apart by its Release file; the mirror whose Release says Debian wins
# over an earlier entry whose Release is not fetched yet.
new_sample released
cat >"$sample/sources.list" <<'SOURCES'
deb [signed-by=/usr/share/keyrings/vendor.gpg] http://vendor.example.com/php bookworm main
deb http://unfetched.example.net/debian stable main
SOURCES
cat >"$sample/sources.list.d/mirror.sources" <<'SOURCES'
Types: deb
URIs: http://mirror.example.org/debian/
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fetched vendor.example.com_php bookworm vendor vendor
fetched mirror.example.org_debian bookworm Debian Debian
check released "http://mirror.example.org/debian/"
# Without the Debian Release, the first entry not known to be another's is taken.
rm "$sample"/lists/mirror.example.org_*
check released "http://unfetched.example.net/debian/"

# Nothing that is Debian's archive: security only, another vendor, another distribution, a
# disc, a Debian suite without main.
new_sample none
cat >"$sample/sources.list" <<'SOURCES'
deb http://mirror.example.org/debian-security bookworm-security main
deb http://mirror.example.org/ubuntu jammy main
deb [trusted=yes] cdrom:[Debian GNU/Linux 12]/ bookworm main
SOURCES
cat >"$sample/sources.list.d/vendor.sources" <<'SOURCES'
Types: deb
URIs: http://vendor.example.com/node
Suites: nodistro
Components: main

Types: deb
URIs: http://mirror.example.org/debian
Suites: bookworm
Components: contrib non-free
SOURCES
check none "fail: no Debian archive is configured in apt's sources"
new_sample empty
check empty "fail: no Debian archive is configured in apt's sources"

# The libusb stage fetches from the archive apt names, here one at a path that is not there,
# so nothing goes over the network; and refuses to start without one.
printf 'Dir::Etc "%s";\nDir::State::Lists "%s";\n' "$work/mirror" "$work/mirror/lists" >"$work/mirror.conf"
new_sample mirror
echo "deb file:/nonexistent/mirror.example.org/debian bookworm main" >"$sample/sources.list"
printf 'Dir::Etc "%s";\nDir::State::Lists "%s";\n' "$work/empty" "$work/empty/lists" >"$work/empty.conf"
stage() {
  local status=0
  APT_CONFIG=$work/$1.conf bash "$source_dir/scripts/libusb-from-debian.sh" "$work/stage-$1" \
    >"$work/stage-$1.out" 2>"$work/stage-$1.err" || status=$?
  if [ "$status" -eq 0 ] || [[ $(cat "$work/stage-$1.err") != *"$2"* ]]; then
    printf 'libusb stage with the %s configuration: expected a failure saying "%s", got status %s and\n%s\n' \
      "$1" "$2" "$status" "$(cat "$work/stage-$1.err")" >&2
    failed=1
  fi
}
if [ -f "$keyring" ]; then
  stage mirror "source index from file:/nonexistent/mirror.example.org/debian/"
fi
stage empty "no Debian archive is configured in apt's sources"

[ "$failed" -eq 0 ] && echo "archive URIs taken from every sample configuration as expected"
exit "$failed"
