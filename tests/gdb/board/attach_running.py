# With --gdb-no-wait the board runs from reset before the debugger comes; connecting halts it
# where it is, with the tick counting, as a probe attaching to a running chip.


def body():
    check("the tick had started before the debugger came", value("Timer::_ticks") > 0, value("Timer::_ticks"))
    check("halted in thread mode, not at the reset entry", function() != "ResetISR" and value("$xpsr & 0x1ff") == 0,
          "%s, xpsr 0x%x" % (function(), value("$xpsr")))
    before = value("Timer::_ticks")
    run_for(0.5)
    check("and it runs on when continued", value("Timer::_ticks") > before, "%d -> %d" % (before, value("Timer::_ticks")))


board_test(body)
