#!/usr/bin/env bash
# Times the fixed cost of starting each program, where small files make it most of the
# run: eolconv against cat on the same 1 KiB CR LF file, and maxdemo against /bin/echo 8,
# each started STARTS times in a row, in a folder in memory (/dev/shm where there is one).
# The pairs alternate within each of RUNS rounds; each ratio is the median of the rounds'
# ratios, with the lowest and highest in brackets: the machine may be busy with other work.
# A program that fails stops the script with its message and a failing status.
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"
# shellcheck source=scripts/timing_common.sh
source "$(dirname "$0")/timing_common.sh"

usage() {
  cat <<'EOF'
Usage: scripts/compare_startup.sh BUILD_DIR [STARTS [RUNS]]
Time starting eolconv and maxdemo of BUILD_DIR (a configured and built tree, such as
build/default): eolconv against cat on the same 1 KiB (1024-byte) CR LF file, maxdemo
against /bin/echo 8. Each is started STARTS times in a row (default 300), in RUNS
rounds (default 9); the script prints the median time of one start and the median
ratio of the rounds, with the lowest and highest.

The file lives in a folder made in /dev/shm (else under TMPDIR, /tmp by default), whose
file system is printed, as is the CPU.

  -h, --help  print this help and exit
EOF
}

read_arguments 1 3 '' "$@"
starts=${operands[1]:-300}
runs=${operands[2]:-9}
whole_number STARTS "$starts"
whole_number RUNS "$runs"
build=$(realpath -- "${operands[0]}")
for program in eolconv/eolconv maxdemo/maxdemo; do
  [[ -x $build/$program ]] ||
    { echo "compare_startup: no $program in ${operands[0]}: build it first (cmake --build ...)" >&2; exit 1; }
done
eolconv=$build/eolconv/eolconv
maxdemo=$build/maxdemo/maxdemo
parent=/dev/shm
[[ -d $parent && -w $parent ]] || parent=${TMPDIR:-/tmp}
dir=$(mktemp -d "$parent/compare_startup.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"

# 1 KiB of short CR LF lines, exactly 1024 bytes (the last line cut short).
text=
for ((i = 0; ${#text} < 1024; i++)); do
  text+="line $i of a small file"$'\r\n'
done
printf '%s' "${text:0:1024}" >sample2.txt

run_cat() { cat sample2.txt >copy.txt; }
run_eolconv() { "$eolconv"; }
run_echo() { /bin/echo 8 >/dev/null; }
run_maxdemo() { "$maxdemo" >/dev/null; }

# per_start NAME COMMAND: the mean wall time of one start in microseconds, over $starts
# starts in a row. A failed start stops the script: its time would mean nothing.
per_start() {
  local name=$1 command=$2 t0 t1 status i
  t0=${EPOCHREALTIME/./}
  for ((i = 0; i < starts; i++)); do
    status=0
    "$command" || status=$?
    if ((status != 0)); then
      echo "compare_startup: $name failed (exit status $status)" >&2
      return 1
    fi
  done
  t1=${EPOCHREALTIME/./}
  echo $(((t1 - t0) / starts))
}

cat_us=() eolconv_us=() echo_us=() maxdemo_us=() eolconv_ratios=() maxdemo_ratios=()
for ((run = 0; run < runs; run++)); do
  c=$(per_start cat run_cat)
  e=$(per_start eolconv run_eolconv)
  cmp -s sample.txt <(tr -d '\r' <sample2.txt) || { echo "compare_startup: eolconv's output is wrong" >&2; exit 1; }
  o=$(per_start /bin/echo run_echo)
  m=$(per_start maxdemo run_maxdemo)
  cat_us+=("$c") eolconv_us+=("$e") echo_us+=("$o") maxdemo_us+=("$m")
  eolconv_ratios+=("$(ratio "$e" "$c")") maxdemo_ratios+=("$(ratio "$m" "$o")")
done

echo "CPU: $(grep -m 1 '^model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//')"
echo "folder: $dir, on $(file_system_type .)"
printf '%d rounds of %d starts each, median time of one start:\n' "$runs" "$starts"
printf 'eolconv on %d bytes: cat %.0f us, eolconv %.0f us; eolconv time / cat time %s\n' \
  "$(wc -c <sample2.txt)" \
  "$(median "${cat_us[@]}")" "$(median "${eolconv_us[@]}")" "$(spread "${eolconv_ratios[@]}")"
printf 'maxdemo: /bin/echo 8 %.0f us, maxdemo %.0f us; maxdemo time / echo time %s\n' \
  "$(median "${echo_us[@]}")" "$(median "${maxdemo_us[@]}")" "$(spread "${maxdemo_ratios[@]}")"
