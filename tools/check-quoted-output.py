#!/usr/bin/env python3
"""Runs the commands whose output the README and docs/ quote, and compares what they print.

A quoted block is a fenced block right after one of these comments:

  <!-- output of: COMMAND -->        COMMAND runs in bash from the top of the tree; each line of the
                                     block must appear in its output (stdout and stderr together), in
                                     the block's order. Lines the block leaves out are allowed, and a
                                     line "..." only marks such a gap for the reader; a "..." inside a
                                     line stands for text that varies from run to run.
  <!-- gdb session on: ELF [OPTIONS] -->
                                     the block is a GDB session on the virtual board (with more of
                                     vboard's options, if given): its "(gdb) "
                                     lines are the commands (a "  # ..." after one is a comment), run
                                     in batch mode through tools/gdb/board.sh; the other lines must
                                     appear in GDB's output in the block's order, as above.

Paths are compared relative to the top of the tree, and runs of blanks and tabs as one blank.
Usage: check-quoted-output.py FILE.md...   (status 1 when a quoted line is not printed)
"""
import pathlib
import re
import subprocess
import sys

TOP = pathlib.Path(__file__).resolve().parent.parent
MARKER = re.compile(r"<!-- (output of|gdb session on): (.+?) -->\s*$")
TIME_LIMIT_S = 120


def quoted_blocks(path):
    """(line number, kind, argument, block lines) for every marked block of a Markdown file."""
    lines = path.read_text().splitlines()
    for number, line in enumerate(lines):
        marker = MARKER.search(line)
        if not marker:
            continue
        if number + 1 >= len(lines) or not lines[number + 1].lstrip().startswith("```"):
            raise SystemExit(f"{path}:{number + 1}: a quoted-output marker must stand right before a fenced block")
        indent = len(lines[number + 1]) - len(lines[number + 1].lstrip())  # a block inside a list item
        end = next((i for i in range(number + 2, len(lines)) if lines[i].lstrip().startswith("```")), None)
        if end is None:
            raise SystemExit(f"{path}:{number + 1}: the fenced block after the marker is not closed")
        yield number + 1, marker.group(1), marker.group(2), [line[indent:] for line in lines[number + 2 : end]]


def run(command):
    done = subprocess.run(["bash", "-c", command], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=TIME_LIMIT_S)
    return done.stdout.decode("utf-8", "replace")


def normalised(text):
    """Paths relative to the top; runs of blanks and tabs as one blank (GDB puts a tab after a line number)."""
    return " ".join(text.replace(str(TOP) + "/", "").split())


def gdb_session(argument, block):
    elf, _, board_options = argument.partition(" ")
    commands = [re.sub(r"\s+#.*$", "", line[len("(gdb) "):]) for line in block if line.startswith("(gdb) ")]
    expected = [line for line in block if not line.startswith("(gdb) ")]
    command = f"VBOARD_OPTIONS='{board_options}' tools/gdb/board.sh sim {elf} -batch"
    command += "".join(" -ex '" + c.replace("'", "'\\''") + "'" for c in commands)
    return command, expected


def pattern(line):
    """A quoted line as a pattern: a "..." inside it stands for any text (what varies from run to run)."""
    return re.compile(".*".join(re.escape(part) for part in line.split("...")) + r"\Z")


def first_missing(expected, output_lines):
    """The first expected line not found in order in the output, or None."""
    position = 0
    for line in expected:
        wanted = normalised(line)
        if not wanted or wanted == "...":
            continue
        matches = pattern(wanted).match
        while position < len(output_lines) and not matches(output_lines[position]):
            position += 1
        if position == len(output_lines):
            return wanted
        position += 1
    return None


def main(files):
    failures = 0
    for name in files:
        path = TOP / name
        for number, kind, argument, block in quoted_blocks(path):
            command, expected = (argument, block) if kind == "output of" else gdb_session(argument, block)
            output = run(command)
            missing = first_missing(expected, [normalised(line) for line in output.splitlines()])
            if missing is None:
                print(f"{name}:{number}: ok: {command[:90]}")
                continue
            failures += 1
            print(f"{name}:{number}: the quoted line\n  {missing}\nis not printed (in this order) by\n  {command}\n"
                  f"which printed:\n" + "".join("  | " + line + "\n" for line in output.splitlines()))
    if failures:
        print(f"{failures} quoted block(s) no longer match what their commands print")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
