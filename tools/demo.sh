#!/bin/sh
# Demonstration job: transcodes the sample photograph shipped in sample/
# through the formats the library handles, then describes and compares the
# results.  Usage: tools/demo.sh [build directory]
set -e
bin=${1:-build}
src=$(dirname "$0")/../sample/bretagne-160.ppm
out=${TMPDIR:-/tmp}/lorq-demo
mkdir -p "$out"

echo "== lorqstat $src"
"$bin/lorqstat" -f "$src"

echo "== PPM -> plain-text PNM -> PPM"
"$bin/lorq" -f "$src" -F "$out/plain.pnm" -O text
"$bin/lorq" -f "$out/plain.pnm" -F "$out/back.ppm"
"$bin/lorqstat" -f "$out/back.ppm"
"$bin/lorqdiff" -f "$src" -F "$out/back.ppm" -m equal && echo "round trip: identical"

echo "== sRGB colour conversion (sRGB to sRGB: differences are truncation only)"
"$bin/lorq" -f "$src" -F "$out/srgb.ppm" --force-srgb
"$bin/lorqstat" -f "$out/srgb.ppm"
echo "PSNR per component (dB):"
"$bin/lorqdiff" -f "$src" -F "$out/srgb.ppm" -m psnr
echo "peak absolute error:"
"$bin/lorqdiff" -f "$src" -F "$out/srgb.ppm" -m pae --max

echo "outputs are in $out"
