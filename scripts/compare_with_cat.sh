#!/usr/bin/env bash
# Times both conversions against cat on large generated text files, in paired runs with a
# warm page cache, and prints the ratios: eolconv on a CR LF file, and eolconv_utod (the
# benchmark build's runner of the other direction) on an LF file. The text is words and
# spaces in lines of random length, about 42 bytes on average, many of them short, as in
# source code and prose. A plain read/write copy (dd with eolconv's block size) is timed
# too: where cat copies inside the kernel (copy_file_range), that copy is the fairer floor
# for a program that reads every byte.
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

# elapsed COMMAND...: the command's wall time in nanoseconds.
elapsed() {
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  echo $((t1 - t0))
}

seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

copy_with_cat() { cat "$1" >copy.txt; }
copy_with_dd() { dd if="$1" of=copy.txt bs=1M status=none; }

# compare NAME INPUT OUTPUT PROGRAM: best of $runs rounds, each timing cat and dd copying
# INPUT and then PROGRAM turning INPUT into OUTPUT in this folder.
compare() {
  local name=$1 input=$2 output=$3 program=$4 cat_ns=0 dd_ns=0 prog_ns=0 t
  cat "$input" >/dev/null # warm the page cache
  for _ in $(seq "$runs"); do
    rm -f copy.txt "$output"
    t=$(elapsed copy_with_cat "$input") && ((cat_ns == 0 || t < cat_ns)) && cat_ns=$t
    rm -f copy.txt
    t=$(elapsed copy_with_dd "$input") && ((dd_ns == 0 || t < dd_ns)) && dd_ns=$t
    rm -f copy.txt
    t=$(elapsed "$program") && ((prog_ns == 0 || t < prog_ns)) && prog_ns=$t
  done
  printf '%s on %d MiB: cat %s s, dd %s s, %s %s s; ratio to cat %s, to dd %s\n' \
    "$name" "$(($(wc -c <"$input") >> 20))" "$(seconds "$cat_ns")" "$(seconds "$dd_ns")" \
    "$name" "$(seconds "$prog_ns")" "$(ratio "$prog_ns" "$cat_ns")" "$(ratio "$prog_ns" "$dd_ns")"
}

echo "lines average $(awk 'END { printf "%.1f", (NR ? (total + NR) / NR : 0) } { total += length($0) }' lf.txt) bytes"
mv crlf.txt sample2.txt
compare eolconv sample2.txt sample.txt "$build/eolconv/eolconv"
rm -f sample.txt sample2.txt
mv lf.txt sample.txt
compare utod sample.txt sample2.txt "$build/eolconv/eolconv_utod"
