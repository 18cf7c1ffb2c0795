#!/usr/bin/env bash
# No network host is named anywhere in the tree (code, scripts, docs, tests, corpora): every
# tracked file, binary ones included, is searched for URLs and for bare host names. Allowed:
# localhost, example.org/.com/.net and their subdomains, and address literals of the private,
# loopback, link-local and documentation ranges (the address parser's tests need a few).
#   tests/scripts/no-network-hosts-test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "${1:?usage: no-network-hosts-test.sh SOURCE_DIR}")

allowed_host() {
  local host=$1
  case $host in
    '' | localhost | example.org | example.com | example.net | *.example.org | *.example.com | *.example.net)
      return 0 ;;
  esac
  if [[ $host =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]]; then
    local a=${BASH_REMATCH[1]} b=${BASH_REMATCH[2]} c=${BASH_REMATCH[3]}
    ((a == 0 || a == 10 || a == 127)) && return 0
    ((a == 169 && b == 254)) && return 0
    ((a == 192 && b == 168)) && return 0
    ((a == 172 && b >= 16 && b <= 31)) && return 0
    case "$a.$b.$c" in 192.0.2 | 198.51.100 | 203.0.113) return 0 ;; esac
    return 1
  fi
  case $host in
    :: | ::1 | fe[89ab]?:* | 2001:db8:* | 2001:0db8:* | f[cd]??:*) return 0 ;;
  esac
  return 1
}

# Prints "FILE:LINE: WHAT" for each host named in the git checkout at $1 that is not
# allowed; the number of files searched goes to $2.
scan() {
  local dir=$1 count_file=$2 hit file line text authority host
  local url='[a-z][a-z0-9+.-]*://(\[[^]]*\]|[^]/?#[:space:]"'\''<>(){}|\\,;`]*)'
  local name='(^|[^a-z0-9.-])([a-z0-9-]+\.)+(org|com|net|io|dev|edu|gov|info|eu|de|uk|fr)([^a-z0-9-]|$)'
  (cd "$dir" && git ls-files -z | tee >(tr -cd '\0' | wc -c >"$count_file") |
    xargs -0 -r grep -a -H -n -o -i -E "$url|$name" -- || true) |
    while IFS= read -r hit; do
      file=${hit%%:*}
      hit=${hit#*:}
      line=${hit%%:*}
      text=${hit#*:}
      text=${text,,}
      if [[ $text == *://* ]]; then
        authority=${text#*://}
        authority=${authority##*@}
        if [[ $authority == \[* ]]; then
          host=${authority#[}
          host=${host%%]*}
          host=${host%%/*}
        else
          host=${authority%%:*}
        fi
      else
        host=$(sed -E 's/^[^a-z0-9-]//; s/[^a-z0-9-]$//' <<<"$text")
      fi
      # Only letters, digits, '-', '.' and ':' make a host; anything else is a placeholder of
      # a template ("%s://%s").
      [[ $host =~ [^a-z0-9.:-] ]] && continue
      [[ $text == *://* ]] && text=" (in \"$text\")" || text=
      allowed_host "$host" || echo "$file:$line: $host$text"
    done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# The search finds what it must: a sample checkout with allowed and forbidden names. The
# forbidden ones (all of them names and addresses that reach nobody) are put together as the
# sample is written, as the tree itself may not hold them whole.
sample=$work/sample
mkdir -p "$sample"
bare=no-such-host-qj7
{
  echo "deb http://mirror.example.org/debian bookworm main"
  echo "proxy localhost:3142, cache http://localhost:3142/debian, peer https://10.0.0.7 and http://[2001:db8::7/64]:80"
  printf 'fetched from %s://user@%s:21/pub\n' ftp archive.invalid
  printf 'binary\0corpus %s://[%s]/x\0 and %s://%s:8080\n' https 100::1 http 240.0.0.1
  printf 'see docs.%s.%s for details\n' "$bare" org
} >"$sample/notes.txt"
git -C "$sample" init -q
git -C "$sample" add notes.txt
expected=$(printf '%s\n' "notes.txt:3: archive.invalid" "notes.txt:4: 100::1" "notes.txt:4: 240.0.0.1" \
  "notes.txt:5: docs.${bare}.org")
found=$(scan "$sample" "$work/count" | sed 's/ (in .*//')
if [ "$found" != "$expected" ]; then
  printf 'the search of a sample checkout reports\n%s\ninstead of\n%s\n' "$found" "$expected" >&2
  failed=1
fi

if ! git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "$source_dir is not a git checkout: its files cannot be listed" >&2
  exit 77
fi
found=$(scan "$source_dir" "$work/count")
files=$(cat "$work/count")
if [ "$files" -eq 0 ]; then
  echo "no tracked files found in $source_dir" >&2
  failed=1
fi
if [ -n "$found" ]; then
  printf 'network hosts named in the tree:\n%s\n' "$found" >&2
  failed=1
fi
[ "$failed" -eq 0 ] && echo "no network host in $files tracked files"
exit "$failed"
