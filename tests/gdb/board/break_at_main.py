# Start-up seen from the debugger: main is reached with the tick not yet counted, and the heap's
# first free block lies in core-coupled RAM as the free store built it.


def body():
    run("break main")
    run("continue")
    check("stops at main", function() == "main", function())
    frames = run("bt")
    check("bt starts in main", frames.startswith("#0  main ()"), frames)
    check("Timer::_ticks is 0 before the first tick", value("Timer::_ticks") == 0, value("Timer::_ticks"))
    # Pool control structure at 0x10000000; the first block's header at 0x10000C70: its size word
    # holds the 29572 free bytes with the free flag (bit 0) set.
    size_word = value("*(unsigned int*)0x10000C74")
    check("first block's size word is 0x7384 | free", size_word == 0x7385, hex(size_word))


board_test(body)
