# shellcheck shell=bash
# What the timing scripts share besides scripts/common.sh; sourced by them: the file
# system's name, and the median and spread of ratios.

# The type of the file system holding a folder; stat names ext4 by the magic number it
# shares with ext2 and ext3.
file_system_type() {
  local type
  type=$(stat -f -c %T "$1")
  [[ $type == ext2/ext3 ]] && type=ext2/ext3/ext4
  echo "$type"
}

# ratio A B: A / B.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }

# median NUMBER...: the middle one of the numbers, or the mean of the two in the middle of
# an even count.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# spread RATIO...: the median of the ratios, and their lowest and highest.
spread() {
  local lowest highest
  lowest=$(printf '%s\n' "$@" | sort -g | head -n 1)
  highest=$(printf '%s\n' "$@" | sort -g | tail -n 1)
  awk -v m="$(median "$@")" -v l="$lowest" -v h="$highest" 'BEGIN { printf "%.2f (%.2f-%.2f)", m, l, h }'
}
