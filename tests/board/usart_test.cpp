// The firmware's serial driver on the board's USART6 (usart_echo: PCLK2 8 MHz, 115200 baud, a
// greeting, then an echo): the bytes on the line, their times against the baud rate, and the flags
// the driver polls, as the access log shows them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "images.h"
#include "stm32f4_map.h"

namespace {

using namespace vboard;
namespace usart6 = stm32f4::usart6;

constexpr char kGreeting[] = "hello, board\r\n";
constexpr uint32_t kPclk2 = 8000000;
constexpr uint32_t kBrr = 69;  // 8 MHz / 115200, rounded: 16 * 4 + 5 sixteenths
// 8N1: a start bit, 8 data bits, a stop bit of kBrr PCLK2 cycles each (86.25 us).
constexpr Picoseconds kFrame = 10ull * kBrr * seconds(1) / kPclk2;
// The driver's polling loops see a flag within this of its change at 16 MHz.
constexpr Picoseconds kPollSlack = microseconds(2);

std::string text(std::vector<SerialByte> const& bytes, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < bytes.size(); ++i) {
    s.push_back(static_cast<char>(bytes[i].byte));
  }
  return s;
}

std::vector<MmioAccess> accesses(Board const& board, std::string const& reg, bool write) {
  std::vector<MmioAccess> found;
  for (MmioAccess const& a : board.mmioLog()) {
    if (a.reg == reg && a.write == write) {
      found.push_back(a);
    }
  }
  return found;
}

struct EchoBoard : ::testing::Test {
  EchoBoard() { board.load(imagePath("usart_echo")); }

  // Runs until the greeting has left the line.
  void sendGreeting() {
    ASSERT_EQ(board.runFor(kFrame * (sizeof kGreeting + 2)).reason, StopReason::Limit);
    ASSERT_EQ(text(board.serialOutput()), kGreeting);
    ASSERT_FALSE(board.lastTrap().has_value()) << board.lastTrap()->description;
  }

  Board board;
};

TEST_F(EchoBoard, GreetingLeavesFrameAfterFrameAtTheProgrammedRate) {
  sendGreeting();
  EXPECT_EQ(board.read32(usart6::BRR), kBrr);
  std::vector<MmioAccess> const cr1 = accesses(board, "USART6.CR1", true);
  ASSERT_EQ(cr1.size(), 1u);
  EXPECT_EQ(cr1[0].value & (usart6::cr1::UE | usart6::cr1::TE | usart6::cr1::RE),
            usart6::cr1::UE | usart6::cr1::TE | usart6::cr1::RE);
  std::vector<SerialByte> const& sent = board.serialOutput();
  EXPECT_EQ(sent[0].time, cr1[0].time + kFrame) << "after the idle frame that TE sends";
  std::vector<MmioAccess> const writes = accesses(board, "USART6.DR", true);
  ASSERT_EQ(writes.size(), sent.size());
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].time - sent[i - 1].time, kFrame) << "byte " << i << ": back to back";
    // The driver writes the next byte as soon as TXE shows the data register free, which is when
    // the byte before has moved to the line.
    EXPECT_GE(writes[i].time, sent[i - 1].time) << "byte " << i;
    EXPECT_LT(writes[i].time, sent[i - 1].time + kPollSlack) << "byte " << i;
  }
}

TEST_F(EchoBoard, TransmissionCompleteRisesWhenTheLastFrameEnds) {
  board.runUntil(symbolOf(board, "USART::Send(char const*)"), milliseconds(1));
  EXPECT_EQ(board.read32(usart6::SR), usart6::sr::kReset) << "TXE and TC before anything is sent";
  // Stop while the last byte is on the line, then just after it has left.
  ASSERT_EQ(board.runUntil([&] { return board.serialOutput().size() == sizeof kGreeting - 1; }, milliseconds(2), 1)
                .reason,
            StopReason::Condition);
  Picoseconds const end = board.serialOutput().back().time + kFrame;
  board.runFor(end - microseconds(1) - board.now());
  uint32_t const during = board.read32(usart6::SR);
  EXPECT_EQ(during & usart6::sr::TXE, usart6::sr::TXE) << "the last byte is on the line, DR is free";
  EXPECT_EQ(during & usart6::sr::TC, 0u);
  board.runFor(microseconds(2));
  EXPECT_EQ(board.read32(usart6::SR) & (usart6::sr::TXE | usart6::sr::TC), usart6::sr::TXE | usart6::sr::TC);
}

