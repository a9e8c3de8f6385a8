# What the timing scripts share; sourced by them, with `script_name` set first to the name
# their messages start with.

# The type of the file system holding a folder; stat names ext4 by the magic number it
# shares with ext2 and ext3.
file_system_type() {
  local type
  type=$(stat -f -c %T "$1")
  [[ $type == ext2/ext3 ]] && type=ext2/ext3/ext4
  echo "$type"
}

# positive NAME VALUE: stops with exit status 2 unless VALUE is a whole number above 0.
positive() {
  [[ $2 =~ ^[1-9][0-9]*$ ]] ||
    { echo "$script_name: $1 must be a whole number above 0, not '$2'" >&2; exit 2; }
}

# spread RATIO...: the median of the ratios, and their lowest and highest.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ r[NR] = $1 }
    END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
          printf "%.2f (%.2f-%.2f)", m, r[1], r[NR] }'
}
