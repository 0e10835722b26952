# Start-up seen from the debugger: main is reached with the tick not yet counted.


def body():
    run("break main")
    run("continue")
    check("stops at main", function() == "main", function())
    frames = run("bt")
    check("bt starts in main", frames.startswith("#0  main ()"), frames)
    check("Timer::_ticks is 0 before the first tick", value("Timer::_ticks") == 0, value("Timer::_ticks"))


board_test(body)
