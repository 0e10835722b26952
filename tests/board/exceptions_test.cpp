// Exception entry and return, priorities and masking, and the faults the core raises.

#include <gtest/gtest.h>

#include "images.h"

using namespace vboard;

TEST(Exceptions, ReturnRestoresItStateFlagsRegistersAndTheFloatingPointFrame) {
  Board board;
  board.load(imagePath("exception_frames"));
  uint32_t const middle = symbolOf(board, "it_middle");
  ASSERT_EQ(board.runUntil(middle, milliseconds(1)).reason, StopReason::Address);
  uint32_t const spBefore = board.reg(Reg::SP);
  uint32_t const itBefore = board.reg(Reg::XPSR) & 0x0600FC00;
  ASSERT_NE(itBefore, 0u) << "stopped inside the IT block";

  board.write32(stm32f4::scb::ICSR, 1u << 28);  // PENDSVSET, as a debugger would
  ASSERT_EQ(board.runUntil(symbolOf(board, "it_done"), milliseconds(1)).reason, StopReason::Address);

  EXPECT_EQ(board.exceptionsTaken(14), 1u);
  EXPECT_EQ(board.reg(Reg::R1), 1u);
  EXPECT_EQ(board.reg(Reg::R2), 2u) << "the then-instruction after the exception ran";
  EXPECT_EQ(board.reg(Reg::R3), 33u) << "the else-instructions stayed skipped";
  EXPECT_EQ(board.reg(Reg::R4), 44u);
  EXPECT_TRUE(board.reg(Reg::XPSR) & (1u << 30)) << "Z flag restored";
  EXPECT_EQ(board.reg(Reg::SP), spBefore);
  EXPECT_EQ(board.reg(Reg::S0), 0x3FC00000u) << "S0 restored from the extended frame";

  // The handler saw the floating-point EXC_RETURN and a 26-word frame holding the IT state.
  EXPECT_EQ(board.read32(symbolOf(board, "g_handlerLr")), 0xFFFFFFE9u);
  uint32_t const frame = board.read32(symbolOf(board, "g_handlerSp"));
  EXPECT_EQ(spBefore - frame, 0x68u + ((spBefore & 4) ? 4u : 0u));
  EXPECT_EQ(board.read32(frame + 0x18), middle) << "stacked return address";
  EXPECT_EQ(board.read32(frame + 0x1C) & 0x0600FC00, itBefore) << "stacked IT bits";
  EXPECT_EQ(board.read32(frame + 0x20), 0x3FC00000u) << "stacked S0";
  EXPECT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
}

TEST(Exceptions, PriorityAndPrimaskDecideWhenHandlersRun) {
  Board board;
  board.load(imagePath("priorities"));
  EXPECT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  // PendSV waits for PRIMASK, then interrupt 0 and SysTick preempt it at once.
  EXPECT_EQ(board.semihostingOutput(), "mPWpSqe\n");
}

TEST(Exceptions, BusFaultReachesItsHandlerWithAddressAndStatus) {
  Board board;
  board.load(imagePath("bus_fault"));
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Trap);
  Trap const trap = *board.lastTrap();
  EXPECT_EQ(trap.kind, TrapKind::Exception);
  EXPECT_EQ(trap.exception, 5u);
  EXPECT_EQ(trap.handler, "BusFault_Handler");
  EXPECT_EQ(trap.faultAddress, 0x60000000u);
  EXPECT_EQ(trap.cfsr, 0x00008200u) << "PRECISERR and BFARVALID";
  // The stacked return address is the faulting load itself (ldr r0, [r3]), not its block's start.
  auto const reader = board.symbolAt(trap.returnAddress);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->name, "ReadUnmapped");
  EXPECT_NE(trap.returnAddress, reader->address);
  EXPECT_EQ(board.read16(trap.returnAddress) & 0xF800, 0x6800) << "a 16-bit LDR (immediate)";
  // The handler itself reads the same status and ends the run.
  EXPECT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  EXPECT_EQ(board.semihostingOutput(), "0x00008200\n0x60000000\n");
  EXPECT_EQ(board.exitStatus(), 5);
}

TEST(Exceptions, DisabledBusFaultEscalatesToHardFault) {
  Board board;
  board.load(imagePath("bus_fault_forced"));
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Trap);
  Trap const trap = *board.lastTrap();
  EXPECT_EQ(trap.exception, 3u);
  EXPECT_EQ(trap.hfsr, 0x40000000u) << "FORCED";
  EXPECT_EQ(trap.faultAddress, 0x60000000u);
  // The default handler loops for ever: the system stays in it.
  EXPECT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Limit);
  EXPECT_EQ(board.reg(Reg::PC), trap.pc);
}

TEST(Exceptions, FloatingPointBeforeCpacrRaisesNocp) {
  Board board;
  board.load(imagePath("nocp"));
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Trap);
  Trap const trap = *board.lastTrap();
  EXPECT_EQ(trap.exception, 3u);
  EXPECT_EQ(trap.cfsr, 1u << 19) << "NOCP";
  EXPECT_EQ(trap.hfsr, 0x40000000u) << "escalated: the usage fault is disabled";
  EXPECT_EQ(trap.returnAddress, symbolOf(board, "fp_instruction"));
  EXPECT_EQ(board.reg(Reg::R1), 2u) << "the instructions before it ran";
}
