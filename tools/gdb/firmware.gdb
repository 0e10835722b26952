# GDB helpers for the STM32F4 bring-up firmware, on the virtual board and on a real board alike.
#   source tools/gdb/firmware.gdb       (make debug and make gdb-sim do this)
#
#   trap          where the firmware is stuck: the assertion trap (file, line, counter), _exit (status,
#                 and the failed assert's message if catch-assert saw it), or a default handler (which
#                 exception; for faults the SCB fault status registers decoded and the faulting code)
#   catch-assert  stop at __assert_func and print its message (the firmware discards it otherwise)
#   board-reset   reset the chip, halted at the reset vector, and forget cached registers

set print pretty on
# The peripherals are not in the ELF's memory map; let GDB read them.
set mem inaccessible-by-default off

define board-reset
  monitor reset halt
  maintenance flush register-cache
end
document board-reset
Reset the chip; the core stays halted at the reset vector.
end

python
import gdb

SCB_CFSR, SCB_HFSR, SCB_MMFAR, SCB_BFAR = 0xE000ED28, 0xE000ED2C, 0xE000ED34, 0xE000ED38

EXCEPTIONS = {2: "NMI", 3: "HardFault", 4: "MemManage", 5: "BusFault", 6: "UsageFault",
              11: "SVCall", 12: "DebugMonitor", 14: "PendSV", 15: "SysTick"}

# Device interrupt n has exception number 16 + n.
IRQS = ("WWDG PVD TAMP_STAMP RTC_WKUP FLASH RCC EXTI0 EXTI1 EXTI2 EXTI3 EXTI4 DMA1_Stream0 "
        "DMA1_Stream1 DMA1_Stream2 DMA1_Stream3 DMA1_Stream4 DMA1_Stream5 DMA1_Stream6 ADC CAN1_TX "
        "CAN1_RX0 CAN1_RX1 CAN1_SCE EXTI9_5 TIM1_BRK_TIM9 TIM1_UP_TIM10 TIM1_TRG_COM_TIM11 TIM1_CC "
        "TIM2 TIM3 TIM4 I2C1_EV I2C1_ER I2C2_EV I2C2_ER SPI1 SPI2 USART1 USART2 USART3 EXTI15_10 "
        "RTC_Alarm OTG_FS_WKUP TIM8_BRK_TIM12 TIM8_UP_TIM13 TIM8_TRG_COM_TIM14 TIM8_CC DMA1_Stream7 "
        "FSMC SDIO TIM5 SPI3 UART4 UART5 TIM6_DAC TIM7 DMA2_Stream0 DMA2_Stream1 DMA2_Stream2 "
        "DMA2_Stream3 DMA2_Stream4 ETH ETH_WKUP CAN2_TX CAN2_RX0 CAN2_RX1 CAN2_SCE OTG_FS "
        "DMA2_Stream5 DMA2_Stream6 DMA2_Stream7 USART6 I2C3_EV I2C3_ER OTG_HS_EP1_OUT OTG_HS_EP1_IN "
        "OTG_HS_WKUP OTG_HS DCMI CRYP HASH_RNG FPU").split()

CFSR_BITS = (
    (0, "IACCVIOL", "instruction fetch from a region the MPU forbids (or execute-never)"),
    (1, "DACCVIOL", "data access the MPU forbids"),
    (3, "MUNSTKERR", "MPU fault while unstacking on exception return"),
    (4, "MSTKERR", "MPU fault while stacking on exception entry"),
    (5, "MLSPERR", "MPU fault during lazy floating-point state preservation"),
    (7, "MMARVALID", "MMFAR holds the faulting address"),
    (8, "IBUSERR", "bus error on an instruction fetch"),
    (9, "PRECISERR", "precise data bus error"),
    (10, "IMPRECISERR", "imprecise data bus error (the stacked PC is past the access)"),
    (11, "UNSTKERR", "bus error while unstacking on exception return"),
    (12, "STKERR", "bus error while stacking on exception entry"),
    (13, "LSPERR", "bus error during lazy floating-point state preservation"),
    (15, "BFARVALID", "BFAR holds the faulting address"),
    (16, "UNDEFINSTR", "undefined instruction"),
    (17, "INVSTATE", "invalid state (an ARM-state branch: bit 0 of an address was clear)"),
    (18, "INVPC", "invalid EXC_RETURN or PC load on exception return"),
    (19, "NOCP", "coprocessor access while it is disabled (FPU used before CPACR enables it)"),
    (24, "UNALIGNED", "unaligned access trapped"),
    (25, "DIVBYZERO", "division by zero trapped"),
)

HFSR_BITS = (
    (1, "VECTTBL", "bus error reading the vector table"),
    (30, "FORCED", "a configurable fault escalated to hard fault (see CFSR)"),
    (31, "DEBUGEVT", "debug event while halting debug is off"),
)


def read_word(address):
    memory = gdb.selected_inferior().read_memory(address, 4)
    return int.from_bytes(bytes(memory), "little")


def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def where(pc):
    block = gdb.current_progspace().block_for_pc(pc)
    while block is not None and block.function is None:
        block = block.superblock
    name = block.function.print_name if block is not None else "??"
    sal = gdb.find_pc_line(pc)
    place = " at %s:%d" % (sal.symtab.filename, sal.line) if sal.symtab is not None else ""
    return "0x%08x in %s%s" % (pc, name, place)


