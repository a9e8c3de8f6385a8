#!/usr/bin/env bash
# Times both conversions against cat on large generated text files, in paired runs with a
# warm page cache, and prints the ratios: eolconv on a CR LF file, and eolconv_utod (the
# build's runner of the other direction, not installed) on an LF file. Several builds (one
# per kernel, as the portable-only and avx2-only presets make) are timed in the same
# rounds, each named by the kernel its eolconv_kernels says this CPU gets. The text is words
# and spaces in lines of random length, about 43 bytes on average with the LF, many of
# them short, as in source code and prose. A plain read/write copy (dd with eolconv's
# block size) is timed too: where cat copies inside the kernel (copy_file_range), that
# copy is the fairer floor for a program that reads every byte. Each ratio is the median
# of the rounds' paired ratios, with the lowest and highest in brackets: the machine may be
# busy with other work. A program that fails stops the script with its message and a
# failing status. The figures depend on the CPU (which kernel it gets), on the file system
# of the folder (made under TMPDIR, /tmp by default), and on whether each output existed
# before (a file being replaced is cut first); the script prints all three. Each run starts
# with nothing of the runs before it left to write back, and the ratio to dd is also given
# with the write-back counted (a sync of the folder's file system right after each
# command), so that on a disk work put off until after a program returns is not taken
# for work saved.
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"
# shellcheck source=scripts/timing_common.sh
source "$(dirname "$0")/timing_common.sh"

usage() {
  cat <<'EOF'
Usage: scripts/compare_with_cat.sh [--existing-output] BUILD_DIR[,BUILD_DIR...] [SIZE_MIB [RUNS]]
Time eolconv and eolconv_utod of each BUILD_DIR (a configured and built tree, such as
build/default; several, comma-separated, are timed in the same rounds) against cat and
dd, RUNS rounds (default 9), and print the median ratio of their times with the lowest
and highest; against dd also with each command's write-back counted ("written back").

SIZE_MIB (default 256) is the size of the generated LF text in MiB (2^20 bytes): utod
reads that file; eolconv reads the same text with a CR before every LF, about 2.4%
larger. Both sizes are printed exactly.

The files live in a folder made under TMPDIR (/tmp by default), whose file system is
printed, as are the CPU and the byte-rule kernel each build gets on it.

  --existing-output  each command writes over an output that exists, of the same size
                     (by default every output is removed before each run)
  -h, --help         print this help and exit
EOF
}

