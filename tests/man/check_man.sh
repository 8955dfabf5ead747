#!/bin/sh
# Checks the manual pages: groff and mandoc render them without warnings,
# they carry the project's version, and the page of each program names
# every option and format (or metric) its help text lists.
#
# usage: check_man.sh MAN_DIR BIN_DIR VERSION PROGRAM...
# Exit status 77 means skipped (neither groff nor mandoc installed).
set -eu

mandir=$1
bindir=$2
version=$3
shift 3
status=0
tools=
command -v groff >/dev/null && tools="$tools groff"
command -v mandoc >/dev/null && tools="$tools mandoc"
[ -n "$tools" ] || { echo "skipped: neither groff nor mandoc is installed"; exit 77; }

fail() {
  echo "FAIL: $*" >&2
  status=1
}

# The page must name $2 (a troff-escaped word) on a line matching $3.
names() {
  grep -qE -- "$3" "$1" || fail "$(basename "$1") does not mention $2"
}

for prog in "$@"; do
  page=$mandir/$prog.1
  [ -f "$page" ] || { fail "no manual page for $prog"; continue; }
  for tool in $tools; do
    case $tool in
      groff) out=$(groff -ww -z -t -man "$page" 2>&1) || fail "groff fails on $prog.1" ;;
      mandoc) out=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc fails on $prog.1" ;;
    esac
    [ -z "$out" ] || fail "$tool warns on $prog.1: $out"
  done
  grep -q "^\.TH .*\"liblorq $version\"" "$page" || fail "$prog.1 is not marked liblorq $version"
done

# lorq: the options and formats of its help text.
help=$("$bindir/lorq" --help 2>&1 || true)
for opt in $(echo "$help" | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  esc=$(echo "$opt" | sed 's/-/\\\\-/g')
  names "$mandir/lorq.1" "$opt" "$esc"
done
for opt in $(echo "$help" | grep -oE -- '= -[a-zA-Z]' | cut -c3- | sort -u); do
  names "$mandir/lorq.1" "$opt" "\\\\$opt\>"
done
for fmt in $(echo "$help" | sed -n '/formats are supported/,$p' | sed 1d | awk '{ print $1 }'); do
  names "$mandir/lorq.1" "format $fmt" "^$fmt	"
done
# lorqdiff: its metrics.
help=$("$bindir/lorqdiff" --help 2>&1 || true)
for metric in $(echo "$help" | sed -n 's/^ *\([a-z]*\) \.\.\..*/\1/p'); do
  names "$mandir/lorqdiff.1" "metric $metric" "^\.B $metric$"
done

[ $status -ne 0 ] || echo "manual pages of $* checked with$tools"
exit $status
