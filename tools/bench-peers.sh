#!/bin/bash
# Times the JPEG-2000 codec against OpenJPEG and Grok (when installed) on the
# benchmark images and on 16 and 64 megapixel images tiled from them, and
# prints two tables of ratios ours/peer (below 1: we are faster): every codec
# with one thread, and every codec with all cores.
#
# The commands of an image run round by round (each command once per round,
# in turn), so that load drifting on a shared machine touches all of them
# alike; each cell is the median of the rounds, timed to the microsecond.
# Same settings for all: PPM in and out, 6 resolution levels, 64 x 64 code
# blocks, one tile; decoders read the streams OpenJPEG wrote.
#
# Ours runs with threads=N and LORQ_NUM_THREADS=N (the PNM side too).
# Usage: tools/bench-peers.sh [build directory] [rounds]
# Environment: BENCH_DIR (the benchmark images, default ../shared/bench),
# BENCH_SIZES (which images: any of 1.2 3.7 16 64, default all),
# BENCH_THREADS (all cores, default nproc), BENCH_CACHE (where the tiled
# images are kept between runs, default a temporary directory),
# BENCH_MEMORY=1 (also the peak memory of each command at 64 MP),
# BENCH_BASELINE (the build directory of an older lorq, run in the same
# rounds with the same options and shown as a column ours/older, so that a
# change is measured against what came before under the same load),
# BENCH_HT=1 (HT instead: our HT coder against our MQ path, Grok's HT and
# OpenJPH; see below).
#
# HT mode: ours `-O ht`, our MQ path (the same settings without `ht`),
# `grk_compress -M 64` and `ojph_compress` (5 decompositions, 64 x 64
# blocks, `-reversible true` for lossless, 9/7 with `-qstep 0.05` giving
# about 20:1 on the benchmark images); the HT decoders read the HT stream
# ours wrote, our MQ decoder the MQ stream ours wrote. OpenJPH has no thread
# option: its columns are left out of the all-cores table. Grok 10 ignores
# the rate for HT code blocks (its 9/7 encode keeps every bit plane), and a
# decoder that fails on a stream shows "fails" in place of its ratio.
set -e
bin=${1:-build}
rounds=${2:-5}
lorq=$bin/lorq
images=${BENCH_DIR:-$(dirname "$0")/../../shared/bench}
sizes=${BENCH_SIZES:-1.2 3.7 16 64}
nt=${BENCH_THREADS:-$(nproc)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cache=${BENCH_CACHE:-$tmp}
mkdir -p "$cache"
[ -x "$lorq" ] || { echo "no $lorq: build first"; exit 1; }
command -v opj_compress >/dev/null || { echo "opj_compress not installed (libopenjp2-tools)"; exit 1; }
grok=0
command -v grk_compress >/dev/null && command -v grk_decompress >/dev/null && grok=1
[ $grok = 1 ] || echo "(grk_compress not installed (grokj2k-tools): OpenJPEG only)"
ht=${BENCH_HT:-0}
if [ "$ht" = 1 ]; then
  command -v ojph_compress >/dev/null && command -v ojph_expand >/dev/null || { echo "ojph_compress not installed (openjph-tools)"; exit 1; }
fi
base=${BENCH_BASELINE:+$BENCH_BASELINE/lorq}
[ -z "$base" ] || [ -x "$base" ] || { echo "no $base: build the baseline first"; exit 1; }
convert=/usr/bin/convert

# The input of a size: the benchmark images themselves, or the 2560 x 1440
# image tiled to 4096 x 4096 (16.8 MP) and 8192 x 8192 (67.1 MP).
input() {
  case $1 in
    1.2) echo "$images/photo_1280.ppm" ;;
    3.7) echo "$images/safelanding_2560.ppm" ;;
    16 | 64)
      local side=$((${1} == 16 ? 4096 : 8192)) f="$cache/tiled_$1.ppm"
      [ -s "$f" ] || "$convert" -size ${side}x${side} "tile:$images/safelanding_2560.ppm" -depth 8 "ppm:$f"
      echo "$f"
      ;;
  esac
}

