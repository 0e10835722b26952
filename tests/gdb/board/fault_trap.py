# A jump into unmapped memory faults: the bus fault (disabled) escalates to the hard fault, whose
# default handler the firmware stays in. The trap command names it and decodes the fault registers.


def body():
    run("break main")
    run("continue")
    run("delete")
    run("set var $pc = 0x30000000")
    run_for(0.5)
    check("in the hard fault handler", function() == "HardFault_Handler", function())
    report = run("trap")
    check("trap names the handler", "Default handler: HardFault, exception 3" in report, report)
    check("trap decodes the instruction bus error", "IBUSERR" in report, report)
    check("trap decodes the escalation", "FORCED" in report, report)
    check("trap shows the faulting address as the interrupted code", "interrupted code: 0x30000000" in report, report)
    board = run("monitor trap")
    check("monitor trap: the board's trap line", "hard fault" in board.splitlines()[0].lower(), board)
    check("monitor trap: the timeline's fault flag lines", "CFSR 0x00000100: bus fault, IBUSERR" in board, board)
    check("monitor trap: the escalation", "HFSR 0x40000000: FORCED" in board, board)


board_test(body)
