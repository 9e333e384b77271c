#!/bin/sh
# emulator-wrappers.sh DIR PROGRAM...: writes into DIR, for each target
# program of a cross build, a wrapper of the same name that runs it under
# the emulator command PTZPORT_CROSS_EMULATOR.  A program running under
# user-mode emulation cannot execute another target program (no binfmt_misc
# handler is registered), but it can execute a wrapper, which the host runs.
set -eu
dir=$1
shift
for program in "$@"; do
  wrapper=$dir/$(basename "$program")
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$PTZPORT_CROSS_EMULATOR" "$program" >"$wrapper"
  chmod +x "$wrapper"
done
