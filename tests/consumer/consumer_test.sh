#!/bin/sh
# Uses liblorq as a program outside the project does: installs the build
# tree under a prefix, or builds the C program lorqinfo.c against that
# installed tree one way (or with the source tree inside its own CMake
# project, step embed) and checks what it prints for a JP2 file; step cmake
# also builds its C++ twin lorqinfo_cxx.cpp, which uses the installed
# lorq/lorq_cxx.h.
#
# usage: consumer_test.sh STEP BUILD_DIR SOURCE_DIR PREFIX
#   STEP: install | cmake | embed | pkgconfig | pkgconfig-static | python
# Environment: CC, CXX, CMAKE (the cmake program), LORQ_SHARED (ON when the
# build makes a shared library), LORQ_SANITIZE_FLAGS (the compiler flags of
# a sanitizer build, which a program linking its library needs too); for
# the step python: PYTHON (the interpreter) and LORQ_PYTHON_DIR (where the
# module is installed below the prefix).
# Exit status 77 means skipped.
set -eu

step=$1
build=$2
src=$3
prefix=$4
work=$build/consumer
data=$work/data
libdir=$prefix/lib
flags=${LORQ_SANITIZE_FLAGS:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The libraries a program loads: the NEEDED entries of its dynamic section.
needed() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

# Runs the program built in $1 on the JP2 file and compares its line with
# the one expected from the source image's bytes; $2 says whether the
# program must load the shared library ("shared") or contain the library
# ("static").
check_program() {
  prog=$1
  linkage=$2
  if needed "$prog" | grep -q '^liblorq\.so'; then
    [ "$linkage" = shared ] || fail "$prog loads the shared library"
    needed "$prog" | grep -qx 'liblorq\.so\.0' || fail "$prog does not load liblorq.so.0 by its soname"
  else
    [ "$linkage" = static ] || fail "$prog does not load the shared library"
  fi
  got=$(LD_LIBRARY_PATH=$libdir "$prog" "$data/sample.jp2")
  want=$(cat "$data/expected")
  [ "$got" = "$want" ] || fail "$prog printed '$got', expected '$want'"
  echo "$prog: $got"
}

case $step in
  install)
    rm -rf "$prefix" "$work"
    mkdir -p "$data"
    "$CMAKE" --install "$build" --prefix "$prefix" >/dev/null
    for f in include/lorq/lorq_image.h include/lorq/lorq_export.h include/lorq/lorq_cxx.h lib/pkgconfig/liblorq.pc \
        lib/cmake/liblorq/liblorqConfig.cmake lib/liblorq.a \
        bin/lorq bin/lorqdiff bin/lorqstat bin/lorqclock share/man/man1/lorq.1 share/man/man1/lorqdiff.1 \
        share/man/man1/lorqstat.1 share/man/man1/lorqclock.1; do
      [ -e "$prefix/$f" ] || fail "$f is not installed"
    done
    if [ "$LORQ_SHARED" = ON ]; then
      soname=$(readelf -d "$libdir/liblorq.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [ "$soname" = liblorq.so.0 ] || fail "the soname is '$soname'"
      [ -L "$libdir/liblorq.so.0" ] || fail "liblorq.so.0 is not a link to the versioned file"
    fi
    # A JP2 file written by the installed transcoder (which also shows that
    # the installed programs find their library), and the line lorqinfo
    # must print for it: the samples of the lossless JP2 file are those of
    # the source image, whose last 160 x 120 x 3 bytes they are.
    "$prefix/bin/lorq" -f "$src/sample/bretagne-160.ppm" -F "$data/sample.jp2"
    sum=$(tail -c 57600 "$src/sample/bretagne-160.ppm" | od -An -v -tu1 |
      awk '{ for (i = 1; i <= NF; i++) s += $i } END { print s }')
    echo "jp2 3 160 120 8 $sum" >"$data/expected"
    ;;
  cmake)
    "$CMAKE" -S "$src/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
    "$CMAKE" --build "$work/cmake" >/dev/null
    if [ "$LORQ_SHARED" = ON ]; then linkage=shared; else linkage=static; fi
    check_program "$work/cmake/lorqinfo" $linkage
    check_program "$work/cmake/lorqinfo_cxx" $linkage
    ;;
  embed)
    # The library built from its sources by the program's project
    # (add_subdirectory), in the same kind as this build: static or shared.
    "$CMAKE" -S "$src/tests/consumer/embed" -B "$work/embed" -DLORQ_SOURCE_DIR="$src" \
      -DCMAKE_BUILD_TYPE=Debug -DBUILD_SHARED_LIBS="$LORQ_SHARED" -DLORQ_PYTHON=OFF \
      -DCMAKE_C_COMPILER="$CC" >/dev/null
    "$CMAKE" --build "$work/embed" --target lorqinfo --parallel 4 >/dev/null
    if [ "$LORQ_SHARED" = ON ]; then linkage=shared; else linkage=static; fi
    libdir=$work/embed/liblorq
    check_program "$work/embed/lorqinfo" $linkage
    ;;
  pkgconfig | pkgconfig-static)
    command -v pkg-config >/dev/null || { echo "skipped: pkg-config is not installed"; exit 77; }
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    mkdir -p "$work/$step"
    prog=$work/$step/lorqinfo
    if [ "$step" = pkgconfig ]; then
      [ -e "$libdir/liblorq.so" ] || {
        echo "skipped: no shared library in this build (configure with -DBUILD_SHARED_LIBS=ON)"
        exit 77
      }
      # shellcheck disable=SC2046
      "$CC" $flags -o "$prog" "$src/tests/consumer/lorqinfo.c" $(pkg-config --cflags --libs liblorq)
      check_program "$prog" shared
    else
      # A wholly static program, unless the sanitizers (which need their
      # shared run-time) are in use; then the static library must be the
      # only one installed.
      static=-static
      if [ -n "$flags" ]; then
        [ ! -e "$libdir/liblorq.so" ] || {
          echo "skipped: a sanitizer build with a shared library links no static program"
          exit 77
        }
        static=
      fi
      # shellcheck disable=SC2046
      "$CC" $flags $static -o "$prog" "$src/tests/consumer/lorqinfo.c" \
        $(pkg-config --static --cflags --libs liblorq)
      check_program "$prog" static
    fi
    ;;
  python)
    # The installed Python module, given the same file.
    module=$(ls "$prefix/$LORQ_PYTHON_DIR"/lorq.*.so 2>/dev/null) || fail "no Python module in $LORQ_PYTHON_DIR"
    got=$(PYTHONPATH=$prefix/$LORQ_PYTHON_DIR "$PYTHON" -c '
import sys, lorq
a, info = lorq.read(sys.argv[1], info=True)
assert lorq.__file__.startswith(sys.argv[2]), lorq.__file__
print(info["format"], a.shape[2], a.shape[1], a.shape[0], info["components"][0]["prec"], int(a.sum()))
' "$data/sample.jp2" "$prefix")
    want=$(cat "$data/expected")
    [ "$got" = "$want" ] || fail "the module printed '$got', expected '$want'"
    echo "$module: $got"
    ;;
  *)
    fail "unknown step $step"
    ;;
esac