# Wall time of a command in seconds, to the microsecond.
elapsed() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo "$*" >>"$tmp/failures"; }
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The commands of a cell: ours, OpenJPEG's, Grok's; $t threads.
cell() {
  local op=$1 p=$2 t=$3
  if [ "$ht" = 1 ]; then
    cell_ht "$@"
    return
  fi
  case $op in
    el)
      cmds=("env LORQ_NUM_THREADS=$t $lorq -f $p -F $tmp/x.jpc -O threads=$t"
        "opj_compress -i $p -o $tmp/y.j2k -threads $t"
        "grk_compress -H $t -i $p -o $tmp/z.j2k") ;;
    er)
      cmds=("env LORQ_NUM_THREADS=$t $lorq -f $p -F $tmp/x.jpc -O threads=$t -O mode=real -O rate=0.05"
        "opj_compress -i $p -o $tmp/y.j2k -threads $t -I -r 20"
        "grk_compress -H $t -i $p -o $tmp/z.j2k -I -r 20") ;;
    dl)
      cmds=("env LORQ_NUM_THREADS=$t $lorq -f $tmp/l.j2k -F $tmp/x.ppm -o threads=$t"
        "opj_decompress -i $tmp/l.j2k -o $tmp/y.ppm -threads $t"
        "grk_decompress -H $t -i $tmp/l.j2k -o $tmp/z.ppm") ;;
    dr)
      cmds=("env LORQ_NUM_THREADS=$t $lorq -f $tmp/r.j2k -F $tmp/x.ppm -o threads=$t"
        "opj_decompress -i $tmp/r.j2k -o $tmp/y.ppm -threads $t"
        "grk_decompress -H $t -i $tmp/r.j2k -o $tmp/z.ppm") ;;
  esac
  [ $grok = 1 ] || unset 'cmds[2]'
  # The older build: our first command with its program.
  [ -z "$base" ] || cmds[3]=${cmds[0]/ $lorq / $base }
}
# HT mode: ours HT, ours MQ, Grok's HT, OpenJPH (one thread only).
cell_ht() {
  local op=$1 p=$2 t=$3 our="env LORQ_NUM_THREADS=$t $lorq"
  case $op in
    el)
      cmds=("$our -f $p -F $tmp/x.jpc -O threads=$t -O ht"
        "$our -f $p -F $tmp/x.jpc -O threads=$t"
        "grk_compress -M 64 -H $t -i $p -o $tmp/z.j2k"
        "ojph_compress -i $p -o $tmp/w.j2c -num_decomps 5 -block_size {64,64} -reversible true") ;;
    er)
      cmds=("$our -f $p -F $tmp/x.jpc -O threads=$t -O ht -O mode=real -O rate=0.05"
        "$our -f $p -F $tmp/x.jpc -O threads=$t -O mode=real -O rate=0.05"
        "grk_compress -M 64 -H $t -i $p -o $tmp/z.j2k -I -r 20"
        "ojph_compress -i $p -o $tmp/w.j2c -num_decomps 5 -block_size {64,64} -qstep 0.05") ;;
    dl | dr)
      local s=${op#d}
      cmds=("$our -f $tmp/h$s.j2c -F $tmp/x.ppm -o threads=$t"
        "$our -f $tmp/m$s.j2c -F $tmp/x.ppm -o threads=$t"
        "grk_decompress -H $t -i $tmp/h$s.j2c -o $tmp/z.ppm"
        "ojph_expand -i $tmp/h$s.j2c -o $tmp/w.ppm") ;;
  esac
  [ $grok = 1 ] || unset 'cmds[2]'
  [ "$t" = 1 ] || unset 'cmds[3]'
  [ -z "$base" ] || cmds[4]=${cmds[0]/ $lorq / $base }
}
label() {
  case $1 in el) echo "encode lossless" ;; er) echo "encode 9/7 20:1" ;; dl) echo "decode lossless" ;; dr) echo "decode 9/7 20:1" ;; esac
}