TEST_F(EchoBoard, EchoesEachByteOnceRxneShowsItAtTheEndOfItsFrame) {
  sendGreeting();
  std::string const input = "ping\n";
  size_t const logged = board.mmioLog().size();
  Picoseconds start = board.now();  // the line was idle: the first byte starts at once
  board.receiveSerial(input);
  board.runFor(kFrame * (input.size() + 3));
  EXPECT_EQ(text(board.serialOutput(), sizeof kGreeting - 1), input);

  std::vector<MmioAccess> const log(board.mmioLog().begin() + static_cast<long>(logged), board.mmioLog().end());
  size_t next = 0;
  for (size_t k = 0; k < input.size(); ++k) {
    Picoseconds const arrival = start + kFrame;
    // Every status read before the byte's frame ends shows nothing received; the first one after shows it.
    for (; next < log.size() && log[next].time < arrival; ++next) {
      if (log[next].reg == "USART6.SR") {
        EXPECT_EQ(log[next].value & usart6::sr::RXNE, 0u) << "byte " << k << " at " << log[next].time;
      }
      EXPECT_FALSE(log[next].reg == "USART6.DR" && !log[next].write) << "byte " << k << ": read before it arrived";
    }
    for (; next < log.size() && log[next].reg != "USART6.SR"; ++next) {
    }
    ASSERT_LT(next, log.size()) << "byte " << k;
    EXPECT_EQ(log[next].value & usart6::sr::RXNE, usart6::sr::RXNE) << "byte " << k;
    EXPECT_LT(log[next].time, arrival + kPollSlack) << "byte " << k;
    // The read that takes the byte; the other end sends the next one from then on.
    for (; next < log.size() && !(log[next].reg == "USART6.DR" && !log[next].write); ++next) {
    }
    ASSERT_LT(next, log.size()) << "byte " << k;
    EXPECT_EQ(log[next].value & 0xFF, static_cast<uint8_t>(input[k])) << "byte " << k;
    start = log[next++].time;
  }
}

// The frame's length follows CR1.M and CR2.STOP, which the driver leaves as it finds them.
TEST(UsartFrame, DataAndStopBitsSetTheFrameTime) {
  constexpr uint32_t kStop = 12;  // CR2.STOP, bits 13..12: 1, 0.5, 2 or 1.5 stop bits
  struct Case {
    char const* name;
    uint32_t cr1, cr2;
    Picoseconds halfBits;
  } const cases[] = {
      {"8 data bits, 1 stop bit", 0, 0, 20},
      {"9 data bits", usart6::cr1::M, 0, 22},
      {"0.5 stop bits", 0, 1u << kStop, 19},
      {"2 stop bits", 0, 2u << kStop, 22},
      {"9 data bits, 1.5 stop bits", usart6::cr1::M, 3u << kStop, 23},
  };
  for (Case const& c : cases) {
    Board board;
    board.load(imagePath("usart_echo"));
    ASSERT_EQ(board.runUntil(symbolOf(board, "USART::SetBaudRate"), milliseconds(1)).reason,
              StopReason::Address);
    board.write32(usart6::CR1, c.cr1);
    board.write32(usart6::CR2, c.cr2);
    board.runFor(milliseconds(1));
    std::vector<SerialByte> const& sent = board.serialOutput();
    ASSERT_GE(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[1].time - sent[0].time, c.halfBits * kBrr * seconds(1) / (2ull * kPclk2)) << c.name;
  }
}

// Seen through the debugger: nothing while unclocked, the reset values once clocked, and back to
// them through the RCC's reset line.
TEST(UsartRegisters, ClockGateAndResetLine) {
  Board board;
  board.load(imagePath("idle"));
  namespace rcc = stm32f4::rcc;
  EXPECT_EQ(board.read32(usart6::SR), 0u) << "unclocked";
  board.write32(usart6::BRR, kBrr);
  board.write32(rcc::APB2ENR, rcc::APB2_USART6);
  struct Reset {
    uint32_t address, value;
  };
  for (Reset const r : {Reset{usart6::SR, usart6::sr::kReset}, Reset{usart6::DR, 0}, Reset{usart6::BRR, 0},
                        Reset{usart6::CR1, 0}, Reset{usart6::CR2, 0}, Reset{usart6::CR3, 0},
                        Reset{usart6::GTPR, 0}}) {
    EXPECT_EQ(board.read32(r.address), r.value) << std::hex << r.address;
  }
  board.write32(usart6::BRR, kBrr);
  board.write32(usart6::CR1, usart6::cr1::UE | usart6::cr1::TE);
  EXPECT_EQ(board.read32(usart6::BRR), kBrr);
  board.write32(rcc::APB2RSTR, rcc::APB2_USART6);
  board.write32(usart6::BRR, 0x1234);
  EXPECT_EQ(board.read32(usart6::BRR), 0u) << "held in reset";
  board.write32(rcc::APB2RSTR, 0);
  EXPECT_EQ(board.read32(usart6::BRR), 0u);
  EXPECT_EQ(board.read32(usart6::CR1), 0u);
}

}  // namespace
