# Checks for GDB sessions on the virtual board, loaded by gdb-multiarch before a test script:
# each test defines a body and ends with board_test(body). The result line is "N passed, N failed";
# GDB's exit status is 0 only when every check passed, and 77 when the session was skipped.
import os
import signal
import threading

import gdb

_results = {"passed": 0, "failed": 0}


def run(command):
    return gdb.execute(command, to_string=True)


def function():
    """Name of the function the selected frame is in ("main", "(anonymous namespace)::block_prev")."""
    return gdb.selected_frame().name() or ""


def value(expression):
    return int(gdb.parse_and_eval(expression))


def check(name, condition, detail=""):
    if condition:
        _results["passed"] += 1
        print("ok     " + name)
    else:
        _results["failed"] += 1
        print("FAILED " + name + (": " + str(detail).strip() if detail else ""))


def run_for(seconds):
    """Continues and interrupts after the given wall-clock time, as Ctrl-C on the console would."""
    timer = threading.Timer(seconds, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        return run("continue")
    finally:
        timer.cancel()


class Skip(Exception):
    """The image lacks what the session examines: the session is reported as skipped."""


def _end(status):
    try:
        gdb.execute("kill")
    except gdb.error:
        pass
    os._exit(status)


def has_symbol(name):
    try:
        gdb.parse_and_eval("&" + name)
        return True
    except gdb.error:
        return False


def board_test(body):
    try:
        body()
    except Skip as reason:
        print("skipped: %s" % reason)
        _end(77)
    except Exception as error:  # a failed command is a failed check, not a crashed test
        check("session ran to the end", False, error)
    print("%d passed, %d failed" % (_results["passed"], _results["failed"]))
    _end(0 if _results["failed"] == 0 else 1)