ops="el er dl dr"
declare -A times
for size in $sizes; do
  p=$(input "$size")
  if [ "$ht" = 1 ]; then
    "$lorq" -f "$p" -F "$tmp/hl.j2c" -T jpc -O ht
    "$lorq" -f "$p" -F "$tmp/hr.j2c" -T jpc -O ht -O mode=real -O rate=0.05
    "$lorq" -f "$p" -F "$tmp/ml.j2c" -T jpc
    "$lorq" -f "$p" -F "$tmp/mr.j2c" -T jpc -O mode=real -O rate=0.05
  else
    opj_compress -i "$p" -o "$tmp/l.j2k" >/dev/null 2>&1
    opj_compress -i "$p" -o "$tmp/r.j2k" -I -r 20 >/dev/null 2>&1
  fi
  for ((r = 0; r < rounds; r++)); do
    for t in 1 "$nt"; do
      for op in $ops; do
        cell "$op" "$p" "$t"
        for k in "${!cmds[@]}"; do
          # shellcheck disable=SC2086
          times[$size,$t,$op,$k]+=" $(elapsed ${cmds[$k]})"
        done
      done
    done
  done
  if [ "${BENCH_MEMORY:-0}" = 1 ] && [ "$size" = 64 ]; then
    echo "peak memory at $size MP (MB): ours, OpenJPEG, Grok"
    for t in 1 "$nt"; do
      for op in $ops; do
        cell "$op" "$p" "$t"
        line="  $(label $op), $t thread(s):"
        for k in "${!cmds[@]}"; do
          # shellcheck disable=SC2086
          /usr/bin/time -o "$tmp/mem" -f "%M" ${cmds[$k]} >/dev/null 2>&1
          line+=" $(($(tail -1 "$tmp/mem") / 1024))"
        done
        echo "$line"
      done
    done
  fi
done

# HT mode's tables: ours HT in s, then ratios ours HT / each other.
if [ "$ht" = 1 ]; then
  for t in 1 "$nt"; do
    echo
    echo "$t thread(s), median of $rounds rounds (ours HT in s; ratios ours HT/other)"
    hdr="| image, operation | ours HT | / ours MQ |"
    [ $grok = 1 ] && hdr+=" / Grok HT |"
    [ "$t" = 1 ] && hdr+=" / OpenJPH |"
    [ -n "$base" ] && hdr+=" / older |"
    echo "$hdr"
    echo "$hdr" | sed 's/[^|]\+/---/g'
    for size in $sizes; do
      for op in $ops; do
        o=$(echo "${times[$size,$t,$op,0]}" | median)
        row=$(printf "%.3f s" "$o")
        cell "$op" "$(input "$size")" "$t"
        for k in 1 2 3 4; do
          [ -n "${times[$size,$t,$op,$k]}" ] || continue
          # A peer that refuses the stream gets no ratio.
          if [ -f "$tmp/failures" ] && grep -Fxq -- "${cmds[$k]}" "$tmp/failures"; then
            row+=" | fails"
            continue
          fi
          v=$(echo "${times[$size,$t,$op,$k]}" | median)
          row+=$(awk -v o="$o" -v v="$v" -v k=$k 'BEGIN { printf (k == 4 ? " | %.3f" : " | %.2f"), o / v }')
        done
        printf "| %-22s | %s |\n" "$size MP $(label $op)" "$row"
      done
    done
  done
  exit 0
fi

for t in 1 "$nt"; do
  echo
  echo "$t thread(s), median of $rounds rounds (ours in s; ratios ours/peer)"
  printf "| %-22s | ours | / OpenJPEG |%s%s\n" "" "$([ $grok = 1 ] && echo ' / Grok |')" "$([ -n "$base" ] && echo ' / older |')"
  printf "|---|---|---|%s%s\n" "$([ $grok = 1 ] && echo '---|')" "$([ -n "$base" ] && echo '---|')"
  for size in $sizes; do
    for op in $ops; do
      o=$(echo "${times[$size,$t,$op,0]}" | median)
      j=$(echo "${times[$size,$t,$op,1]}" | median)
      row=$(awk -v o="$o" -v j="$j" 'BEGIN { printf "%.3f s | %.2f", o, o / j }')
      if [ $grok = 1 ]; then
        g=$(echo "${times[$size,$t,$op,2]}" | median)
        row+=$(awk -v o="$o" -v g="$g" 'BEGIN { printf " | %.2f", o / g }')
      fi
      if [ -n "$base" ]; then
        b=$(echo "${times[$size,$t,$op,3]}" | median)
        row+=$(awk -v o="$o" -v b="$b" 'BEGIN { printf " | %.3f", o / b }')
      fi
      printf "| %-22s | %s |\n" "$size MP $(label $op)" "$row"
    done
  done
done
echo
echo "speed-up of ours, $nt threads over 1 (median times)"
for size in $sizes; do
  for op in $ops; do
    a=$(echo "${times[$size,1,$op,0]}" | median)
    b=$(echo "${times[$size,$nt,$op,0]}" | median)
    awk -v a="$a" -v b="$b" -v n="$size MP $(label $op)" 'BEGIN { printf "  %-22s %.1f x\n", n, a / b }'
  done
done
