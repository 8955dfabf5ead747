#!/bin/sh
# Installs a build under a prefix and uses the installed tree from outside
# the source tree, as a user of the machine does: the programs, pkg-config,
# the manual pages and the Python module of the system Python.
#
# usage: check-install.sh BUILD_DIR PREFIX
# For a prefix the system does not search (not /usr/local), the search
# paths are set to it.
set -eu

build=$1
prefix=$2
src=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-/usr/bin/python3}
sample=$src/sample/bretagne-160.ppm

cmake --install "$build" --prefix "$prefix" >/dev/null
if [ "$prefix" = /usr/local ]; then
  command -v ldconfig >/dev/null && ldconfig
else
  PATH=$prefix/bin:$PATH
  PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  MANPATH=$prefix/share/man:
  PYTHONPATH=$(ls -d "$prefix"/lib/python3*/dist-packages)
  export PATH PKG_CONFIG_PATH MANPATH PYTHONPATH
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

lorq --version
lorq -f "$sample" -F sample.jp2
echo "pkg-config: liblorq $(pkg-config --modversion liblorq): $(pkg-config --libs liblorq)"
if command -v man >/dev/null; then
  for page in lorq lorqdiff lorqstat lorqclock; do man -w "$page"; done
fi
"$python" - "$sample" sample.jp2 "$prefix" <<'PY'
import sys
import numpy as np
import lorq
sample, coded, prefix = sys.argv[1:]
assert lorq.__file__.startswith(prefix), lorq.__file__
a = lorq.read(coded)
np.testing.assert_array_equal(a, lorq.read(sample))
print(f"python: {lorq.__file__}: {coded} {a.shape} {a.dtype}")
PY
