#!/usr/bin/env bash
# Runs clang-tidy with the tree's one lint setting over every C++ source that the build in
# BUILD_DIR compiles (and the fuzz target, when build/fuzz exists), in parallel. Prints the
# real diagnostics and fails on any, hiding only clang-tidy's "N warnings generated" count
# of what it suppressed in headers outside the tree.
# Usage: scripts/lint.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "lint: $build/compile_commands.json is missing; configure that build first" >&2
  exit 1
fi

# lint DATABASE FILE...: clang-tidy over the files with the compile commands in DATABASE.
lint() {
  local database=$1
  shift
  printf '%s\n' "$@" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$database" --quiet \
    --warnings-as-errors='*' 2>&1 | { grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true; }
}

compiled=() fuzz_only=()
for file in $(git ls-files '*.cpp'); do
  if grep -q "\"file\": \".*/$file\"" "$build/compile_commands.json"; then
    compiled+=("$file")
  else
    fuzz_only+=("$file")
  fi
done

lint "$build" "${compiled[@]}"
if ((${#fuzz_only[@]} > 0)); then
  if [[ -f build/fuzz/compile_commands.json ]]; then
    lint build/fuzz "${fuzz_only[@]}"
  else
    echo "lint: not linted, as build/fuzz is not configured: ${fuzz_only[*]}"
  fi
fi
