# With the APB1 prescaler stuck, the clock bring-up finds APB1 at the wrong frequency and traps:
# interrupted with Ctrl-C, the debugger shows the trap's file and line, and its counter keeps growing.

TRAP_FILE = '"../src/sysinit"'


def trap_counter():
    return int(gdb.newest_frame().read_var("i"))


def body():
    run_for(1.0)
    check("stopped in the assertion trap", function() == "AssertionFailure", function())
    arguments = run("info args")
    check("info args shows the file text", TRAP_FILE in arguments, arguments)
    check("info args shows line 139", "line = 139" in arguments, arguments)
    report = run("trap")
    check("trap names the file and line", 'file %s, line 139' % TRAP_FILE in report, report)
    first = trap_counter()
    run_for(1.0)
    check("still in the trap", function() == "AssertionFailure", function())
    second = trap_counter()
    check("the trap counter grows between stops", second > first, "%d -> %d" % (first, second))


board_test(body)
