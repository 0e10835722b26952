#!/usr/bin/env python3
"""Resident memory of vboard for images that flood it, over 1 s and 10 s simulated: a PF6 toggle
loop, a store into flash in a loop and a semihosting console flood. The peak resident set of each
run (wait4's ru_maxrss) is printed as a Markdown table; flat memory shows as equal figures.

usage: board_memory.py VBOARD IMAGES_DIR [SECONDS...]   (default 1 10)
"""
import os
import subprocess
import sys
import tempfile
import time

vboard, images = sys.argv[1:3]
durations = sys.argv[3:] or ["1", "10"]
floods = [("flood_pin", "PF6 toggle loop"), ("flood_flash", "store into flash in a loop"),
          ("flood_console", "semihosting console flood")]

print("| image | what it does | simulated | peak resident | host time |")
print("|---|---|---|---|---|")
with tempfile.TemporaryDirectory() as scratch:
    for name, what in floods:
        for seconds in durations:
            vcd = os.path.join(scratch, name + ".vcd")
            start = time.monotonic()
            with open(os.devnull, "w") as sink:
                child = subprocess.Popen([vboard, os.path.join(images, name + ".elf"), "--time", seconds + "s",
                                          "--quiet", "--vcd", vcd, "--json", os.path.join(scratch, "run.json")],
                                         stdout=sink, stderr=sink)
                _, status, usage = os.wait4(child.pid, 0)
            host = time.monotonic() - start
            print("| `%s.elf` | %s | %s s | %.1f MB | %.1f s |" % (name, what, seconds, usage.ru_maxrss / 1024, host),
                  flush=True)
            if os.waitstatus_to_exitcode(status) not in (0, 3):
                print("board_memory: %s ended with status %d" % (name, os.waitstatus_to_exitcode(status)),
                      file=sys.stderr)
                sys.exit(1)
