#!/usr/bin/env bash
# Checks that no byte-rule kernel is ever chosen on a CPU that lacks one of its needs, and
# that a need left out of a kernel's NEEDS list shows. The kernels and their needs are the
# build's own, as its eolconv_kernels lists them (their cpu_needs, made from their NEEDS
# lists, as their run-time checks are):
#   1. every instruction of a kernel's object code that belongs to a CPU feature is of a
#      feature it needs (or one that feature implies: AVX2 has AVX, AVX-512F has AVX2), so
#      the list cannot fall behind the code: GCC's target attribute implies features of its
#      own (AVX2 brings POPCNT), which the compiler then uses though the list lacks them;
#   2. under qemu-user, on a CPU model that has all of a kernel's needs but one, a lesser
#      kernel is chosen and the kernel tests pass; and on the model that has them all, that
#      kernel is chosen. qemu 7.2 runs no AVX-512, so for that kernel step 2 says it cannot
#      and leaves it to step 1 (the emulated model must then choose a lesser kernel, with
#      its tests passing).
# x86-64 only. Takes about 5 s. The emulated runs go JOBS at a time (default: nproc).
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

usage() {
  cat <<'USAGE'
Usage: scripts/check_kernel_choice.sh [BUILD_DIR]
Check the byte-rule kernels of BUILD_DIR (default build/default, configured and built):
their object code against the CPU needs they report, and the kernel each emulated CPU
model gets (qemu-user), JOBS models at a time (default: nproc).

  -h, --help  print this help and exit
USAGE
}

read_arguments 0 1 '' "$@"
jobs_from_environment
cd "$(dirname "$0")/.."

build=${operands[0]:-build/default}
tests=$build/eolconv/eolconv_test
lister=$build/eolconv/eolconv_kernels
objects=$build/eolconv/CMakeFiles/eolconv_lib.dir/byte_rules
if [[ $(uname -m) != x86_64 ]]; then
  echo "check_kernel_choice: the kernels with needs are x86-64's; nothing to check here"
  exit 0
fi
for file in "$tests" "$lister"; do
  [[ -f $file ]] || { echo "check_kernel_choice: $file is missing; build $build first" >&2; exit 1; }
done

# The build's kernels, from the least to the most capable, and each one's needs.
kernels=()
declare -A needs=()
while read -r name kernel_needs _; do
  kernels+=("$name")
  needs[$name]=${kernel_needs//,/ }
  [[ ${needs[$name]} == - ]] && needs[$name]=""
done < <("$lister")
if ((${#kernels[@]} == 0)) || [[ ${kernels[0]} != portable || -n ${needs[portable]} ]]; then
  echo "check_kernel_choice: $lister lists no portable kernel first, needing nothing" >&2
  exit 1
fi
# The qemu CPU model with all of a kernel's needs, and whether qemu must be able to run it.
# A kernel with needs must have its model here.
declare -A model=([avx2]=Haswell [avx512_vbmi2]=Icelake-Server)
declare -A must_emulate=([avx2]=true [avx512_vbmi2]=false)
vector_kernels=()
for kernel in "${kernels[@]}"; do
  [[ -n ${needs[$kernel]} ]] || continue
  [[ -n ${model[$kernel]:-} ]] ||
    { echo "check_kernel_choice: no qemu CPU model is named for the $kernel kernel" >&2; exit 1; }
  [[ -f $objects/byte_rules_$kernel.cpp.o ]] ||
    { echo "check_kernel_choice: $objects/byte_rules_$kernel.cpp.o is missing" >&2; exit 1; }
  vector_kernels+=("$kernel")
  echo "$kernel: needs ${needs[$kernel]}"
done
kernel_tests='chosen_byte_rule_kernel.*:choose_byte_rule_kernel.*:*/kernel_rules.*:*/kernel_against_plain_rule.*'

failed=false
fail() {
  echo "FAILED: $*" >&2
  failed=true
}

# sorted WORD...: the words, one a line, sorted, as one line.
sorted() {
  local -a words
  read -r -a words <<<"${*//,/ }"
  printf '%s\n' "${words[@]}" | sort -u | paste -sd ' '
}

# The features the instructions of an object file use, one a line.
used_features() {
  objdump -d --no-show-raw-insn "$1" | awk -F'\t' '
    NF < 2 || $1 !~ /^ *[0-9a-f]+:$/ { next }
    {
      split($2, parts, " "); op = parts[1]; args = $2
      wide = args ~ /%zmm|%k[0-7]/
      if (op == "popcnt") print "popcnt"
      else if (op ~ /^(tzcnt|blsr|blsi|blsmsk|andn|bextr)$/) print "bmi"
      else if (op ~ /^(shlx|shrx|sarx|rorx|pdep|pext|bzhi|mulx)$/) print "bmi2"
      else if (op == "lzcnt") print "lzcnt"
      else if (op ~ /^(vpermb|vpermi2b|vpermt2b|vpmultishiftqb)$/) print "avx512vbmi"
      else if (op ~ /^(vpcompress[bw]|vpexpand[bw]|vpshld|vpshrd)/) print "avx512vbmi2"
      else if (op ~ /^k[a-z]+[qd]$/) print "avx512bw"
      else if (wide && (op ~ /^vp.*[bw]$/ || op ~ /^vmovdqu(8|16)$/)) print "avx512bw"
      else if (wide) print "avx512f"
      else if (op ~ /^(vpbroadcast|vperm2i128|vinserti128|vextracti128|vpblendd|vpmaskmov|vpsllv|vpsrlv|vpsrav|vpgather)/) print "avx2"
      else if (op ~ /^vp/ && args ~ /%ymm/) print "avx2"
      else if (op ~ /^v/) print "avx"
      else if (op ~ /^(pshufb|palignr|pabs[bwd]|phadd|phsub|pmaddubsw|pmulhrsw|psign)/) print "ssse3"
      else if (op ~ /^(ptest|pblend|pmin[su][bdw]|pmax[su][bdw]|pextr[bdq]|pinsr[bdq]|pmov[sz]x|pcmpeqq|packusdw|round|blendv|insertps|dpp|mpsadbw|phminposuw)/) print "sse4.1"
      else if (op ~ /^(pcmp[ei]str|pcmpgtq|crc32)/) print "sse4.2"
    }' | sort -u
}

# What each need brings with it, as every CPU that has the first has the rest.
implied() {
  local need
  for need in "$@"; do
    echo "$need"
    case $need in
      avx512f) printf '%s\n' avx2 avx sse4.2 sse4.1 ssse3 ;;
      avx2 | avx) printf '%s\n' avx sse4.2 sse4.1 ssse3 ;;
    esac
  done | sort -u
}

# The qemu -cpu suffix that takes `need` away. BMI goes with BMI2, which no CPU has without
# it and glibc takes to bring it too.
without() {
  case $1 in
    bmi) echo -bmi1,-bmi2 ;;
    *) echo "-$1" ;;
  esac
}

