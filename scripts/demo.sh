#!/usr/bin/env bash
# Runs both programs as a first look: maxdemo, then eolconv on a copy of the shipped
# CR LF example in a scratch folder of the build tree (the demo target runs it: cmake
# --workflow --preset demo). DIR is removed and made anew.
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
  echo "Usage: scripts/demo.sh MAXDEMO EOLCONV EXAMPLE DIR"
  echo "Run the programs MAXDEMO and EOLCONV, the latter on a copy of EXAMPLE in DIR."
}
read_arguments 4 4 '' "$@"
maxdemo=${operands[0]} eolconv=${operands[1]} example=${operands[2]} dir=${operands[3]}

describe() {
  printf '  %-12s %6d bytes, %4d CR, %4d LF\n' "$1" "$(wc -c <"$1")" \
    "$(tr -cd '\r' <"$1" | wc -c)" "$(tr -cd '\n' <"$1" | wc -c)"
}

echo "maxdemo prints: $("$maxdemo")"

rm -rf "$dir"
mkdir -p "$dir"
cp "$example" "$dir/sample2.txt"
cd "$dir"
"$eolconv"
echo "eolconv in $dir:"
describe sample2.txt
describe sample.txt
