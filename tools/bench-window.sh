#!/bin/bash
# Cost of decoding part of a large image against the whole of it and
# against OpenJPEG: time and peak memory (GNU time) of
#   a 32768 x 32768 grey lossless single-tile stream with PLT: the whole
#     image, a 1024 x 1024 window, reduce=4;
#   a 65536 x 65536 RGB stream (9/7, 1024 x 1024 tiles, PLT, TLM): a
#     2048 x 2048 window, and a band of 1/16 of the image (the whole decode
#     is estimated as 16 times that).
# The streams are made with our encoder from tiled copies of a benchmark
# photograph in a scratch directory (about 2 GB, plus 13 GB passing through
# the encoder's temporary image files) and removed afterwards.
# Usage: tools/bench-window.sh [build directory] [scratch directory]
set -e
bin=$(realpath "${1:-build}")
tmp=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/lorq-window.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
here=$(dirname "$(realpath "$0")")
images=${BENCH_DIR:-$here/../../shared/bench}
command -v opj_decompress >/dev/null || { echo "opj_decompress not installed (libopenjp2-tools)"; exit 1; }
cd "$tmp"

measure() {  # label command...: prints label, seconds, peak MB
  local label=$1
  shift
  /usr/bin/time -o t -f "%e %M" "$@" >/dev/null 2>&1 || { echo "$label: failed"; return; }
  awk -v l="$label" '{ printf "%-34s %8.2f s %8.0f MB\n", l, $1, $2 / 1024 }' t
}

python3 "$here/bench-tile-image.py" "$images/safelanding_2560.ppm" grey.pgm 32768 32768 1
"$bin/lorq" -f grey.pgm -F grey.jpc -O plt
rm -f grey.pgm
win=16384,16384,17408,17408
measure "grey 32k: ours whole" "$bin/lorq" -f grey.jpc -F out.pgm
rm -f out.pgm
measure "grey 32k: OpenJPEG whole" opj_decompress -i grey.jpc -o out.pgm
rm -f out.pgm
measure "grey 32k: ours window 1024" "$bin/lorq" -f grey.jpc -o area=$win -F out.pgm
measure "grey 32k: ours window 1024, 1 thread" "$bin/lorq" -f grey.jpc -o "area=$win threads=1" -F out.pgm
measure "grey 32k: OpenJPEG window 1024" opj_decompress -i grey.jpc -d $win -o out.pgm
measure "grey 32k: ours reduce=4" "$bin/lorq" -f grey.jpc -o reduce=4 -F out.pgm
measure "grey 32k: ours reduce=4, 1 thread" "$bin/lorq" -f grey.jpc -o "reduce=4 threads=1" -F out.pgm
measure "grey 32k: OpenJPEG -r 4" opj_decompress -i grey.jpc -r 4 -o out.pgm
rm -f grey.jpc out.pgm

python3 "$here/bench-tile-image.py" "$images/photo_1280.ppm" /dev/stdout 65536 65536 0 |
  "$bin/lorq" -t pnm -F rgb.jp2 -O "mode=real rate=0.1 tilewidth=1024 tileheight=1024 plt tlm" 2>/dev/null
win=32000,32000,34048,34048
measure "rgb 64k: ours window 2048" "$bin/lorq" -f rgb.jp2 -o area=$win -F out.ppm
measure "rgb 64k: ours window 2048, 1 thread" "$bin/lorq" -f rgb.jp2 -o "area=$win threads=1" -F out.ppm
measure "rgb 64k: OpenJPEG window 2048" opj_decompress -i rgb.jp2 -d $win -o out.ppm
measure "rgb 64k: ours 1/16 band" "$bin/lorq" -f rgb.jp2 -o area=0,0,65536,4096 -F out.ppm
rm -f out.ppm
measure "rgb 64k: OpenJPEG 1/16 band" opj_decompress -i rgb.jp2 -d 0,0,65536,4096 -o out.ppm
rm -f out.ppm
