#!/usr/bin/env bash
# Checks the commands behind make flash, debug and gdb-sim without a board or a probe: what they
# would run (DRY_RUN), what they say when a tool or the probe is missing, and that a flash through a
# stand-in openocd passes the right arguments.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
board="$root/tools/gdb/board.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/firmware.elf"
elf="$work/firmware.elf"

source "$root/tests/gdb/check.sh"

# A PATH with the basic tools the script uses and, optionally, stand-ins for the board tools.
bin="$work/bin"
mkdir "$bin"
for tool in bash dirname basename grep tee mktemp rm cat sed; do ln -s "$(command -v $tool)" "$bin/$tool"; done

out=$(DRY_RUN=1 "$board" flash build/firmware/firmware.elf 2>&1)
check "flash with openocd" "openocd -f interface/stlink.cfg -f target/stm32f4x.cfg -c 'program build/firmware/firmware.elf verify reset exit'" "$out"

out=$(DRY_RUN=1 FLASHER=st-flash "$board" flash build/firmware/firmware.elf 2>&1)
check "flash with st-flash" "st-flash --reset write build/firmware/firmware.bin 0x08000000" "$out"

out=$(DRY_RUN=1 "$board" debug build/firmware/firmware.elf 2>&1)
check "debug checks the probe first" "openocd -f interface/stlink.cfg -f target/stm32f4x.cfg -c init -c exit
gdb-multiarch" "$out"
check "debug runs gdb with the script over a pipe to openocd" "gdb-multiarch -q -x $root/tools/gdb/firmware.gdb -ex 'target extended-remote | openocd -f interface/stlink.cfg -f target/stm32f4x.cfg -d1 -c \"gdb_port pipe\"' -ex 'monitor reset halt' build/firmware/firmware.elf" "$out"

out=$(DRY_RUN=1 GDB_PORT=4444 VBOARD=build/sim/vboard "$board" sim build/firmware/firmware.elf 2>&1)
check "gdb-sim starts the board" "build/sim/vboard --gdb 4444 build/firmware/firmware.elf" "$out"
check "gdb-sim connects gdb" "gdb-multiarch -q -x $root/tools/gdb/firmware.gdb -ex 'target remote 127.0.0.1:4444' build/firmware/firmware.elf" "$out"

out=$(PATH="$bin" "$board" flash "$elf" 2>&1)
check "flash without any flasher" "neither openocd nor st-flash found; install one with: sudo apt-get install openocd" "$out"
out=$(PATH="$bin" "$board" debug "$elf" 2>&1)
check "debug without openocd" "openocd not found; install it with: sudo apt-get install openocd" "$out"
out=$(PATH="$bin" FLASHER=st-flash "$board" flash "$elf" 2>&1)
check "st-flash missing" "st-flash not found; install it with: sudo apt-get install stlink-tools" "$out"
out=$(PATH="$bin" "$board" flash "$work/missing.elf" 2>&1)
check "firmware not built" "missing.elf not found; build it with: make firmware" "$out"
out=$(PATH="$bin" VBOARD="$work/vboard" "$board" sim "$elf" 2>&1)
check "gdb-sim without gdb" "gdb-multiarch not found; install it with: sudo apt-get install gdb-multiarch" "$out"

# OpenOCD as it behaves without a probe: "open failed", init failed, exit status 1.
cat > "$bin/openocd" <<'STUB'
#!/usr/bin/env bash
echo "Info : clock speed 2000 kHz" >&2
echo "Error: open failed" >&2
echo "** OpenOCD init failed **" >&2
exit 1
STUB
chmod +x "$bin/openocd"
out=$(PATH="$bin" "$board" flash "$elf" 2>&1)
status=$?
check "flash without a probe" "no ST-LINK probe answered: connect the board's ST-LINK by USB and power the board" "$out"
check "flash without a probe fails" "1" "$status"
printf '#!/usr/bin/env bash\ntouch "%s/gdb-ran"\n' "$work" > "$bin/gdb-multiarch"
chmod +x "$bin/gdb-multiarch"
out=$(PATH="$bin" "$board" debug "$elf" 2>&1)
check "debug without a probe" "no ST-LINK probe answered" "$out"
check "debug without a probe stops before gdb" "gdb not run" "$([ -e "$work/gdb-ran" ] && echo "gdb ran" || echo "gdb not run")"

# st-flash as it behaves without a probe: a warning and status 255.
cat > "$bin/st-flash" <<'STUB'
#!/usr/bin/env bash
echo "st-flash 1.7.0"
echo "WARN usb.c: Couldn't find any ST-Link devices" >&2
exit 255
STUB
chmod +x "$bin/st-flash"
out=$(PATH="$bin" FLASHER=st-flash "$board" flash "$elf" 2>&1)
status=$?
check "st-flash without a probe" "no ST-LINK probe answered: connect the board's ST-LINK by USB and power the board" "$out"
check "st-flash without a probe fails" "1" "$status"

# OpenOCD that programs successfully: the arguments reach it as one command each.
cat > "$bin/openocd" <<STUB
#!/usr/bin/env bash
for arg in "\$@"; do echo "[\$arg]"; done > "$work/openocd-args"
echo "** Verified OK **"
STUB
out=$(PATH="$bin" "$board" flash "$elf" 2>&1)
status=$?
check "flash succeeds" "0" "$status"
check "openocd gets the program command" "[-f]
[interface/stlink.cfg]
[-f]
[target/stm32f4x.cfg]
[-c]
[program $elf verify reset exit]" "$(cat "$work/openocd-args")"

checks_done
