#!/bin/bash
# Prints the MD5 sums of what the transcoder of a build writes for a fixed
# corpus: code streams and JP2 files it encodes from the sample photograph,
# the shared photographs and a few conformance references with option sets
# covering every progression order, tiles, precincts, layers, each
# code-block style, both wavelets, rate control, PLT/TLM and one and
# fifteen threads; and the samples it decodes from every conformance code
# stream and JP2 file and from each of those encodings, with one and
# fifteen threads and a few decoder options.  One line per case: its name
# and the sum of the output (or "failed STATUS").
#
# Work that must not change the codec's output is checked against the sums
# of the tree before it:
#   tools/corpus-hashes.sh build | diff tools/corpus-hashes.txt -
# or, the same, "tools/corpus-hashes.sh --check build", which the test
# "corpus" runs.  A change that alters the output on purpose must rewrite
# tools/corpus-hashes.txt with this script in the same commit and say why
# in its message; anyone else who finds a difference has changed the
# output by mistake.
#
# usage: corpus-hashes.sh [--check] BUILD_DIR [TESTDATA_DIR]
# TESTDATA_DIR defaults to ../shared/testdata beside the source tree.
# --check compares the sums with tools/corpus-hashes.txt and fails on any
# difference, which it prints.  Exit status 77 (skipped) when the test data
# is absent.
set -eu

if [ "${1:-}" = --check ]; then
  shift
  self=$(cd "$(dirname "$0")" && pwd)
  status=0
  sums=$("$self/corpus-hashes.sh" "$@") || status=$?
  [ $status -eq 0 ] || { echo "$sums"; exit $status; }
  if ! diff "$self/corpus-hashes.txt" - <<<"$sums"; then
    echo "the output differs from tools/corpus-hashes.txt (<: recorded, >: this build)" >&2
    exit 1
  fi
  echo "$(wc -l <"$self/corpus-hashes.txt") cases, all as recorded"
  exit 0
fi

build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
data=${2:-$root/../shared/testdata}
lorq=$build/lorq
[ -x "$lorq" ] || { echo "no transcoder at $lorq" >&2; exit 1; }
if [ ! -d "$data/conformance" ] || [ ! -d "$data/jp2" ] || [ ! -f "$data/images/bretagne1.ppm" ]; then
  echo "skipped: the shared test data is not at $data"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs the transcoder with the given arguments writing $tmp/out, and prints
# the case name with the sum of the output.
run() {
  local name=$1
  shift
  rm -f "$tmp/out"
  local status=0
  "$lorq" "$@" -F "$tmp/out" >/dev/null 2>&1 || status=$?
  if [ $status -eq 0 ]; then
    echo "$name $(md5sum <"$tmp/out" | cut -d' ' -f1)"
  else
    echo "$name failed $status"
  fi
}

# Decodes the stream $2 of format $3 to $4 with one and fifteen threads and
# the decoder options $5.
decode() {
  local name=$1 file=$2 fmt=$3 outfmt=$4 opts=${5:-}
  local t
  for t in 1 15; do
    run "dec/$name/t$t" -f "$file" -t "$fmt" -T "$outfmt" -o "threads=$t${opts:+ $opts}"
  done
}

# The sources: the sample photograph, the two shared photographs and two
# conformance references for other kinds of image (grey 8-bit and 12-bit).
sample=$root/sample/bretagne-160.ppm
photo1=$data/images/bretagne1.ppm
photo2=$data/images/cevennes2.ppm
grey8=$data/conformance/c1p0_01_0.pgx
grey12=$data/conformance/c1p0_05_0.pgx

