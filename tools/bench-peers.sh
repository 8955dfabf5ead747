#!/bin/bash
# Times the JPEG-2000 codec against OpenJPEG (and Grok when installed) on the
# benchmark images, in one run, and prints the ratios ours/peer (below 1: we
# are faster).  Best of N runs of each command, peers single-threaded.
# Usage: tools/bench-peers.sh [build directory] [runs]
set -e
bin=${1:-build}
runs=${2:-3}
lorq=$bin/lorq
images=${BENCH_DIR:-$(dirname "$0")/../../shared/bench}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
command -v opj_compress >/dev/null || { echo "opj_compress not installed (libopenjp2-tools)"; exit 1; }
grok=0
command -v grk_compress >/dev/null && command -v grk_decompress >/dev/null && grok=1
[ $grok = 1 ] || echo "(grk_compress not installed (grokj2k-tools): OpenJPEG only)"

best() {
  local b=1e9 s
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -o "$tmp/t" -f "%e %M" "$@" >/dev/null 2>&1
    s=$(tail -1 "$tmp/t")
    b=$(echo "$s $b" | awk '{print ($1 < $3) ? $1 : $3}')
  done
  echo "$b"
}
ratio() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%s %.2f s = %.2f", n, b, (b > 0 ? a / b : 0) }'; }

# line <label> <our command...> -- <OpenJPEG command...> -- <Grok command...>
line() {
  local label=$1
  shift
  local ours=() opj=() grk=()
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  while [ "$1" != -- ]; do opj+=("$1"); shift; done
  shift
  grk=("$@")
  local t
  t=$(best "${ours[@]}")
  printf "  %-18s ours %.2f s;" "$label" "$t"
  ratio "$t" "$(best "${opj[@]}")" " OpenJPEG"
  [ $grok = 1 ] && ratio "$t" "$(best "${grk[@]}")" "; Grok"
  echo
}

for p in "$images"/*.ppm; do
  name=$(basename "$p" .ppm)
  opj_compress -i "$p" -o "$tmp/l.j2k" >/dev/null 2>&1
  opj_compress -i "$p" -o "$tmp/r.j2k" -I -r 20 >/dev/null 2>&1
  echo "$name"
  line "encode lossless:" "$lorq" -f "$p" -F "$tmp/x.jpc" -- opj_compress -i "$p" -o "$tmp/y.j2k" \
    -- grk_compress -H 1 -i "$p" -o "$tmp/z.j2k"
  line "encode 9/7 20:1:" "$lorq" -f "$p" -F "$tmp/x.jpc" -O rate=0.05 -O mode=real \
    -- opj_compress -i "$p" -o "$tmp/y.j2k" -I -r 20 -- grk_compress -H 1 -i "$p" -o "$tmp/z.j2k" -I -r 20
  line "decode lossless:" "$lorq" -f "$tmp/l.j2k" -F "$tmp/x.ppm" \
    -- opj_decompress -i "$tmp/l.j2k" -o "$tmp/y.ppm" -threads 1 -- grk_decompress -H 1 -i "$tmp/l.j2k" -o "$tmp/z.ppm"
  line "decode 9/7 20:1:" "$lorq" -f "$tmp/r.j2k" -F "$tmp/x.ppm" \
    -- opj_decompress -i "$tmp/r.j2k" -o "$tmp/y.ppm" -threads 1 -- grk_decompress -H 1 -i "$tmp/r.j2k" -o "$tmp/z.ppm"
done
