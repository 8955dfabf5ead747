#!/bin/sh
# Runs one example program of the guide (docs/examples/NAME.c) on the sample
# photograph and on files of the shared test data, and checks what it prints
# and writes.  Parts that need absent test data are left out; the test then
# reports itself skipped (status 77) after running the rest.
#
# usage: run_example.sh NAME PROGRAM SOURCE_DIR TESTDATA_DIR
set -eu

name=$1
prog=$2
src=$3
data=$4
sample=$src/sample/bretagne-160.ppm
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
skipped=""

# fail MESSAGE: shows the output of the last run and ends the test.
fail() {
  [ ! -f last.out ] || { echo "--- output:"; cat last.out; }
  [ ! -s last.err ] || { echo "--- standard error:"; head -50 last.err; }
  echo "FAIL: $*"
  exit 1
}

# run OUT ARGS...: runs the program, its standard output into OUT (and
# last.out), its standard error into last.err; it must succeed.
run() {
  out=$1
  shift
  echo "+ $(basename "$prog") $*"
  status=0
  "$prog" "$@" >last.out 2>last.err || status=$?
  cp last.out "$out"
  [ "$status" -eq 0 ] || fail "ended with status $status"
}

# expect FILE PATTERN...: each extended regular expression matches a line.
expect() {
  file=$1
  shift
  for pattern in "$@"; do
    grep -Eq -- "$pattern" "$file" || fail "no line matching: $pattern"
  done
}

# need FILE: true if the test data file exists, else notes the skip.
need() {
  [ -f "$1" ] && return 0
  skipped="$skipped $1"
  return 1
}

case $name in
  decode)
    run out "$sample"
    expect out '^pnm: 3 components, sRGB, grid \(0, 0\) to \(160, 120\)$' \
      '^component 2: 160 x 120 samples at \(0, 0\), steps 1 x 1, 8 bits unsigned, mean [0-9.]+$'
    # Subsampled components: the grid spans 1024 x 1024, components 2 and
    # 3 hold half as many samples each way.
    if need "$data/conformance/p0_05.j2k"; then
      run out "$data/conformance/p0_05.j2k"
      expect out '^jpc: 4 components, .* grid \(0, 0\) to \(1024, 1024\)$' \
        '^component 0: 1024 x 1024 samples at \(0, 0\), steps 1 x 1, 8 bits unsigned' \
        '^component 3: 512 x 512 samples at \(0, 0\), steps 2 x 2, 8 bits unsigned'
    fi
    ;;
  encode)
    run out "$sample" out.jp2
    expect out '^out.jp2: [0-9]+ bytes for 57600 bytes of samples$' 'lossless code stream: [0-9]+ bytes, exact$'
    # At most 5 % of the raw size; the first layer alone is worse than all.
    size=$(wc -c <out.jp2)
    [ "$size" -le 2880 ] || fail "out.jp2 has $size bytes, more than 5 % of 57600"
    awk '/^PSNR/ { if (!($2 > 20 && $2 > $7 + 1)) exit 1; found = 1 } END { exit !found }' out ||
      fail "PSNR of all layers not above 20 dB and above that of the first layer"
    ;;
  colour)
    run out "$sample" grey.pgm grey
    expect out '^grey.pgm: grey, 1 component$'
    run out grey.pgm rgb.ppm srgb
    expect out '^rgb.ppm: sRGB, 3 components$'
    head -c 2 grey.pgm | grep -q P5 || fail "grey.pgm is not a binary PGM file"
    head -c 2 rgb.ppm | grep -q P6 || fail "rgb.ppm is not a binary PPM file"
    # sYCC with half-width chroma: resampled, then converted.
    if need "$data/corrupt/issue411-ycc422.jp2"; then
      run out "$data/corrupt/issue411-ycc422.jp2" ycc.ppm srgb
      expect out '^ycc.ppm: sRGB, 3 components$'
    fi
    # A target that is not a colour space is refused.
    if "$prog" "$sample" x.ppm cmyk >/dev/null 2>&1; then fail "target cmyk accepted"; fi
    ;;
  errors)
    # Not an image: detection fails, and no codec has anything to say.
    run out "$src/docs/examples/errors.c"
    expect out '^decoding: failed$' '^kind: unsupported feature$' \
      '^encoding with "rate=abc": failed$' '^kind: bad option$' '^error: invalid value for option rate: abc$' \
      '^encoding with "rate=0.25 colour=blue": succeeded$' '^warning: ignoring invalid option colour$' \
      '^encoding with "rate=0.25 numrlvls=3": succeeded$'
    if grep -q '^decoding: failed$' out && [ "$(sed -n 3p out)" != 'encoding with "rate=abc": failed' ]; then
      fail "a failed detection left a message"
    fi
    if need "$data/corrupt/edf_c2_1000671.jp2"; then
      run out "$data/corrupt/edf_c2_1000671.jp2"
      expect out '^decoding: failed$' '^kind: resource limit$' '^error: image too large: '
    fi
    # The debug level makes the JP2 decoder name the boxes it reads.
    if need "$data/jp2/file1.jp2"; then
      run out "$data/jp2/file1.jp2" 1
      expect out '^decoding: succeeded$' '^box type JP2C$'
      run out "$data/jp2/file1.jp2" 0
      if grep -q '^box type' out; then fail "box types printed at debug level 0"; fi
    fi
    ;;
  owners)
    run out "$sample" out.bmp
    expect out '^out.bmp: bmp, 160 x 120, 3 components$'
    head -c 2 out.bmp | grep -q BM || fail "out.bmp is not a BMP file"
    # The BMP file holds the samples of the photograph.
    run out out.bmp back.ppm
    tail -c 57600 "$sample" >want.raw
    tail -c 57600 back.ppm >got.raw
    cmp -s want.raw got.raw || fail "the samples of back.ppm differ from the photograph's"
    # Failures end with status 1 after a message, the input closed (the
    # leak checker of a sanitizer build sees what is left open).
    for args in "no-such-file.ppm x.bmp" "$src/docs/examples/owners.cpp x.bmp" "$sample x.pgx"; do
      status=0
      # shellcheck disable=SC2086
      "$prog" $args >last.out 2>last.err || status=$?
      [ "$status" -eq 1 ] || fail "owners $args ended with status $status, not 1"
    done
    grep -q '^cannot encode x.pgx:$' last.err || fail "no message for the failed encoding"
    grep -q '^error: ' last.err || fail "the encoder's message is not shown"
    ;;
  *)
    fail "no checks for example $name"
    ;;
esac

if [ -n "$skipped" ]; then
  echo "skipped in part: test data not found:$skipped"
  exit 77
fi
echo "example $name: all checks passed"
