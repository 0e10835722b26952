# What a debugger on the chip shows, seen through GDB: a watchpoint on the tick count stops in the
# SysTick handler right after its store, with the address named; stepping at main with SysTick
# pending stays in main until `monitor maskisr off`; xPSR and CONTROL hold the M4's bits; a
# breakpoint and a hardware breakpoint at one address come and go separately.


def body():
    run("break main")
    run("continue")
    check("reaches main", function() == "main", function())
    run("delete")

    run("set var *(volatile unsigned int*)0xE000ED04 = 1 << 26")  # ICSR.PENDSTSET
    run("stepi")
    check("stepi with SysTick pending stays in thread mode", value("$xpsr & 0x1ff") == 0, hex(value("$xpsr")))
    check("not in the tick handler", "SystickInterruptHandler" not in function(), function())
    masking = run("monitor maskisr off")
    check("monitor maskisr off", "off" in masking, masking)
    run("stepi")
    check("then stepi takes the interrupt", value("$xpsr & 0x1ff") == 15, hex(value("$xpsr")))
    check("into the tick handler", "SystickInterruptHandler" in function(), function())
    run("monitor maskisr auto")
    check("xPSR has the Thumb bit", value("$xpsr") & 0x01000000 != 0, hex(value("$xpsr")))
    check("CONTROL has no bit 3", value("$control") & ~7 == 0, hex(value("$control")))

    stop = run("watch Timer::_ticks")
    check("hardware watchpoint set", "Hardware watchpoint" in stop, stop)
    before = value("Timer::_ticks")
    run("continue")
    check("the watchpoint stops after the count changed", value("Timer::_ticks") == before + 1, value("Timer::_ticks"))
    check("it stops in the tick handler", "SystickInterruptHandler" in function(), function())
    check("in handler mode", value("$xpsr & 0x1ff") == 15, hex(value("$xpsr")))
    run("delete")

    run("break main")
    run("hbreak main")
    run("delete 4")  # the software one goes, the hardware one stays
    run("monitor reset halt")
    stop = run("continue")
    check("the hardware breakpoint alone still stops at main", function() == "main", stop)
    run("delete")
    run("monitor reset halt")
    check("xPSR after reset halt is 0x01000000", value("$xpsr") == 0x01000000, hex(value("$xpsr")))


board_test(body)
