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
"$bin/lorqstat" "$src"

echo "== PPM -> plain-text PNM -> PPM"
"$bin/lorq" -f "$src" -F "$out/plain.pnm" -O text
"$bin/lorq" -f "$out/plain.pnm" -F "$out/back.ppm"
"$bin/lorqstat" "$out/back.ppm"
"$bin/lorqdiff" -f "$src" -F "$out/back.ppm" -m equal && echo "round trip: identical"

echo "== green component -> PGX -> PGM"
"$bin/lorq" -f "$src" --cmptno 1 -F "$out/green.pgx"
"$bin/lorqstat" "$out/green.pgx"
"$bin/lorq" -f "$out/green.pgx" -F "$out/green.pgm"

echo "== sRGB conversion of the grey image"
"$bin/lorq" -f "$out/green.pgm" -F "$out/green-rgb.ppm" --force-srgb
"$bin/lorqstat" "$out/green-rgb.ppm"
echo "PSNR of the green component against the original:"
"$bin/lorqdiff" -f "$out/green.pgm" -F "$out/green-rgb.ppm" -m psnr || true

echo "outputs are in $out"