# run_kernel_tests CPU: the kernel tests under qemu posing as CPU; prints the chosen kernel,
# or fails with their output.
run_kernel_tests() {
  local log
  if ! log=$(qemu-x86_64 -cpu "$1" "$tests" --gtest_brief=1 --gtest_filter="$kernel_tests" 2>&1); then
    echo "$log" | grep -v '^qemu-x86_64: warning' | tail -n 20 >&2
    return 1
  fi
  sed -n 's/^byte rules run on the \(.*\) kernel$/\1/p' <<<"$log"
}

index_of() {
  local i
  for i in "${!kernels[@]}"; do
    if [[ ${kernels[i]} == "$1" ]]; then
      echo "$i"
    fi
  done
}

# 1. What the kernels' code uses.
for kernel in "${vector_kernels[@]}"; do
  reported=${needs[$kernel]}
  read -r -a reported_list <<<"$(sorted "$reported")"
  uncovered=$(comm -23 <(used_features "$objects/byte_rules_$kernel.cpp.o") \
    <(implied "${reported_list[@]}") | paste -sd ' ')
  if [[ -n $uncovered ]]; then
    fail "the $kernel kernel's code uses $uncovered, which its needs ($reported) lack"
  else
    echo "$kernel: its code uses $(used_features "$objects/byte_rules_$kernel.cpp.o" | paste -sd ' '), all within its needs"
  fi
done

# 2. The choice on emulated CPUs, JOBS runs at a time.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
declare -A cpus=()
for kernel in "${vector_kernels[@]}"; do
  cpus[$kernel:all]=${model[$kernel]}
  for need in ${needs[$kernel]}; do
    cpus[$kernel:$need]=${model[$kernel]},$(without "$need")
  done
done
running=0
for run in "${!cpus[@]}"; do
  if ((running == jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  (if run_kernel_tests "${cpus[$run]}" >"$scratch/$run.chosen" 2>"$scratch/$run.log"; then
    echo 0 >"$scratch/$run.status"
  else
    echo 1 >"$scratch/$run.status"
  fi) &
  running=$((running + 1))
done
wait
for kernel in "${vector_kernels[@]}"; do
  rank=$(index_of "$kernel")
  chosen=$(cat "$scratch/$kernel:all.chosen")
  if [[ $(cat "$scratch/$kernel:all.status") != 0 ]]; then
    fail "${model[$kernel]}: the kernel tests fail"
    cat "$scratch/$kernel:all.log" >&2
    continue
  elif [[ $chosen != "$kernel" ]]; then
    if [[ ${must_emulate[$kernel]} == true || $(index_of "$chosen") -gt $rank ]]; then
      fail "${model[$kernel]}: the $chosen kernel is chosen, not the $kernel kernel"
    else
      echo "$kernel: qemu's ${model[$kernel]} lacks its needs here (the $chosen kernel runs, its tests pass); left to the checks above"
    fi
    continue
  fi
  for need in ${needs[$kernel]}; do
    cpu=${cpus[$kernel:$need]}
    chosen=$(cat "$scratch/$kernel:$need.chosen")
    if [[ $(cat "$scratch/$kernel:$need.status") != 0 ]]; then
      fail "$cpu: the kernel tests fail"
      cat "$scratch/$kernel:$need.log" >&2
    elif [[ -z $chosen || $(index_of "$chosen") -ge $rank ]]; then
      fail "$cpu: the ${chosen:-no} kernel is chosen, on a CPU without $need"
    else
      echo "$cpu: the $chosen kernel is chosen, its tests pass"
    fi
  done
done

if [[ $failed == true ]]; then
  exit 1
fi
echo "check_kernel_choice: no kernel is chosen where a need of its is missing"
