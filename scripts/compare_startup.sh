#!/usr/bin/env bash
# Times the fixed cost of starting each program, where small files make it most of the
# run: eolconv against cat on the same 1 KiB CR LF file, and maxdemo against /bin/echo 8,
# each started STARTS times in a row, in a folder in memory (/dev/shm where there is one).
# The pairs alternate within each of RUNS rounds; each ratio is the median of the rounds'
# ratios, with the lowest and highest in brackets: the machine may be busy with other work.
# A program that fails stops the script with its message and a failing status.
# Usage: compare_startup.sh BUILD_DIR [STARTS] [RUNS]
set -euo pipefail

build=$(realpath "$1")
starts=${2:-300}
runs=${3:-9}
eolconv=$build/eolconv/eolconv
maxdemo=$build/maxdemo/maxdemo
parent=/dev/shm
[[ -d $parent && -w $parent ]] || parent=${TMPDIR:-/tmp}
dir=$(mktemp -d "$parent/compare_startup.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"

# 1 KiB of short CR LF lines.
text=
for ((i = 0; ${#text} < 1024 - 24; i++)); do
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

# spread RATIO...: the median of the ratios, and their lowest and highest.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ r[NR] = $1 }
    END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
          printf "%.2f (%.2f-%.2f)", m, r[1], r[NR] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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

printf '%d rounds of %d starts each, median time of one start:\n' "$runs" "$starts"
printf 'eolconv on 1 KiB: cat %d us, eolconv %d us; ratio to cat %s\n' \
  "$(median "${cat_us[@]}")" "$(median "${eolconv_us[@]}")" "$(spread "${eolconv_ratios[@]}")"
printf 'maxdemo: /bin/echo 8 %d us, maxdemo %d us; ratio to echo %s\n' \
  "$(median "${echo_us[@]}")" "$(median "${maxdemo_us[@]}")" "$(spread "${maxdemo_ratios[@]}")"
