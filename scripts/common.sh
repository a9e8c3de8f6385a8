# shellcheck shell=bash
# What every script shares, sourced by it: the reading of its command line and the check
# of a count. The sourcing script defines `usage`, its help; its messages start with
# `script_name`, its file's name without .sh (which it may change after sourcing this).

script_name=${0##*/}
script_name=${script_name%.sh}

# usage_error [MESSAGE]: refuses the command line: MESSAGE, if any, after the script's
# name, then the usage, on standard error; exit status 2.
usage_error() {
  if (($# > 0)); then
    echo "$script_name: $*" >&2
  fi
  usage >&2
  exit 2
}

# read_arguments MIN MAX 'OPTION...' ARG...: reads the command line ARG... as every script
# does. -h and --help print the usage and exit; each OPTION named (the script's own flags,
# such as --all) may stand anywhere and is set in the associative array `options_given`
# (options_given[--all]=true); -- ends the options; any other word starting with - is
# refused as an unknown option. The other words are left in the array `operands`, of
# which there must be MIN to MAX (`any` for no bound), else the command line is refused.
read_arguments() {
  local min=$1 max=$2 argument
  local -a known
  read -r -a known <<<"$3"
  shift 3
  operands=()
  declare -gA options_given=()
  while (($# > 0)); do
    argument=$1
    shift
    case $argument in
      -h | --help) usage; exit 0 ;;
      --) operands+=("$@"); break ;;
      -*)
        [[ " ${known[*]} " == *" $argument "* ]] || usage_error "unknown option '$argument'"
        # shellcheck disable=SC2034 # for the sourcing script
        options_given[$argument]=true
        ;;
      *) operands+=("$argument") ;;
    esac
  done
  if [[ $max != any ]] && ((${#operands[@]} > max)); then
    usage_error "unexpected argument '${operands[max]}'"
  fi
  if ((${#operands[@]} < min)); then
    usage_error
  fi
}

# whole_number NAME VALUE: stops with exit status 2 unless VALUE is a whole number above 0.
whole_number() {
  [[ $2 =~ ^[1-9][0-9]*$ ]] ||
    { echo "$script_name: $1 must be a whole number above 0, not '$2'" >&2; exit 2; }
}

# jobs_from_environment: `jobs`, how many jobs may run at once: JOBS, by default the
# number of cores.
jobs_from_environment() {
  jobs=${JOBS:-$(nproc)}
  whole_number JOBS "$jobs"
}
