# Source-level steps backwards: out of a call and back into it, over it both ways, and out of a
# function to its call site, each landing where the forward run was.


def where():
    sal = gdb.selected_frame().find_sal()
    return function(), sal.line


def body():
    run("break Heap::Damaged")
    run("continue")
    run("continue")  # the second check: a stretch of history behind it
    check("in the heap check", function() == "Heap::Damaged", function())
    run("delete")
    run("finish")
    caller = where()
    check("back in main", caller[0] == "main", caller)
    run("reverse-step")
    # The check's last line ran in the allocator, which Heap::Damaged reached by a tail call.
    check("reverse-step: back into the call", function() in ("Heap::Damaged", "tlsf_check_heap"), where())
    for _ in range(2):
        if function() != "main":
            run("reverse-finish")
    check("reverse-finish: out to the call in main", where() == caller, where())
    run("next")
    after = where()
    run("reverse-next")
    check("reverse-next: back over the call", where() == caller, (where(), after))
    run("next")
    check("forward again: where next went before", where() == after, where())


board_test(body)
