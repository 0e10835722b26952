# The stray store, found backwards. The image's SysTick handler, on its 37th run, stores a length
# over the size word of a heap block, and the next heap check traps. From the trap, a write
# watchpoint on the damaged word and reverse-continue land on that store, in the handler's frame,
# with the word as it was before; a reverse-stepi more, and forward again, give the same moments.

import os
import tempfile

SIZE_WORD = "*(unsigned *)((char *)g_frame - 4)"


def body():
    stop = run("continue")
    check("traps in the heap check", function() == "__assert_func", stop)
    damaged = value(SIZE_WORD)
    run("watch -l " + SIZE_WORD)
    stop = run("reverse-continue")
    check("stops in the interrupt handler", function() == "SysTick_Handler", stop)
    line = gdb.selected_frame().find_sal()
    source = open(line.symtab.fullname()).read().splitlines()[line.line - 1]
    check("at the stray store's line", "g_frame[-1] =" in source, "%s:%d %s" % (line.symtab.filename, line.line, source))
    check("the word as it was before it", value(SIZE_WORD) != damaged, stop)
    check("on the 37th run of the handler", value("g_runs") == 37, value("g_runs"))
    frames = run("bt")
    check("the handler's frame over main's", "SysTick_Handler" in frames and "main" in frames, frames)
    pc = value("$pc")
    run("stepi")
    check("forward again: the store made", value(SIZE_WORD) == damaged, value(SIZE_WORD))
    run("reverse-stepi")
    check("and back before it", value("$pc") == pc and value(SIZE_WORD) != damaged, hex(value("$pc")))
    history = run("monitor history")
    check("monitor history: the checkpoints and where the board stands",
          "checkpoints in" in history and "(in the past)" in history, history)
    with tempfile.TemporaryDirectory() as folder:
        state = os.path.join(folder, "stray.state")
        saved = run("monitor save-state " + state)
        check("monitor save-state writes the board", "saved the board at" in saved and os.path.getsize(state) > 0,
              saved)
    moved = run("monitor goto 20ms")
    run("flushregs")
    check("monitor goto: the board at that moment", value("g_runs") in (19, 20), (moved, value("g_runs")))
    run("delete")
    run("reverse-continue")
    check("back to the start of the history: the reset", value("$pc") & ~1 == value("*(unsigned *)4") & ~1,
          hex(value("$pc")))


board_test(body)
