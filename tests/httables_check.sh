#!/bin/bash
# The committed code tables of the high-throughput block coder are the ones
# their data files give. Usage: httables_check.sh SOURCE_DIR TABLE_DIR
src=$1 data=$2
if [ ! -f "$data/cxtvlc-initial.tsv" ]; then
  echo "skipped: the code tables' data files are not in $data"
  exit 77
fi
command -v python3 >/dev/null || { echo "skipped: no python3"; exit 77; }
python3 "$src/tools/gen-httables.py" "$data" - | diff -u "$src/src/liblorq/jpc/t1/jpc_httables.h" - &&
  echo "jpc_httables.h is as its data files give"
