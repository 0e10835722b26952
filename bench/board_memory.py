#!/usr/bin/env python3
"""Resident memory of vboard for images that flood it, each over a short run and one ten times
longer: a PF6 toggle loop, a store into flash in a loop and a semihosting console flood. The peak
resident set of each run (wait4's ru_maxrss) is printed as a Markdown table; flat memory shows as
equal figures.

The board runs these images at about 1 M instructions per host second, so the runs are short. The
toggle loop's short run (0.3 s, about 1.2 M edges) already passes the 1,000,000 kept edges, so both
of its runs are beyond that bound; the flash stores collapse into one event from the first repeat,
and the console is bounded from its first byte, so 0.1 s shows them.

usage: board_memory.py VBOARD IMAGES_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

vboard, images = sys.argv[1:3]
floods = [("flood_pin", "PF6 toggle loop", 0.3), ("flood_flash", "store into flash in a loop", 0.1),
          ("flood_console", "semihosting console flood", 0.1)]

print("| image | what it does | simulated | peak resident | host time |")
print("|---|---|---|---|---|")
with tempfile.TemporaryDirectory() as scratch:
    for name, what, short in floods:
        for seconds in ("%g" % short, "%g" % (10 * short)):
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
