# The board's own commands and its memory map as the debugger sees them.


def body():
    run("break main")
    run("continue")
    run("delete")
    clocks = run("monitor clocks")
    check("monitor clocks: 160 MHz from the PLL", "SYSCLK 160 MHz from PLL" in clocks, clocks)
    check("monitor clocks: the bus clocks", all(t in clocks for t in ("HCLK   80 MHz", "PCLK1  20 MHz", "PCLK2  40 MHz")), clocks)
    pins = run("monitor pins")
    check("monitor pins: PF6 driven high by the pin bring-up", "PF6  output  high" in pins, pins)
    check("monitor help lists the board's commands", "pins" in run("monitor help"))
    check("an unknown monitor command is named", "unknown monitor command 'bogus'" in run("monitor bogus"))

    # Flash, SRAM and CCM read; a hole in the map is an error, not garbage.
    check("flash reads the vector table", value("*(unsigned int*)0x08000000") == 0x2001C000, hex(value("*(unsigned int*)0x08000000")))
    try:
        run("x/x 0x30000000")
        check("reading unmapped memory fails", False, "read succeeded")
    except gdb.error as error:
        check("reading unmapped memory fails", "Cannot access memory at address 0x30000000" in str(error), error)
    run("set var *(unsigned int*)0x10008000 = 0x12345678")
    check("CCM takes a write", value("*(unsigned int*)0x10008000") == 0x12345678)
    check("floating-point registers read", "s0" in run("info registers s0"))

    run("board-reset")
    check("monitor reset: back at the reset entry", function() == "ResetISR", function())
    check("monitor reset: SP from the vector table", value("$sp") == 0x2001C000, hex(value("$sp")))
    run("break main")
    run("continue")
    check("after the reset the start-up runs again to main", function() == "main", function())
    check("with the tick count cleared again", value("Timer::_ticks") == 0, value("Timer::_ticks"))


board_test(body)
