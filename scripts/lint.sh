#!/usr/bin/env bash
# Runs clang-tidy with the tree's one lint setting over every C++ source, in parallel, each
# with the compile commands of the first build that compiles it: BUILD_DIR, then the fuzz,
# bochs and aarch64 builds where they are configured (for the sources only they compile). Prints
# the real diagnostics and fails on any, hiding only clang-tidy's count of what it
# suppressed in headers outside the tree. The default build is configured if it is not
# yet; sources that no configured build compiles are named as skipped, and with --all
# they fail the run (as in CI, which configures the fuzz and bochs builds first). Then
# runs shellcheck over the shell scripts and the files they source, and ends with a line
# saying what it checked.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/common.sh
source scripts/common.sh

usage() {
  echo "Usage: scripts/lint.sh [--all] [BUILD_DIR]   (default build/default)"
  echo "clang-tidy over every C++ source, then shellcheck over the shell scripts."
  echo "  --all   fail when a source is compiled by no configured build"
  echo "JOBS sets how many clang-tidy processes run at once (default: nproc)."
}
read_arguments 0 1 --all "$@"
all=${options_given[--all]:-false}
jobs_from_environment
builds=("${operands[0]:-build/default}" build/fuzz build/bochs build/aarch64)
if [[ ! -f ${builds[0]}/compile_commands.json ]]; then
  if [[ ${builds[0]} != build/default ]]; then
    echo "lint: ${builds[0]}/compile_commands.json is missing; configure that build first" >&2
    exit 1
  fi
  cmake --preset default >/dev/null
fi

# lint BUILD FILE...: clang-tidy over the files with the compile commands of BUILD.
lint() {
  local build=$1
  shift
  printf '%s\n' "$@" | xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet \
    --warnings-as-errors='*' 2>&1 |
    { grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true; }
}

compiled_by() {
  [[ -f $1/compile_commands.json ]] && grep -q "\"file\": \".*/$2\"" "$1/compile_commands.json"
}

declare -A files_of
unlinted=()
linted=0
for file in $(git ls-files '*.cpp'); do
  for build in "${builds[@]}"; do
    if compiled_by "$build" "$file"; then
      files_of[$build]+="$file "
      linted=$((linted + 1))
      continue 2
    fi
  done
  unlinted+=("$file")
done

for build in "${builds[@]}"; do
  if [[ -n ${files_of[$build]:-} ]]; then
    # shellcheck disable=SC2086 # the list is of file names without spaces
    lint "$build" ${files_of[$build]}
  fi
done
# The shell scripts, each one that runs on its own (a #! line) with the files it sources
# checked where it sources them, and those files (a "shellcheck shell=bash" line) alone
# too, so that none is left out for want of a script sourcing it. SC2317 is left out:
# version 0.9 takes a function that only a trap runs for unreachable code. The Debian
# package's tests (debian/tests, but for its control file) are scripts too.
mapfile -t shell_files < <(git ls-files '*.sh' .ci/run .ci/lib.sh 'debian/tests/*' ':!debian/tests/control')
sourced=0
for file in "${shell_files[@]}"; do
  [[ $(head -c 2 "$file") == '#!' ]] || sourced=$((sourced + 1))
done
shellcheck --external-sources --check-sourced --exclude=SC2317 "${shell_files[@]}"

skipped=
if ((${#unlinted[@]} > 0)); then
  echo "lint: skipped ${unlinted[*]}: no configured build compiles them" \
    "(cmake --preset fuzz, bochs and aarch64 configure the builds that do)" >&2
  if [[ $all == true ]]; then
    exit 1
  fi
  skipped=" (${#unlinted[@]} skipped)"
fi
echo "lint: $linted C++ files by clang-tidy$skipped, $((${#shell_files[@]} - sourced)) scripts" \
  "and the $sourced files they source by shellcheck, no diagnostic"

