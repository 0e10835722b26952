# Single-stepping the tick interrupt: through Timer::SystickInterruptHandler and back out of the
# exception, with the tick count one higher.


def body():
    run("break Timer::SystickInterruptHandler")
    run("continue")
    check("stops in the tick handler", "SystickInterruptHandler" in function(), function())
    check("in handler mode for SysTick (exception 15)", value("$xpsr & 0x1ff") == 15, hex(value("$xpsr")))
    run("delete")
    before = value("Timer::_ticks")
    steps = 0
    while "SystickInterruptHandler" in function() and steps < 50:
        run("stepi")
        steps += 1
    check("stepped out of the handler", "SystickInterruptHandler" not in function(), function())
    check("back in thread mode", value("$xpsr & 0x1ff") == 0, hex(value("$xpsr")))
    check("_ticks grew by one", value("Timer::_ticks") == before + 1, "%d -> %d" % (before, value("Timer::_ticks")))


board_test(body)
