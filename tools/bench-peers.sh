#!/bin/bash
# Times the JPEG-2000 codec against OpenJPEG on the benchmark images, in one
# run, and prints ratios ours/peer (below 1: we are faster).  Best of N runs
# of each command, single-threaded peer.
# Usage: tools/bench-peers.sh [build directory] [runs]
set -e
bin=${1:-build}
runs=${2:-3}
lorq=$bin/lorq
images=${BENCH_DIR:-$(dirname "$0")/../../shared/bench}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
command -v opj_compress >/dev/null || { echo "opj_compress not installed (libopenjp2-tools)"; exit 1; }

best() {
  local b=1e9 s
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -o "$tmp/t" -f "%e %M" "$@" >/dev/null 2>&1
    s=$(tail -1 "$tmp/t")
    b=$(echo "$s $b" | awk '{print ($1 < $3) ? $1 : $3}')
  done
  echo "$b"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f s / %.2f s = %.2f", a, b, (b > 0 ? a / b : 0) }'; }

for p in "$images"/*.ppm; do
  name=$(basename "$p" .ppm)
  opj_compress -i "$p" -o "$tmp/l.j2k" >/dev/null
  opj_compress -i "$p" -o "$tmp/r.j2k" -I -r 20 >/dev/null
  echo "$name"
  echo "  encode lossless:   $(ratio "$(best "$lorq" -f "$p" -F "$tmp/x.jpc")" "$(best opj_compress -i "$p" -o "$tmp/y.j2k")")"
  echo "  encode 9/7 20:1:   $(ratio "$(best "$lorq" -f "$p" -F "$tmp/x.jpc" -O rate=0.05 -O mode=real)" "$(best opj_compress -i "$p" -o "$tmp/y.j2k" -I -r 20)")"
  echo "  decode lossless:   $(ratio "$(best "$lorq" -f "$tmp/l.j2k" -F "$tmp/x.ppm")" "$(best opj_decompress -i "$tmp/l.j2k" -o "$tmp/y.ppm" -threads 1)")"
  echo "  decode 9/7 20:1:   $(ratio "$(best "$lorq" -f "$tmp/r.j2k" -F "$tmp/x.ppm")" "$(best opj_decompress -i "$tmp/r.j2k" -o "$tmp/y.ppm" -threads 1)")"
done
