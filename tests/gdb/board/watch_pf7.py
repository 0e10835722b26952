# A data watchpoint on port F's output data register (GPIOF 0x40021400 + ODR 0x14) fires when the
# controller thread toggles PF7. The LED flasher writes the same register for PF6, so stops that
# leave bit 7 alone are passed over.

ODR = "*(volatile unsigned int*)0x40021414"


def body():
    run("break main")
    run("continue")
    check("reaches main", function() == "main", function())
    run("delete")
    watch = run("watch " + ODR)
    check("hardware watchpoint set", "Hardware watchpoint" in watch, watch)
    before = value(ODR)
    for _ in range(20):
        run("continue")
        after = value(ODR)
        if (after ^ before) & 0x80:
            break
        before = after
    check("watchpoint fired on a PF7 change", (after ^ before) & 0x80, "ODR 0x%x -> 0x%x" % (before, after))
    frames = run("bt")
    check("written by the controller thread", "ControllerThread" in frames, frames)


board_test(body)
