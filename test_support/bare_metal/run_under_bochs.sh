#!/usr/bin/env bash
# Boots a bare-metal test image under Bochs on an emulated Tiger Lake CPU (AVX-512 with
# VBMI2, AVX2, BMI2), shows what the test writes on its serial port, and succeeds when
# that ends in the line PASSED. A processor exception in the test is reported by its runtime,
# and a triple fault stops the emulator instead of resetting the machine, so a fault fails
# the run at once. Bochs's text display needs a terminal, which script(1) provides, so this
# runs without one too. The emulator is $BOCHS, else bochs.
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../../scripts/common.sh"

usage() {
  cat <<'EOF'
Usage: run_under_bochs.sh IMAGE.iso [TIMEOUT_SECONDS]
Boot IMAGE.iso under Bochs ($BOCHS, else bochs) on an emulated Tiger Lake CPU, show what
the test writes on its serial port, and succeed when that ends in PASSED; give up after
TIMEOUT_SECONDS (default 600).

  -h, --help  print this help and exit
EOF
}

read_arguments 1 2 '' "$@"
[[ -f ${operands[0]} ]] || { echo "run_under_bochs: ${operands[0]}: no such image" >&2; exit 1; }
image=$(realpath -- "${operands[0]}")
timeout=${operands[1]:-600}
whole_number TIMEOUT_SECONDS "$timeout"
dir=$(mktemp -d)
emulator=

# shellcheck disable=SC2317 # run by the trap
stop() {
  if [[ -n $emulator ]]; then
    kill -TERM -- "-$emulator" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap stop EXIT

cat >"$dir/bochsrc" <<CONFIG
megs: 256
cpu: model=tigerlake, reset_on_triple_fault=0
display_library: term
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
ata0-master: type=cdrom, path=$image, status=inserted
boot: cdrom
com1: enabled=1, mode=file, dev=serial.log
log: bochs.log
panic: action=fatal
info: action=ignore
clock: sync=none
CONFIG
printf 'c\n' >"$dir/commands" # the debugger's first prompt: continue

cd "$dir"
# A session of its own, so that the emulator and script go together at the end.
TERM=xterm setsid script -qfc "'${BOCHS:-bochs}' -q -f bochsrc -rc commands" /dev/null \
  </dev/null >bochs.out 2>&1 &
emulator=$!

for ((waited = 0; waited < timeout; waited++)); do
  if grep -qx -e PASSED -e FAILED serial.log 2>/dev/null || ! kill -0 "$emulator" 2>/dev/null; then
    break
  fi
  sleep 1
done

# What the boot loader wrote comes first; the runtime marks where the test's lines begin.
if [[ -f serial.log ]]; then
  tr -d '\r' <serial.log | sed -n '/^bare-metal test:$/,$p'
fi
if grep -qx PASSED serial.log 2>/dev/null; then
  exit 0
fi
if grep -qx FAILED serial.log 2>/dev/null; then
  echo "run_under_bochs: the test failed after ${waited} s" >&2
else
  echo "run_under_bochs: no verdict after ${waited} s; the emulator said:" >&2
  tail -n 20 bochs.out bochs.log >&2 || true
fi
exit 1
