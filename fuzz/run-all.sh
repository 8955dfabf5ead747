#!/usr/bin/env bash
# Runs every fuzz harness of a build briefly, several at a time, each from
# its seeds: the files under fuzz/corpus/<format> and the shared test files
# of that format.  Fails when a harness finds a crash, a leak, undefined
# behaviour, a timeout or runaway memory, printing its log.
#
#   fuzz/run-all.sh BUILD_DIR [SECONDS [SHARED_TESTDATA_DIR]]
#
# BUILD_DIR was configured with -DLORQ_FUZZ=ON; SECONDS (default 20) is each
# harness's time; the shared data default to ../shared/testdata beside the
# source tree.  Harnesses built without libFuzzer (not clang) replay their
# seeds once instead.  New inputs go to a scratch directory; the seeds in the
# tree are not changed.  FUZZ_JOBS sets how many harnesses run at once
# (default: the number of processors, at most 8).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run-all.sh BUILD_DIR [SECONDS [SHARED_TESTDATA_DIR]]}" && pwd)
secs=${2:-20}
shared=${3:-$here/../../shared/testdata}
bindir=$build/fuzz
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

# One thread a harness: several run at once.
export LORQ_NUM_THREADS=${LORQ_NUM_THREADS:-1}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lorq-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The shared test files of a format by their extensions, none over 32 KB.
shared_files() {
  [ -d "$shared" ] || return 0
  local args=() e
  for e in "$@"; do args+=(-o -name "*.$e"); done
  find "$shared" -type f -size -32k \( "${args[@]:1}" \) | sort
}

# seed DIR FORMAT [PREFIX]: copies the seeds of FORMAT into DIR, each after
# the byte PREFIX (octal) when given.
seed() {
  local dir=$1 fmt=$2 prefix=${3:-} exts f n=0
  case $fmt in
    pnm) exts="pnm ppm pgm pbm" ;;
    jpc) exts="j2k j2c jpc jhc" ;;
    jp2) exts="jp2 jph" ;;
    tif) exts="tif tiff" ;;
    jpg) exts="jpg jpeg" ;;
    *) exts=$fmt ;;
  esac
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  for f in "$here/corpus/$fmt"/* $(shared_files $exts); do
    [ -f "$f" ] || continue
    n=$((n + 1))
    if [ -n "$prefix" ]; then
      { printf "\\$prefix"; cat "$f"; } > "$dir/$fmt-$n"
    else
      cp "$f" "$dir/$fmt-$n"
    fi
  done
}

# The harnesses with the formats whose files seed them.  The harness "all"
# takes the format id as its first byte (0 mif ... 9 tif), the "opts" ones
# a choice of decoder options, the encoder and option-text harnesses their
# own seeds (fuzz/corpus/encode, fuzz/corpus/options).
fmts=(mif pnm bmp ras jp2 jpc jpg pgx png tif)
targets=()
for t in "$bindir"/lorq_fuzz_*; do
  [ -x "$t" ] && targets+=("$(basename "$t" | sed 's/^lorq_fuzz_//')")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz harnesses in $bindir" >&2
  exit 1
fi
for t in "${targets[@]}"; do
  seeds=$scratch/seeds-$t
  mkdir -p "$seeds" "$scratch/new-$t"
  case $t in
    all) for i in "${!fmts[@]}"; do seed "$seeds" "${fmts[$i]}" "$(printf %03o "$i")"; done ;;
    jp2opts | jpcopts) seed "$seeds" "${t%opts}" 001; seed "$seeds-b" "${t%opts}" 003 ;;
    encode | options) if [ -d "$here/corpus/$t" ]; then cp -r "$here/corpus/$t/." "$seeds/"; fi ;;
    icc) ;;
    *) seed "$seeds" "$t" ;;
  esac
done

run_one() {
  local t=$1 seeds=$scratch/seeds-$1
  local dirs=("$seeds")
  [ -d "$seeds-b" ] && dirs+=("$seeds-b")
  if (cd "$scratch" && "$bindir/lorq_fuzz_$t" "$scratch/new-$t" "${dirs[@]}" -seed=1 -max_total_time="$secs" \
        -max_len=32768 -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$scratch/$t-" \
        > "$scratch/$t.log" 2>&1); then
    echo "fuzz $t: $(grep -aE '^stat::number_of_executed_units|^ran ' "$scratch/$t.log" | tr '\n' ' ')"
  else
    echo "fuzz $t FAILED:" >&2
    tail -n 80 "$scratch/$t.log" >&2
    mkdir -p "$build/fuzz-artifacts"
    cp "$scratch/$t-"* "$build/fuzz-artifacts/" 2>/dev/null && echo "inputs kept in $build/fuzz-artifacts" >&2
    return 1
  fi
}
export -f run_one
export scratch bindir secs build

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