def frames():
    frame = gdb.newest_frame()
    while frame is not None:
        yield frame
        frame = frame.older()


def value_or_none(frame, name):
    try:
        value = frame.read_var(name)
        return None if value.is_optimized_out else value
    except (ValueError, gdb.error):
        return None


def decode(value, bits):
    for bit, name, meaning in bits:
        if value & (1 << bit):
            print("    %-11s %s" % (name, meaning))


def report_fault():
    cfsr, hfsr = read_word(SCB_CFSR), read_word(SCB_HFSR)
    print("  CFSR  = 0x%08x  (MMFSR 0x%02x, BFSR 0x%02x, UFSR 0x%04x)" % (cfsr, cfsr & 0xFF, (cfsr >> 8) & 0xFF, cfsr >> 16))
    decode(cfsr, CFSR_BITS)
    print("  HFSR  = 0x%08x" % hfsr)
    decode(hfsr, HFSR_BITS)
    mmfar, bfar = read_word(SCB_MMFAR), read_word(SCB_BFAR)
    print("  MMFAR = 0x%08x%s" % (mmfar, "" if cfsr & (1 << 7) else "  (not valid)"))
    print("  BFAR  = 0x%08x%s" % (bfar, "" if cfsr & (1 << 15) else "  (not valid)"))


def report_interrupted():
    # GDB unwinds the exception frame the core stacked: the frame above it is the interrupted code.
    after_exception = False
    for frame in frames():
        if after_exception:
            print("  interrupted code: %s" % where(frame.pc()))
            return
        after_exception = frame.type() == gdb.SIGTRAMP_FRAME
    print("  (the stacked frame could not be unwound)")


def report_handler(exception):
    if exception in EXCEPTIONS:
        what = EXCEPTIONS[exception]
    elif 16 <= exception < 16 + len(IRQS):
        what = "device interrupt %d (%s_IRQn)" % (exception - 16, IRQS[exception - 16])
    else:
        what = "exception %d" % exception
    print("Default handler: %s, exception %d, stuck at %s" % (what, exception, where(register("pc"))))
    if 3 <= exception <= 6:
        report_fault()
    report_interrupted()


class CatchAssert(gdb.Breakpoint):
    """Stops at __assert_func and prints the failed assert's message from its arguments."""
    message = None

    def __init__(self):
        super().__init__("__assert_func", internal=False)

    def stop(self):
        # At the entry the arguments are still in r0-r3: file, line, function, expression.
        def text(reg):
            address = register(reg)
            return gdb.Value(address).cast(gdb.lookup_type("char").pointer()).string() if address else "?"
        CatchAssert.message = 'assertion "%s" failed: file "%s", line %d, function: %s' % (
            text("r3"), text("r0"), register("r1"), text("r2"))
        print(CatchAssert.message)
        return True


class CatchAssertCommand(gdb.Command):
    """Stop at __assert_func and print the failed assert's message."""

    def __init__(self):
        super().__init__("catch-assert", gdb.COMMAND_BREAKPOINTS)

    def invoke(self, argument, from_tty):
        try:
            gdb.parse_and_eval("&__assert_func")
        except gdb.error:
            print("catch-assert: this image does not link __assert_func")
            return
        CatchAssert()


class TrapCommand(gdb.Command):
    """Tell where the firmware is stuck: the assertion trap, _exit, or a default handler."""

    def __init__(self):
        super().__init__("trap", gdb.COMMAND_STATUS)

    def invoke(self, argument, from_tty):
        exception = register("xpsr") & 0x1FF
        if exception != 0:
            report_handler(exception)
            return
        for frame in frames():
            name = frame.name()
            if name == "AssertionFailure":
                self.report_assertion(frame)
                return
            if name == "_exit":
                self.report_exit(frame)
                return
        print("Not in a trap: thread mode at %s" % where(register("pc")))

    @staticmethod
    def report_assertion(frame):
        file, line, counter = (value_or_none(frame, n) for n in ("file", "line", "i"))
        file_text = file.string() if file is not None else "<optimized out>"
        line_text = str(int(line)) if line is not None else "<optimized out>"
        counter_text = str(int(counter)) if counter is not None else "<unavailable>"
        print('Assertion trap: file "%s", line %s; trap counter i = %s' % (file_text, line_text, counter_text))

    @staticmethod
    def report_exit(frame):
        status = value_or_none(frame, "status")
        if status is None and frame == gdb.newest_frame():
            # _exit's loop leaves r0, its first argument, as the caller passed it.
            status = register("r0")
        print("Stuck in _exit, status %s" % (int(status) if status is not None else "<unavailable>"))
        callers = [f.name() for f in frames()]
        if "__assert_func" in callers:
            print("  reached through a failed assert (__assert_func)")
        if CatchAssert.message is not None:
            print("  " + CatchAssert.message)
        elif "abort" in callers or "__assert_func" in callers:
            print("  the message is discarded by _write; 'catch-assert' before running shows it")


CatchAssertCommand()
TrapCommand()
end