read_arguments 1 3 --existing-output "$@"
existing_output=${options_given[--existing-output]:-false}
size_mib=${operands[1]:-256}
runs=${operands[2]:-9}
whole_number SIZE_MIB "$size_mib"
whole_number RUNS "$runs"
IFS=, read -r -a build_args <<<"${operands[0]}"
((${#build_args[@]} > 0)) || { usage >&2; exit 2; }
builds=() kernels=()
for arg in "${build_args[@]}"; do
  [[ -n $arg ]] || { usage >&2; exit 2; }
  for program in eolconv/eolconv eolconv/eolconv_utod eolconv/eolconv_kernels; do
    [[ -x $arg/$program ]] ||
      { echo "compare_with_cat: no $program in $arg: build it first (cmake --build ...)" >&2; exit 1; }
  done
  builds+=("$(realpath -- "$arg")")
  kernels+=("$("$arg/eolconv/eolconv_kernels" | awk '$3 == "chosen" { print $1 }')")
done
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
# A CR before every LF: sed gives an unterminated last line one too, taken off again.
sed 's/$/\r/' lf.txt >crlf.txt
[[ -z $(tail -c 1 lf.txt | tr -d '\n') ]] || truncate -s -1 crlf.txt
lfs=$(tr -cd '\n' <lf.txt | wc -c)
(($(wc -c <crlf.txt) == $(wc -c <lf.txt) + lfs)) ||
  { echo "compare_with_cat: the CR LF text is not the LF text with a CR before each LF" >&2; exit 1; }

now() { date +%s%N; }

# elapsed NAME COMMAND...: the command's wall time in nanoseconds, and then that time with
# the writing back of what it left dirty (a sync of the folder's file system right after
# it). A command that fails stops the script, with its own message and one naming it: its
# time would mean nothing.
elapsed() {
  local name=$1 t0 t1 t2 status=0
  shift
  t0=$(now)
  "$@" || status=$?
  t1=$(now)
  if ((status != 0)); then
    echo "compare_with_cat: $name failed (exit status $status)" >&2
    return 1
  fi
  sync -f .
  t2=$(now)
  echo "$((t1 - t0)) $((t2 - t0))"
}

seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

mib() { awk -v bytes="$1" 'BEGIN { printf "%.1f", bytes / 1048576 }'; }

copy_with_cat() { cat "$1" >copy.txt; }
copy_with_dd() { dd if="$1" of=copy.txt bs=1M status=none; }

# fresh_outputs FILE...: removes the outputs before a run, unless they are meant to exist,
# and writes back what the runs before left dirty, so that on a disk no run pays for
# another's writeback.
fresh_outputs() {
  [[ $existing_output == true ]] || rm -f "$@"
  sync -f .
}

# short_of_goal NAME KERNEL RATIOS: where the median of RATIOS, a build's times over dd's,
# is above the ratio set for that kernel and program on this kind of file system, a line
# saying so and what holds it there, as measured on a Zen 5 with AVX-512 VBMI2 (the
# benchmark's header says what limits each kernel itself).
short_of_goal() {
  local goal limit median
  case "$file_system/$2/$1" in
    tmpfs/avx512_vbmi2/utod)
      goal=1.08
      limit="a pass over the data into a second buffer: a plain memcpy in the conversion's place costs 1.045 of dd's time on its own"
      ;;
    tmpfs/avx2/eolconv)
      goal=1.03
      limit="the conversion's own pass: to_lf at some 26 GiB/s takes about 8% of a copy's time, and 1.03 would need it about 2.5 times as fast"
      ;;
    tmpfs/avx2/utod)
      goal=1.10
      limit="to_crlf's pass (some 25 GiB/s on fresh text) into a second buffer, which a plain memcpy in its place already costs 1.045"
      ;;
    tmpfs/portable/eolconv)
      goal=1.30
      limit="the portable to_lf's pass, about 7 GiB/s on fresh text, a third of a copy's time"
      ;;
    ext2/ext3/ext4/*/eolconv)
      goal=0.95
      limit="the conversion's own pass, which takes about as long as reserving the output's blocks saves"
      ;;
    *) return 0 ;;
  esac
  median=$(median "${@:3}")
  # Compared as printed, to two places.
  awk -v m="$median" -v g="$goal" 'BEGIN { exit !(sprintf("%.2f", m) + 0 > g + 0) }' || return 0
  printf '    above the %s set for it: %s\n' "$goal" "$limit"
}

# compare NAME INPUT OUTPUT PROGRAM: $runs rounds, each timing cat and dd copying INPUT and
# then each build's PROGRAM (a path in the build) turning INPUT into OUTPUT in this folder;
# prints the best times and, for each build, the median (lowest-highest) of the rounds'
# ratios, and of the ratios of the times with the write-back counted.
compare() {
  local name=$1 input=$2 output=$3 program=$4 cat_ns=0 dd_ns=0 c d p i size
  local d_back p_back times
  local -a prog_ns=() to_cat=() to_dd=() to_dd_back=()
  size=$(wc -c <"$input")
  cat "$input" >/dev/null # warm the page cache
  if [[ $existing_output == true ]]; then
    # Outputs of their full size, which each run then replaces.
    copy_with_cat "$input"
    "${builds[0]}/$program" || { echo "compare_with_cat: $name failed" >&2; exit 1; }
  fi
  for _ in $(seq "$runs"); do
    fresh_outputs copy.txt "$output"
    times=$(elapsed cat copy_with_cat "$input")
    read -r c _ <<<"$times"
    fresh_outputs copy.txt
    times=$(elapsed dd copy_with_dd "$input")
    read -r d d_back <<<"$times"
    fresh_outputs copy.txt
    ((cat_ns == 0 || c < cat_ns)) && cat_ns=$c
    ((dd_ns == 0 || d < dd_ns)) && dd_ns=$d
    for i in "${!builds[@]}"; do
      fresh_outputs "$output"
      times=$(elapsed "$name" "${builds[i]}/$program")
      read -r p p_back <<<"$times"
      ((${prog_ns[i]:-0} == 0 || p < prog_ns[i])) && prog_ns[i]=$p
      to_cat[i]+=" $(ratio "$p" "$c")"
      to_dd[i]+=" $(ratio "$p" "$d")"
      to_dd_back[i]+=" $(ratio "$p_back" "$d_back")"
    done
  done
  printf '%s: %s, %d bytes (%s MiB) into %s of %d bytes, %d rounds\n' "$name" "$input" \
    "$size" "$(mib "$size")" "$output" "$(wc -c <"$output")" "$runs"
  printf '  best times: cat %s s, dd %s s\n' "$(seconds "$cat_ns")" "$(seconds "$dd_ns")"
  for i in "${!builds[@]}"; do
    # shellcheck disable=SC2086 # each is a list of numbers
    printf '  %s, %s kernel: best %s s; %s time / cat time %s, / dd time %s, written back %s\n' \
      "${build_args[i]}" "${kernels[i]}" "$(seconds "${prog_ns[i]}")" "$name" \
      "$(spread ${to_cat[i]})" "$(spread ${to_dd[i]})" "$(spread ${to_dd_back[i]})"
    # shellcheck disable=SC2086 # a list of numbers
    short_of_goal "$name" "${kernels[i]}" ${to_dd[i]}
  done
}

echo "CPU: $(grep -m 1 '^model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//')"
file_system=$(file_system_type .)
echo "folder: $dir, on $file_system; outputs $(
  [[ $existing_output == true ]] && echo 'exist before each run' || echo 'removed before each run')"
echo "text: lines of $(awk 'END { printf "%.1f", (NR ? (total + NR) / NR : 0) } { total += length($0) }' lf.txt) bytes on average, LF included"
mv crlf.txt sample2.txt
compare eolconv sample2.txt sample.txt eolconv/eolconv
rm -f sample.txt sample2.txt copy.txt
mv lf.txt sample.txt
compare utod sample.txt sample2.txt eolconv/eolconv_utod
