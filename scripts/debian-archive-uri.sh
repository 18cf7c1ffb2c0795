#!/usr/bin/env bash
# Prints the URI of the Debian archive this machine's apt is configured with (a mirror or a
# proxy as much as Debian's own), for stages that need a suite the machine does not use.
#   scripts/debian-archive-uri.sh [-o APT_OPTION]...
# apt itself reads the sources, so one-line entries and deb822 .sources files count alike;
# APT_CONFIG and the -o options (passed on to apt-get, e.g. -o Dir::Etc=FOLDER) point it at
# other configurations.
#
# The rule: of the deb and deb-src entries in apt's order, those with the component main
# and a Debian release's suite (a codename or alias, plain or -updates, -backports,
# -proposed-updates; never -security, which is a different archive) are candidates. Where
# apt holds the verified Release file of a candidate's suite, it must say Origin: Debian and
# Label: Debian. The first candidate so confirmed wins; failing that, the first candidate
# whose Release apt has not fetched yet. A cdrom: entry never counts: a disc holds one
# release. Nothing found: exit 1 with a message that says so.
set -euo pipefail

fail() {
  echo "debian-archive-uri: $*" >&2
  exit 1
}

# No cache file is written: the configuration read may be somebody's sample.
opts=(-o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= "$@")

# Every entry apt reads, and what the Release files it has fetched say of their suites.
entries=$(apt-get "${opts[@]}" indextargets --no-release-info \
            --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)') ||
  fail "apt cannot read its sources"
released=$(apt-get "${opts[@]}" indextargets --format '$(REPO_URI) $(RELEASE) |$(ORIGIN)|$(LABEL)|') ||
  fail "apt cannot read its sources"

uri=$(awk -v released="$released" '
  BEGIN {
    n = split("buzz rex bo hamm slink potato woody sarge etch lenny squeeze wheezy jessie " \
              "stretch buster bullseye bookworm trixie forky duke sid " \
              "oldoldstable oldstable stable testing unstable experimental", names, " ")
    for (i = 1; i <= n; i++) release[names[i]] = 1
    m = split(released, lines, "\n")
    for (i = 1; i <= m; i++) {
      split(lines[i], f, " ")
      verdict[f[1] " " f[2]] = index(lines[i], "|Debian|Debian|") ? "debian" : "other"
    }
  }
  ($1 == "deb" || $1 == "deb-src") && $4 == "main" && $2 !~ /^cdrom:/ {
    suite = $3
    sub(/-(updates|backports|backports-sloppy|proposed-updates)$/, "", suite)
    if (!(suite in release)) next
    v = verdict[$2 " " $3]
    if (v == "debian") { print $2; found = 1; exit }
    if (v == "" && unconfirmed == "") unconfirmed = $2
  }
  END { if (!found && unconfirmed != "") print unconfirmed }
' <<<"$entries")

[ -n "$uri" ] ||
  fail "no Debian archive is configured in apt's sources (wanted: a deb or deb-src entry of a Debian release, not -security, with the component main)"
echo "$uri"
