#!/usr/bin/env bash
# Times both conversions against cat on large generated text files, in paired runs with a
# warm page cache, and prints the ratios: eolconv on a CR LF file, and eolconv_utod (the
# build's runner of the other direction, not installed) on an LF file. The text is words
# and spaces in lines of random length, about 42 bytes on average, many of them short, as
# in source code and prose. A plain read/write copy (dd with eolconv's block size) is timed
# too: where cat copies inside the kernel (copy_file_range), that copy is the fairer floor
# for a program that reads every byte. Each ratio is the median of the rounds' paired
# ratios, with the lowest and highest in brackets: the machine may be busy with other work.
# A program that fails stops the script with its message and a failing status.
# Usage: compare_with_cat.sh BUILD_DIR [SIZE_MIB] [RUNS]
set -euo pipefail

build=$(realpath "$1")
size_mib=${2:-256}
runs=${3:-9}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

# Random bytes mapped onto text: 6 of the 256 values become LF, the rest letters and spaces.
letters='abcdefghijklmnopqrstuvwxyz abcdefghij klmnopqrstuvwxyz '
map=$'\n\n\n\n\n\n'
for ((i = 0; i < 250; i++)); do
  map+=${letters:i%${#letters}:1}
done
head -c "$((size_mib << 20))" /dev/urandom | LC_ALL=C tr '\000-\377' "$map" >lf.txt
sed 's/$/\r/' lf.txt >crlf.txt

now() { date +%s%N; }

# elapsed NAME COMMAND...: the command's wall time in nanoseconds. A command that fails
# stops the script, with its own message and one naming it: its time would mean nothing.
elapsed() {
  local name=$1 t0 t1 status=0
  shift
  t0=$(now)
  "$@" || status=$?
  t1=$(now)
  if ((status != 0)); then
    echo "compare_with_cat: $name failed (exit status $status)" >&2
    return 1
  fi
  echo $((t1 - t0))
}

seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

# spread RATIO...: the median of the ratios, and their lowest and highest.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ r[NR] = $1 }
    END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
          printf "%.2f (%.2f-%.2f)", m, r[1], r[NR] }'
}

copy_with_cat() { cat "$1" >copy.txt; }
copy_with_dd() { dd if="$1" of=copy.txt bs=1M status=none; }

# compare NAME INPUT OUTPUT PROGRAM: $runs rounds, each timing cat and dd copying INPUT and
# then PROGRAM turning INPUT into OUTPUT in this folder; prints the best times and the
# median (lowest-highest) of the rounds' ratios.
compare() {
  local name=$1 input=$2 output=$3 program=$4 cat_ns=0 dd_ns=0 prog_ns=0 c d p
  local to_cat=() to_dd=()
  cat "$input" >/dev/null # warm the page cache
  for _ in $(seq "$runs"); do
    rm -f copy.txt "$output"
    c=$(elapsed cat copy_with_cat "$input")
    rm -f copy.txt
    d=$(elapsed dd copy_with_dd "$input")
    rm -f copy.txt
    p=$(elapsed "$name" "$program")
    ((cat_ns == 0 || c < cat_ns)) && cat_ns=$c
    ((dd_ns == 0 || d < dd_ns)) && dd_ns=$d
    ((prog_ns == 0 || p < prog_ns)) && prog_ns=$p
    to_cat+=("$(awk -v a="$p" -v b="$c" 'BEGIN { print a / b }')")
    to_dd+=("$(awk -v a="$p" -v b="$d" 'BEGIN { print a / b }')")
  done
  printf '%s on %d MiB, %d rounds: best cat %s s, dd %s s, %s %s s; ratio to cat %s, to dd %s\n' \
    "$name" "$(($(wc -c <"$input") >> 20))" "$runs" "$(seconds "$cat_ns")" "$(seconds "$dd_ns")" \
    "$name" "$(seconds "$prog_ns")" "$(spread "${to_cat[@]}")" "$(spread "${to_dd[@]}")"
}

echo "lines average $(awk 'END { printf "%.1f", (NR ? (total + NR) / NR : 0) } { total += length($0) }' lf.txt) bytes"
mv crlf.txt sample2.txt
compare eolconv sample2.txt sample.txt "$build/eolconv/eolconv"
rm -f sample.txt sample2.txt
mv lf.txt sample.txt
compare utod sample.txt sample2.txt "$build/eolconv/eolconv_utod"
