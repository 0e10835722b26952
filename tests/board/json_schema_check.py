#!/usr/bin/env python3
"""vboard's JSON against its published schema, for runs that exercise every kind of record:
the firmware (pin edges, clock trees, the tick), a forced bus fault, a failed assert ending in
_exit, a flash store loop (repeats), a semihosting exit and the firmware stalled by a dead HSE
(the stall as an event and in the summary, once run on and once ended there, as by default).

usage: json_schema_check.py VBOARD SCHEMA FIRMWARE_ELF IMAGES_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

vboard, schema_path, firmware, images = sys.argv[1:5]
with open(schema_path) as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)

runs = [
    ([firmware, "--time", "1100ms"], {"pin", "clock_tree", "tick_start", "reset"}, "time_limit"),
    ([os.path.join(images, "bus_fault_forced.elf"), "--time", "2ms"], {"trap"}, "trap"),
    ([os.path.join(images, "assert_exit.elf"), "--time", "2ms"], {"trap"}, "trap"),
    ([os.path.join(images, "flood_flash.elf"), "--time", "2ms"], {"flash_store"}, "time_limit"),
    ([os.path.join(images, "semihosting_io.elf"), "--time", "2ms"], {"semihosting_exit"}, "semihosting_exit"),
    ([firmware, "--fault", "hse-dead", "--time", "150ms", "--run-on-stall"], {"stall"}, "time_limit"),
    ([firmware, "--fault", "hse-dead", "--time", "1s"], {"stall"}, "stall"),
]
failures = 0
with tempfile.TemporaryDirectory() as scratch:
    for arguments, kinds, reason in runs:
        path = os.path.join(scratch, "run.json")
        subprocess.run([vboard, *arguments, "--quiet", "--json", path], check=False)
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        errors = list(jsonschema.Draft202012Validator(schema).iter_errors(document))
        seen = {event["kind"] for event in document["events"]}
        problems = [e.message for e in errors]
        if not kinds <= seen:
            problems.append("event kinds %s missing" % sorted(kinds - seen))
        if "stall" in kinds and "stall" not in document:
            problems.append("no stall in the summary")
        if document["ended"]["reason"] != reason:
            problems.append("ended %s, expected %s" % (document["ended"]["reason"], reason))
        times = [event["time_ns"] for event in document["events"]]
        if times != sorted(times):
            problems.append("events out of time order")
        for problem in problems:
            print("%s: %s" % (" ".join(arguments), problem))
        failures += len(problems)
print("json schema: %d runs checked, %d problems" % (len(runs), failures))
sys.exit(1 if failures else 0)