# name source format options: every encoding runs with threads=1 and
# threads=15, and its output is decoded again.
cases=(
  "default|$sample|jpc|"
  "default-jp2|$sample|jp2|"
  "photo1-default|$photo1|jpc|"
  "photo2-default|$photo2|jp2|"
  "grey8|$grey8|jpc|"
  "grey12|$grey12|jpc|numrlvls=4"
  "grey12-real|$grey12|jpc|mode=real rate=0.1"
  "lrcp|$photo1|jpc|prg=lrcp tilewidth=256 tileheight=192 prcwidth=64 prcheight=32 ilyrrates=0.02,0.05,0.1 numrlvls=5"
  "rlcp|$photo1|jpc|prg=rlcp tilewidth=256 tileheight=192 prcwidth=64 prcheight=32 ilyrrates=0.02,0.05,0.1 numrlvls=5"
  "rpcl|$photo1|jpc|prg=rpcl tilewidth=256 tileheight=192 prcwidth=64 prcheight=32 ilyrrates=0.02,0.05,0.1 numrlvls=5"
  "pcrl|$photo1|jpc|prg=pcrl tilewidth=256 tileheight=192 prcwidth=64 prcheight=32 ilyrrates=0.02,0.05,0.1 numrlvls=5"
  "cprl|$photo1|jpc|prg=cprl tilewidth=256 tileheight=192 prcwidth=64 prcheight=32 ilyrrates=0.02,0.05,0.1 numrlvls=5"
  "real-rpcl|$photo2|jpc|mode=real prg=rpcl tilewidth=300 tileheight=200 prcwidth=128 prcheight=128 rate=0.1 ilyrrates=0.01,0.03"
  "tilegrid|$sample|jpc|imgareatlx=7 imgareatly=3 tilegrdtlx=5 tilegrdtly=1 tilewidth=64 tileheight=48"
  "lazy|$photo1|jpc|lazy"
  "termall|$photo1|jpc|termall"
  "segsym|$photo1|jpc|segsym"
  "vcausal|$photo1|jpc|vcausal"
  "pterm|$photo1|jpc|pterm"
  "resetprob|$photo1|jpc|resetprob"
  "allmodes|$photo2|jpc|lazy termall segsym vcausal pterm resetprob"
  "allmodes-real|$photo2|jpc|mode=real rate=0.2 lazy termall segsym vcausal pterm resetprob ilyrrates=0.05"
  "real-rate005|$photo1|jpc|mode=real rate=0.05"
  "real-rate02|$photo2|jp2|mode=real rate=0.2"
  "real-bytes|$photo1|jpc|mode=real rate=20000B"
  "int-rate|$photo2|jpc|rate=0.1 ilyrrates=0.02,0.05"
  "real-layers|$photo1|jpc|mode=real ilyrrates=0.005,0.01,0.02,0.04 rate=0.08"
  "cblk-gbits|$photo2|jpc|cblkwidth=32 cblkheight=16 numgbits=1 numrlvls=3 nomct"
  "sop-eph|$sample|jpc|sop eph prg=rpcl prcwidth=32 prcheight=32 ilyrrates=0.1"
  "plt-tlm|$photo1|jpc|plt tlm tilewidth=200 tileheight=200 prcwidth=64 prcheight=64 ilyrrates=0.05"
  "plt-tlm-jp2|$photo2|jp2|plt tlm mode=real rate=0.1 tilewidth=320 tileheight=240"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name src fmt opts <<<"$c"
  for t in 1 15; do
    run "enc/$name/t$t" -f "$src" -T "$fmt" -O "threads=$t${opts:+ $opts}"
  done
  # The stream written with fifteen threads (the same bytes as with one,
  # when the sums agree) is decoded again.
  cp "$tmp/out" "$tmp/enc.$fmt"
  decode "enc/$name" "$tmp/enc.$fmt" "$fmt" pnm
  case $name in
    lrcp | rpcl | plt-tlm)
      # Tiled streams: a part of the image, one tile, and lower resolution.
      decode "enc/$name/area" "$tmp/enc.$fmt" "$fmt" pnm "area=100,50,400,300"
      decode "enc/$name/tile" "$tmp/enc.$fmt" "$fmt" pnm "tile=3"
      decode "enc/$name/reduce2" "$tmp/enc.$fmt" "$fmt" pnm "reduce=2"
      ;;
  esac
done

# Every conformance stream and JP2 file, decoded in full to MIF (which
# holds any number of components of any size and precision); a few also at
# lower resolution, with fewer layers and in part.
for f in "$data"/conformance/*.j2k; do
  decode "$(basename "$f")" "$f" jpc mif
done
for f in "$data"/jp2/*.jp2; do
  decode "$(basename "$f")" "$f" jp2 mif
done
for f in p0_03 p0_04 p0_09 p0_16; do
  decode "$f.j2k/reduce1" "$data/conformance/$f.j2k" jpc mif "reduce=1"
  decode "$f.j2k/maxlyrs1" "$data/conformance/$f.j2k" jpc mif "maxlyrs=1"
done
