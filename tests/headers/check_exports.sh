#!/bin/sh
# Checks that the public headers mark every declaration for export and that
# the library exports exactly what they declare.
#
# usage: check_exports.sh INCLUDE_DIR LIBRARY
# LIBRARY is liblorq.so (its dynamic symbols must be the declared names and
# nothing else) or liblorq.a (every declared name must be defined in it, and
# every global name it defines must carry the prefix of a module, so that a
# static link with other code cannot clash: lorq_ for base/, the directory's
# name for the others, jpc_ for jpc/ and so on).
set -eu

incdir=$1
lib=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# A declaration at the start of a line (the headers indent everything
# inside records and function bodies) that names a function or is extern
# must carry LORQ_API, or LORQ_INLINE for an inline helper.
if grep -nE '^([a-z].*\<lorq_[a-z0-9_]+ *\(|extern )' "$incdir"/lorq/*.h |
    grep -vE ':(LORQ_API|LORQ_INLINE|typedef|#|//) ' >"$tmp/unmarked"; then
  echo "declarations without LORQ_API:" >&2
  cat "$tmp/unmarked" >&2
  status=1
fi

# The names declared with LORQ_API: the last word before "(", "[" or ";".
grep -h '^LORQ_API' "$incdir"/lorq/*.h | sed -e 's/[([;].*//' |
  grep -oE 'lorq_[a-z0-9_]+$' | sort -u >"$tmp/declared"
[ -s "$tmp/declared" ] || { echo "no LORQ_API declarations found in $incdir" >&2; exit 1; }

case $lib in
  *.so*)
    nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort -u >"$tmp/defined"
    if ! cmp -s "$tmp/declared" "$tmp/defined"; then
      echo "exported symbols differ from the public declarations (<: declared only, >: exported only):" >&2
      diff "$tmp/declared" "$tmp/defined" | grep '^[<>]' >&2 || true
      status=1
    fi
    ;;
  *)
    nm -g --defined-only "$lib" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/defined"
    if comm -23 "$tmp/declared" "$tmp/defined" | grep . >"$tmp/missing"; then
      echo "declared but not defined in $lib:" >&2
      cat "$tmp/missing" >&2
      status=1
    fi
    # The modules are the directories beside include/.
    prefixes=$(for d in "$incdir"/../*/; do basename "$d"; done |
      sed -e '/^include$/d' -e 's/^base$/lorq/' | paste -sd'|' -)
    # Functions and data defined strongly, demangled: the name is the last
    # word before the argument list, without template arguments; its first
    # component (a function, variable or namespace) must carry a prefix.
    # Names beginning with two underscores are the compiler's (the
    # sanitizers' records, for one).
    nm -C -g --defined-only "$lib" 2>/dev/null |
      awk 'NF >= 3 && $2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
      sed -e 's/(.*//' | awk '{ print $NF }' | sed -e 's/<.*//' -e 's/::.*//' | sort -u |
      grep -vE "^(__|($prefixes)_)" >"$tmp/unprefixed" || true
    if [ -s "$tmp/unprefixed" ]; then
      echo "global names in $lib without a module prefix ($prefixes) (make them internal or prefix them):" >&2
      cat "$tmp/unprefixed" >&2
      status=1
    fi
    ;;
esac
[ $status -ne 0 ] || echo "$(wc -l <"$tmp/declared") public names, all marked and exported"
exit $status
