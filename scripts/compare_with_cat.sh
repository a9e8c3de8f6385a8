#!/usr/bin/env bash
# Times both conversions against cat on large generated text files, in paired runs with a
# warm page cache, and prints the ratios: eolconv on a CR LF file, and eolconv_utod (the
# benchmark build's runner of the other direction) on an LF file. A plain read/write copy
# (dd with eolconv's block size) is timed too: where cat copies inside the kernel
# (copy_file_range), that copy is the fairer floor for a program that reads every byte.
# Usage: compare_with_cat.sh BUILD_DIR [SIZE_MIB] [RUNS]
set -euo pipefail

build=$(realpath "$1")
size_mib=${2:-256}
runs=${3:-9}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

# About SIZE_MIB of 72-character lines from the base64 alphabet, with spaces between words.
head -c "$((size_mib * 3 / 4 << 20))" /dev/urandom | base64 -w 72 | tr '+/' '  ' >lf.txt
sed 's/$/\r/' lf.txt >crlf.txt

now() { date +%s.%N; }
min() { echo "if ($1 < $2) $1 else $2" | bc; }

# compare NAME INPUT OUTPUT PROGRAM: best of $runs rounds, each timing cat and dd copying
# INPUT and then PROGRAM turning INPUT into OUTPUT in this folder.
compare() {
  local name=$1 input=$2 output=$3 program=$4 t0 t1 cat=999 dd=999 prog=999
  cat "$input" >/dev/null # warm the page cache
  for _ in $(seq "$runs"); do
    rm -f copy.txt "$output"
    t0=$(now) && cat "$input" >copy.txt && t1=$(now)
    cat=$(min "$(echo "$t1 - $t0" | bc)" "$cat")
    rm -f copy.txt
    t0=$(now) && dd if="$input" of=copy.txt bs=1M status=none && t1=$(now)
    dd=$(min "$(echo "$t1 - $t0" | bc)" "$dd")
    rm -f copy.txt
    t0=$(now) && "$program" && t1=$(now)
    prog=$(min "$(echo "$t1 - $t0" | bc)" "$prog")
  done
  printf '%s on %d MiB: cat %.3f s, dd %.3f s, %s %.3f s; ratio to cat %.2f, to dd %.2f\n' \
    "$name" "$(($(wc -c <"$input") >> 20))" "$cat" "$dd" "$name" "$prog" \
    "$(echo "$prog / $cat" | bc -l)" "$(echo "$prog / $dd" | bc -l)"
}

mv crlf.txt sample2.txt
compare eolconv sample2.txt sample.txt "$build/eolconv/eolconv"
rm -f sample.txt sample2.txt
mv lf.txt sample.txt
compare utod sample.txt sample2.txt "$build/eolconv/eolconv_utod"
