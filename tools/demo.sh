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

echo "== JPEG-2000: lossless JP2 and back"
"$bin/lorq" -f "$src" -F "$out/lossless.jp2"
"$bin/lorqstat" -f "$out/lossless.jp2"
"$bin/lorq" -f "$out/lossless.jp2" -F "$out/lossless.ppm"
"$bin/lorqdiff" -f "$src" -F "$out/lossless.ppm" -m equal --max && echo "lossless: identical"
ls -l "$src" "$out/lossless.jp2" | awk '{print $5, $NF}'

echo "== JPEG-2000: 5 % of the raw size (irreversible 9/7, three quality layers)"
"$bin/lorq" -f "$src" -F "$out/lossy.jp2" -O rate=0.05 -O mode=real -O ilyrrates=0.01,0.02
"$bin/lorq" -f "$out/lossy.jp2" -F "$out/lossy.ppm"
ls -l "$out/lossy.jp2" | awk '{print $5, $NF}'
echo "PSNR per component (dB):"
"$bin/lorqdiff" -f "$src" -F "$out/lossy.ppm" -m psnr
echo "first layer only:"
"$bin/lorq" -f "$out/lossy.jp2" -F "$out/layer1.ppm" -o maxlyrs=1
"$bin/lorqdiff" -f "$src" -F "$out/layer1.ppm" -m psnr --min

echo "outputs are in $out"
