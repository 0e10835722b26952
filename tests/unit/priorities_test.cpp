/*
 * Maps the system control space as ordinary memory and checks what the interrupt and system
 * handler calls leave in it. Most tests preset registers, make one call and compare either the
 * single register or a byte image of the whole space. Watchpoints add what contents cannot show:
 * how many loads and stores a call made. Their counts must be read before the test itself touches
 * the watched word. The priority arithmetic is checked apart from the registers, by worked cases
 * and by a round trip over all groups.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "hardware.h"
#include "nvic.h"
#include "scb.h"
#include "stm32f4_map.h"
#include "watchpoint.h"

namespace {

using namespace stm32f4;
using scb::AIRCR;

constexpr uintptr_t kScs = windows::kSystemControl;
// Exception numbers of the system handlers, and device interrupts, that the tests use.
constexpr uint32_t kMemoryManagement = 4, kUsageFault = 6, kPendSV = 14, kSysTick = 15;
constexpr uint32_t kWwdg = 0, kCan2Rx0 = 64, kUsart6 = 71, kFpu = 81;

class PrioritiesTest : public ::testing::Test {
 protected:
  // The whole system control space, byte by byte, so a test sees any stray store.
  std::array<uint8_t, windows::kSystemControlSize> Snapshot() const {
    std::array<uint8_t, windows::kSystemControlSize> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = _window.Byte(kScs + i);
    }
    return bytes;
  }

  // Comes first so that the addresses are mapped before the two blocks below are created on them.
  MappedWindow _window{windows::kSystemControl, windows::kSystemControlSize};
  // Here new yields the fixed core address instead of heap memory, as the first test verifies, so
  // there is nothing to delete.
  NVIC& _nvic = *new NVIC;
  SCB& _scb = *new SCB;
};

TEST_F(PrioritiesTest, BlocksLieAtTheirCoreAddresses) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&_nvic), nvic::ISER0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&_scb), scb::CPUID);
}

// A priority has five bits and is stored shifted left by three: 31 gives 0xF8, 7 gives 0x38, and
// 33 << 3 = 0x108 keeps 0x08 in a byte.
TEST_F(PrioritiesTest, PriorityStoresWriteOneByteAndNothingElse) {
  struct Case {
    char const* name;
    std::function<void()> set;
    uintptr_t byte;
    uint8_t stored;
  } const cases[] = {
      {"SysTick 31", [&] { _scb.SetSystemHandlerPriority(SCB::SysTick_IRQn, 31); }, scb::PriorityByte(kSysTick), 0xF8},
      {"memory management 1", [&] { _scb.SetSystemHandlerPriority(SCB::MemoryManagement_IRQn, 1); },
       scb::PriorityByte(kMemoryManagement), 0x08},
      {"PendSV 33 keeps five bits", [&] { _scb.SetSystemHandlerPriority(SCB::PendSV_IRQn, 33); },
       scb::PriorityByte(kPendSV), 0x08},
      {"USART6 2", [&] { _nvic.SetPriority(NVIC::USART6_IRQn, 2); }, nvic::IPR(kUsart6), 0x10},
      {"WWDG 31", [&] { _nvic.SetPriority(NVIC::WWDG_IRQn, 31); }, nvic::IPR(kWwdg), 0xF8},
      {"FPU 7", [&] { _nvic.SetPriority(NVIC::FPU_IRQn, 7); }, nvic::IPR(kFpu), 0x38},
  };
  for (Case const& c : cases) {
    _window.Clear();
    // Taken after clearing and before the call, then changed in the one byte that the call may
    // write.
    auto expected = Snapshot();
    expected[c.byte - kScs] = c.stored;
    // Rounded down because the watch covers an aligned word. A driver that updated the word by
    // read, modify and write would show up as a load.
    Watchpoint neighbours(c.byte & ~uintptr_t{3});  // the word that holds the byte
    neighbours.Restart();
    c.set();
    // Saved first, since Snapshot reads the watched bytes too and would add to the loads.
    uint64_t const loads = neighbours.Loads(), stores = neighbours.Stores();
    EXPECT_EQ(Snapshot(), expected) << c.name;
    EXPECT_EQ(loads, 0u) << c.name << ": the other priorities of the word are not read";
    EXPECT_EQ(stores, 1u) << c.name;
  }
}

TEST_F(PrioritiesTest, PriorityOf32IsCutToNothing) {
  // A non-zero start proves that the byte is written: 32 << 3 = 0x100 leaves 0 in it, the highest
  // urgency and not the lowest.
  _window.Byte(nvic::IPR(kUsart6)) = 0xA5;
  _nvic.SetPriority(NVIC::USART6_IRQn, 32);
  EXPECT_EQ(_window.Byte(nvic::IPR(kUsart6)), 0);
}

TEST_F(PrioritiesTest, GetReadsTheByteBack) {
  // 0xF0 >> 3 = 30, so a priority set as 31 reads back as 30 on the chip.
  _window.Byte(scb::PriorityByte(kSysTick)) = 0xF0;  // what the chip keeps of 0xF8: four priority bits
  EXPECT_EQ(_scb.GetSystemHandlerPriority(SCB::SysTick_IRQn), 30u);
  _window.Byte(scb::PriorityByte(kUsageFault)) = 0x28;
  EXPECT_EQ(_scb.GetSystemHandlerPriority(SCB::UsageFault_IRQn), 5u);
  _window.Byte(nvic::IPR(kUsart6)) = 0x10;
  EXPECT_EQ(_nvic.GetPriority(NVIC::USART6_IRQn), 2u);
}

TEST_F(PrioritiesTest, NonMaskableInterruptHasNoPriorityByteToTouch) {
  for (size_t i = 0; i < windows::kSystemControlSize; ++i) {
    // A varied pattern, so that a stray store of zero or of 5 << 3 shows unless the byte happened
    // to hold that value. It also shows that the 0 returned below is not read from cleared memory.
    _window.Byte(kScs + i) = static_cast<uint8_t>(i * 7);
  }
  auto const before = Snapshot();
  _scb.SetSystemHandlerPriority(SCB::NonMaskableInt_IRQn, 5);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(_scb.GetSystemHandlerPriority(SCB::NonMaskableInt_IRQn), 0u);
}

TEST_F(PrioritiesTest, EncodeCutsEachPartToItsGroupWidth) {
  // Group 4 leaves three bits for preemption and two for the subpriority: 5 << 2 | 3 = 23. Group 3
  // splits them four and one: 9 << 1 | 1 = 19. Group 7 has no preemption bits, so the 3 vanishes
  // and 40 is cut to five bits, 8. Groups 0 and 2 have no subpriority bits, so the 1 vanishes.
  struct Case {
    uint32_t group, preempt, sub, encoded;
  } const cases[] = {
      {4, 5, 3, 23}, {3, 9, 1, 19}, {7, 3, 40, 8}, {0, 40, 1, 8}, {2, 31, 1, 31}, {11, 9, 1, 19},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(_nvic.EncodePriority(c.group, c.preempt, c.sub), c.encoded)
        << "group " << c.group << ", " << c.preempt << "/" << c.sub;
  }
  // 99 does not fit in five bits, so an output that was left unwritten is noticed.
  uint32_t preempt = 99, sub = 99;
  _nvic.DecodePriority(23, 4, &preempt, &sub);
  EXPECT_EQ(preempt, 5u);
  EXPECT_EQ(sub, 3u);
  _nvic.DecodePriority(19, 11, &preempt, &sub);  // group 11 acts as 3
  EXPECT_EQ(preempt, 9u);
  EXPECT_EQ(sub, 1u);
}

TEST_F(PrioritiesTest, DecodeInvertsEncodeForEveryGroupAndPair) {
  // Preemption widths of groups 0..7; the subpriority gets the rest of the five bits.
  uint32_t const preemptBits[8] = {5, 5, 5, 4, 3, 2, 1, 0};
  // A group always has 32 pairs, such as 8 * 4 for group 4. Since all of them come back unchanged,
  // no two pairs share an encoded value.
  for (uint32_t group = 0; group < 8; ++group) {
    uint32_t const subBits = 5 - preemptBits[group];
    for (uint32_t preempt = 0; preempt < (1u << preemptBits[group]); ++preempt) {
      for (uint32_t sub = 0; sub < (1u << subBits); ++sub) {
        uint32_t const encoded = _nvic.EncodePriority(group, preempt, sub);
        ASSERT_LT(encoded, 32u);
        uint32_t gotPreempt = 99, gotSub = 99;
        _nvic.DecodePriority(encoded, group, &gotPreempt, &gotSub);
        ASSERT_EQ(gotPreempt, preempt) << "group " << group;
        ASSERT_EQ(gotSub, sub) << "group " << group;
      }
    }
  }
}

TEST_F(PrioritiesTest, PriorityGroupingWritesTheKeyAndKeepsTheOtherFields) {
  // For the second row, the upper half becomes 0x05FA and bits 8 to 10 change from 7 to 3, so
  // 0x8704 turns into 0x8304. The last row has all the other low bits set to show that they are
  // kept.
  struct Case {
    uint32_t before, group, after;
  } const cases[] = {
      {0xFA050000, 3, 0x05FA0300},   // the reset value: the key read back is replaced by the write key
      {0xFA058704, 3, 0x05FA8304},   // endianness and the reset request bit stay as read
      {0xFA050700, 11, 0x05FA0300},  // group 11 acts as 3
      {0xFA05F8FF, 0, 0x05FAF8FF},
  };
  for (Case const& c : cases) {
    _window.Word(AIRCR) = c.before;
    Watchpoint watch(AIRCR);
    watch.Restart();
    _scb.SetPriorityGrouping(c.group);
    // The group and the key have to travel in one store, because the core ignores a write to this
    // register without the key. The counts are saved before the checks below read the register
    // again.
    uint64_t const loads = watch.Loads(), stores = watch.Stores();
    EXPECT_EQ(_window.Word(AIRCR), c.after) << std::hex << c.before << ", group " << c.group;
    EXPECT_EQ(_scb.GetPriorityGrouping(), c.group & 7);
    EXPECT_EQ(loads, 1u);
    EXPECT_EQ(stores, 1u);
  }
}

// The enable, pending and active registers: a store of the interrupt's bit alone, since a zero
// written to the others has no effect on the chip.
TEST_F(PrioritiesTest, InterruptBitsAreWriteOneToTheirWord) {
  struct Case {
    char const* name;
    std::function<void(NVIC&, NVIC::IRQn_Type)> call;
    uintptr_t firstWord;
  } const cases[] = {
      {"enable", [](NVIC& n, NVIC::IRQn_Type irq) { n.EnableIRQ(irq); }, nvic::ISER0},
      {"disable", [](NVIC& n, NVIC::IRQn_Type irq) { n.DisableIRQ(irq); }, nvic::ICER0},
      {"set pending", [](NVIC& n, NVIC::IRQn_Type irq) { n.SetPendingIRQ(irq); }, nvic::ISPR0},
      {"clear pending", [](NVIC& n, NVIC::IRQn_Type irq) { n.ClearPendingIRQ(irq); }, nvic::ICPR0},
  };
  for (Case const& c : cases) {
    _window.Clear();
    uintptr_t const word = nvic::WordOf(c.firstWord, kUsart6);
    // USART6 is number 71: word 2, bit 7. CAN2_RX0 is 64: word 2, bit 0. A call that combined its
    // bit with the old word would store 0x81 where 0x80 is expected.
    _window.Word(word) = nvic::BitOf(kCan2Rx0);  // another interrupt's bit in USART6's word
    auto expected = Snapshot();
    for (size_t i = 0; i < 4; ++i) {
      // Splits the expected word into bytes, lowest first, as the little-endian memory holds it.
      expected[word - kScs + i] = static_cast<uint8_t>(nvic::BitOf(kUsart6) >> (8 * i));
    }
    c.call(_nvic, NVIC::USART6_IRQn);
    EXPECT_EQ(Snapshot(), expected) << c.name;
  }
}

TEST_F(PrioritiesTest, PendingAndActiveReadTheirBit) {
  // The two registers get different interrupts, so a read of the wrong one gives the wrong answer
  // for USART6. The result is 1 and not the mask 0x80.
  _window.Word(nvic::WordOf(nvic::ISPR0, kUsart6)) = nvic::BitOf(kUsart6);
  _window.Word(nvic::WordOf(nvic::IABR0, kCan2Rx0)) = nvic::BitOf(kCan2Rx0);
  EXPECT_EQ(_nvic.GetPendingIRQ(NVIC::USART6_IRQn), 1u);
  // I2C3_EV is the next number, 72, so its bit lies right beside the one that is set.
  EXPECT_EQ(_nvic.GetPendingIRQ(NVIC::I2C3_EV_IRQn), 0u);
  EXPECT_EQ(_nvic.GetActiveIRQ(NVIC::USART6_IRQn), 0u);
  EXPECT_EQ(_nvic.GetActiveIRQ(NVIC::CAN2_RX0_IRQn), 1u);
}

}  // namespace
