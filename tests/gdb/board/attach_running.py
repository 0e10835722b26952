# With --gdb-no-wait the board runs from reset before the debugger comes; connecting halts it
# where it is, with the tick counting, as a probe attaching to a running chip.


def body():
    check("the tick had started before the debugger came", value("Timer::_ticks") > 0, value("Timer::_ticks"))
    # Wherever the main loop or the tick handler happened to be; not at the reset entry.
    check("halted where it ran, not at the reset entry", function() not in ("", "ResetISR"), function())
    before = value("Timer::_ticks")
    run_for(0.5)
    check("and it runs on when continued", value("Timer::_ticks") > before, "%d -> %d" % (before, value("Timer::_ticks")))


board_test(body)
