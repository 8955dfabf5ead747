#!/bin/sh
# Checks that the guide shows every example program exactly as it stands in
# docs/examples: each one follows a line "<!-- docs/examples/NAME.c -->" as
# a fenced ```c block, or "<!-- docs/examples/NAME.cpp -->" as a ```cpp
# block.
#
# usage: check_guide.sh GUIDE EXAMPLES_DIR
set -eu

guide=$1
dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# Writes each marked block to $tmp/NAME.c; a marker not followed by a C
# block is an error.
awk -v out="$tmp" '
  /^<!-- docs\/examples\/[a-z0-9_]+\.(c|cpp) -->$/ {
    name = $2; sub(/.*\//, "", name); lang = name; sub(/.*\./, "", lang); marker = NR; next
  }
  marker && NR == marker + 1 {
    if ($0 != "```" lang) { print FILENAME ":" NR ": no ```" lang " block after the marker of " name; bad = 1 }
    else { file = out "/" name; printf "" > file; inblock = 1 }
    marker = 0; next
  }
  inblock && $0 == "```" { close(file); inblock = 0; next }
  inblock { print > file }
  END { exit bad }
' "$guide" || status=1

for src in "$dir"/*.c "$dir"/*.cpp; do
  [ -f "$src" ] || continue
  name=$(basename "$src")
  if [ ! -f "$tmp/$name" ]; then
    echo "$guide does not show docs/examples/$name"
    status=1
  elif ! cmp -s "$src" "$tmp/$name"; then
    echo "$guide shows docs/examples/$name differently (<: guide, >: file):"
    diff "$tmp/$name" "$src" | grep '^[<>]' | head -20 || true
    status=1
  fi
done
for shown in "$tmp"/*.c "$tmp"/*.cpp; do
  [ -f "$shown" ] || continue
  name=$(basename "$shown")
  [ -f "$dir/$name" ] || { echo "$guide shows docs/examples/$name, which does not exist"; status=1; }
done
[ $status -ne 0 ] || echo "the guide shows all $(ls "$dir"/*.c "$dir"/*.cpp 2>/dev/null | wc -l) examples as they are"
exit $status
