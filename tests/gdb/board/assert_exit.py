# A failed standard assert (the board's assert_exit image): catch-assert stops at __assert_func with
# the message the firmware would discard, and the trap command finds the firmware in _exit.

MESSAGE = 'assertion "g_answer == 42" failed: file "../tests/board/images/assert_exit.cpp", line 11'


def body():
    run("catch-assert")
    run("continue")
    check("catch-assert stops at __assert_func", function() == "__assert_func", function())
    run_for(1.0)
    check("the run ends in _exit", function() == "_exit", function())
    report = run("trap")
    check("trap reports _exit with status 1", "Stuck in _exit, status 1" in report, report)
    check("trap names the failed assert", "reached through a failed assert" in report, report)
    check("trap repeats the message", MESSAGE in report, report)


board_test(body)
