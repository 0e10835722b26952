#include "usart.h"

#include <gtest/gtest.h>

#include "hardware.h"
#include "store_log.h"

namespace {

constexpr uintptr_t kApb2Rstr = 0x40023824;
constexpr uintptr_t kApb2Enr = 0x40023844;
constexpr uintptr_t kCfgr = 0x40023808;
constexpr uintptr_t kPllcfgr = 0x40023804;
constexpr uintptr_t kUsart = 0x40011400;
constexpr uintptr_t kSr = kUsart + 0x00, kDr = kUsart + 0x04, kBrr = kUsart + 0x08, kCr1 = kUsart + 0x0C;

class UsartTest : public ::testing::Test {
 protected:
  MappedWindow _rcc{windows::kAhb1, windows::kAhb1Size};
  // windows::kUsart6 is the block's address, not page-aligned: map the page that holds it.
  MappedWindow _usart{windows::kUsart6 & ~uintptr_t{0xFFF}, 0x1000};
  USART_6& _serial = *new USART_6;
};

TEST_F(UsartTest, BlockLiesOnApb2) { EXPECT_EQ(reinterpret_cast<uintptr_t>(&_serial), kUsart); }

TEST_F(UsartTest, ResetReleasesUsart6AndKeepsTheOtherResets) {
  for (uint32_t const before : {0u, 0xFFFFFFFFu, 0x00000020u, 0x00075913u}) {
    _rcc.Word(kApb2Rstr) = before;
    _serial.Reset();
    EXPECT_EQ(_rcc.Word(kApb2Rstr), before & ~0x20u) << std::hex << before;
  }
}

TEST_F(UsartTest, ResetPulsesTheResetLineWithNothingInBetween) {
  _rcc.Word(kApb2Rstr) = 0x00010001;
  StoreLog log({kApb2Rstr, kApb2Enr});
  REQUIRE_STORE_HOOKS(log);
  _serial.Reset();
  std::vector<LoggedStore> const expected = {{kApb2Rstr, 0x00010021}, {kApb2Rstr, 0x00010001}};
  EXPECT_EQ(log.Stores(), expected);
}

TEST_F(UsartTest, EnableAndDisableSwitchOnlyTheUsart6Clock) {
  _rcc.Word(kApb2Enr) = 0x00075F13;
  _serial.Enable();
  EXPECT_EQ(_rcc.Word(kApb2Enr), 0x00075F33u);
  _serial.Enable();
  EXPECT_EQ(_rcc.Word(kApb2Enr), 0x00075F33u);
  _serial.Disable();
  EXPECT_EQ(_rcc.Word(kApb2Enr), 0x00075F13u);
}

TEST_F(UsartTest, BaudRateComesFromTheApb2Clock) {
  struct Case {
    char const* name;
    uint32_t cfgr, pllcfgr, baud;
    uint16_t brr;
  } const cases[] = {
      // 40 MHz / 115200 = 347.2: mantissa 21, fraction 11
      {"PCLK2 40 MHz, 115200", 0x0000948A, 0x28405019, 115200, 0x15B},
      {"PCLK2 40 MHz, 9600", 0x0000948A, 0x28405019, 9600, 4167},
      {"HSI 16 MHz, 115200", 0, 0x24003010, 115200, 139},
  };
  for (Case const& c : cases) {
    _rcc.Word(kCfgr) = c.cfgr;
    _rcc.Word(kPllcfgr) = c.pllcfgr;
    _serial.SetBaudRate(c.baud);
    EXPECT_EQ(_usart.Word(kBrr), c.brr) << c.name;
    EXPECT_EQ(_usart.Word(kCr1), 0x200Cu) << c.name << ": USART, transmitter and receiver on";
  }
}

TEST_F(UsartTest, SendAndReceiveGoThroughTheDataRegisterWhenItIsReady) {
  _usart.Word(kSr) = 0x80;  // transmit register empty
  _serial.Send('A');
  EXPECT_EQ(_usart.Word(kDr), 'A');
  _serial.Send("xyz");
  EXPECT_EQ(_usart.Word(kDr), 'z');

  EXPECT_FALSE(_serial.Readable());
  _usart.Word(kSr) = 0x20;  // a character received
  _usart.Word(kDr) = 0x1C5;
  EXPECT_TRUE(_serial.Readable());
  EXPECT_EQ(_serial.Receive(), 0xC5);
}

}  // namespace
