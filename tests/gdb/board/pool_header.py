# The heap as the free store built it in core-coupled RAM, read at main before any thread allocates:
# the pool's control structure from 0x10000000, the first block's header at 0x10000C70, whose size
# word holds the 29572 free bytes (0x7384) with the free flag (bit 0) set.


def body():
    if not has_symbol("FreeStore"):
        raise Skip("this image has no free store (FreeStore) yet")
    run("break main")
    run("continue")
    check("stops at main", function() == "main", function())
    check("FreeStore's pool starts the core-coupled RAM", value("*(unsigned int*)&FreeStore") == 0x10000000,
          hex(value("*(unsigned int*)&FreeStore")))
    size_word = value("*(unsigned int*)0x10000C74")
    check("first block's size word is 0x7384 | free", size_word == 0x7385, hex(size_word))
    sentinel = value("*(unsigned int*)0x10007FFC")
    check("the sentinel: size 0, used, its previous block free", sentinel == 2, hex(sentinel))
    back = value("*(unsigned int*)0x10007FF8")
    check("the sentinel points back at the first block", back == 0x10000C70, hex(back))


board_test(body)
