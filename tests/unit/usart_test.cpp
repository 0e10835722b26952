/*
 * Runs the USART driver against mapped register windows and checks the words it leaves there. A
 * test presets clock, reset or status words, calls the driver object that lies on the USART6
 * registers, and reads the result back through the same windows. The baud rate depends on the
 * clock registers, so these must be set before SetBaudRate is called. Where the sequence of writes
 * matters and not just the final value, a store log records it. Failed driver assertions arrive as
 * exceptions, so a test can go on to check that the registers were left alone.
 */
#include "usart.h"

#include <gtest/gtest.h>

#include "assertion_double.h"
#include "hardware.h"
#include "stm32f4_map.h"
#include "store_log.h"

namespace {

using namespace stm32f4;

// The page that holds USART2, the first USART on APB1, for the bus-clock case.
constexpr uint32_t kUsart2Page = usart2::kBase & ~0xFFFu;

// CFGR with the PLL as system clock, AHB / 2, APB1 / 4, APB2 / 2: PCLK1 20 MHz, PCLK2 40 MHz.
constexpr uint32_t kBringUpCfgr =
    rcc::cfgr::SW.Place(rcc::cfgr::kPll) | rcc::cfgr::SWS.Place(rcc::cfgr::kPll) | rcc::cfgr::HPRE.Place(8) |
    rcc::cfgr::PPRE1.Place(5) | rcc::cfgr::PPRE2.Place(4);
// With a 25 MHz HSE this gives 25 / 25 * 320 = 320 MHz, and a PLLP field of 0 divides by 2, so the
// system clock is 160 MHz. AHB then runs at 80 MHz, from which the 20 and 40 MHz bus clocks
// follow.
constexpr uint32_t kBringUpPllcfgr = rcc::pllcfgr::kReserved29 | rcc::pllcfgr::PLLSRC_HSE |
                                     rcc::pllcfgr::PLLM.Place(25) | rcc::pllcfgr::PLLN.Place(320) |
                                     rcc::pllcfgr::PLLP.Place(0);

class UsartTest : public ::testing::Test {
 protected:
  // The windows are declared before _serial because members are built in order and the driver
  // object lies inside the second window.
  MappedWindow _rcc{windows::kAhb1, windows::kAhb1Size};
  MappedWindow _usart{windows::kUsart6, windows::kUsart6Size};
  // This new expression yields the register block at usart6::kBase, not heap storage, so nothing
  // deletes it.
  USART_6& _serial = *new USART_6;

  void BringUpClocks() {
    _rcc.Word(rcc::CFGR) = kBringUpCfgr;
    _rcc.Word(rcc::PLLCFGR) = kBringUpPllcfgr;
  }
  uint32_t Usart6(uint32_t reg) { return _usart.Word(reg); }
};

TEST_F(UsartTest, BlockLiesOnApb2) { EXPECT_EQ(reinterpret_cast<uintptr_t>(&_serial), usart6::kBase); }

// The starting values include the USART6 bit both set and clear: it must end up clear either way,
// with the other bits as they were.
TEST_F(UsartTest, ResetReleasesUsart6AndKeepsTheOtherResets) {
  for (uint32_t const before : {0u, 0xFFFFFFFFu, rcc::APB2_USART6, 0x00075913u}) {
    _rcc.Word(rcc::APB2RSTR) = before;
    _serial.Reset();
    EXPECT_EQ(_rcc.Word(rcc::APB2RSTR), before & ~rcc::APB2_USART6) << std::hex << before;
  }
}

TEST_F(UsartTest, ResetPulsesTheResetLineWithNothingInBetween) {
  _rcc.Word(rcc::APB2RSTR) = 0x00010001;
  // The final value cannot show a pulse, so the stores themselves are logged: the bit goes on,
  // then off. The clock enable register is watched too, so a write to it in between would also
  // fail the comparison.
  StoreLog log({rcc::APB2RSTR, rcc::APB2ENR});
  _serial.Reset();
  std::vector<LoggedStore> const expected = {{rcc::APB2RSTR, 0x00010001 | rcc::APB2_USART6},
                                             {rcc::APB2RSTR, 0x00010001}};
  EXPECT_EQ(log.Stores(), expected);
}

TEST_F(UsartTest, EnableAndDisableSwitchOnlyTheUsart6Clock) {
  uint32_t const others = 0x00075F13;
  _rcc.Word(rcc::APB2ENR) = others;
  _serial.Enable();
  EXPECT_EQ(_rcc.Word(rcc::APB2ENR), others | rcc::APB2_USART6);
  // A second Enable must not toggle the bit, and a single Disable afterwards is enough, since
  // calls are not counted.
  _serial.Enable();
  EXPECT_EQ(_rcc.Word(rcc::APB2ENR), others | rcc::APB2_USART6);
  _serial.Disable();
  EXPECT_EQ(_rcc.Word(rcc::APB2ENR), others);
}

TEST_F(UsartTest, BaudRateComesFromTheApb2Clock) {
  struct Case {
    char const* name;
    uint32_t cfgr, pllcfgr, baud;
    uint16_t brr;
  } const cases[] = {
      // 40 MHz / 115200 = 347.2: mantissa 21, fraction 11
      {"PCLK2 40 MHz, 115200", kBringUpCfgr, kBringUpPllcfgr, 115200, 0x15B},
      {"PCLK2 40 MHz, 9600", kBringUpCfgr, kBringUpPllcfgr, 9600, 4167},
      {"PCLK2 40 MHz, 2.5 Mbaud: the smallest divider", kBringUpCfgr, kBringUpPllcfgr, 2500000, 0x10},
      {"PCLK2 40 MHz, 611 baud: near the largest divider", kBringUpCfgr, kBringUpPllcfgr, 611, 65466},
      {"HSI 16 MHz, 115200", 0, rcc::pllcfgr::kReset, 115200, 139},
  };
  for (Case const& c : cases) {
    _rcc.Word(rcc::CFGR) = c.cfgr;
    _rcc.Word(rcc::PLLCFGR) = c.pllcfgr;
    _serial.SetBaudRate(c.baud);
    EXPECT_EQ(Usart6(usart6::BRR), c.brr) << c.name;
  }
}

TEST_F(UsartTest, BaudRateOfAnApb1UsartComesFromTheApb1Clock) {
  // The fixture maps no window for USART2, so its page has to be mapped before the driver writes
  // there.
  MappedWindow apb1(kUsart2Page, 0x1000);
  BringUpClocks();
  USART& usart2 = *reinterpret_cast<USART*>(usart2::kBase);
  usart2.SetBaudRate(115200);
  // Using the APB2 clock by mistake would give 347 here.
  EXPECT_EQ(apb1.Word(usart2::BRR), 174u) << "20 MHz / 115200 = 173.6";
}

// UE, TE and RE on and 16-times oversampling, which the divider assumes; word length, parity,
// interrupt enables and the rest stay as the caller set them.
TEST_F(UsartTest, BaudRateSwitchesTheUsartOnAndKeepsTheOtherControlBits) {
  BringUpClocks();
  struct Case {
    uint32_t before, after;
  } const cases[] = {
      {0, usart6::cr1::UE | usart6::cr1::TE | usart6::cr1::RE},
      {usart6::cr1::M | usart6::cr1::PCE | usart6::cr1::RXNEIE | usart6::cr1::OVER8,
       usart6::cr1::M | usart6::cr1::PCE | usart6::cr1::RXNEIE | usart6::cr1::UE | usart6::cr1::TE |
           usart6::cr1::RE},
      {0xFFFF, 0xFFFF & ~usart6::cr1::OVER8},
  };
  // The second case starts with OVER8 on and UE, TE and RE off, so bits have to change in both
  // directions; in the third only OVER8 may fall.
  for (Case const& c : cases) {
    _usart.Word(usart6::CR1) = c.before;
    _serial.SetBaudRate(115200);
    EXPECT_EQ(Usart6(usart6::CR1), c.after) << std::hex << c.before;
  }
}

// The divider must lie between 16, which is a mantissa of 1, and 65535. The check has to come
// before any register write, and a baud rate of 0 has to be caught before the division.
TEST_F(UsartTest, ARateTheDividerCannotMakeEndsInTheTrapAndChangesNothing) {
  BringUpClocks();
  struct Case {
    char const* name;
    uint32_t baud;
  } const cases[] = {
      {"baud 0", 0},
      {"40 MHz / 2.6 Mbaud: divider 15, below 1", 2600000},
      {"40 MHz / 610 baud: divider 65574, beyond 16 bits", 610},
      {"beyond the bus clock", 0xFFFFFFFF},
  };
  for (Case const& c : cases) {
    // A marker no case would produce, so an early write to BRR shows up below.
    _usart.Word(usart6::BRR) = 0x1234;
    _usart.Word(usart6::CR1) = 0;
    try {
      _serial.SetBaudRate(c.baud);
      ADD_FAILURE() << c.name << ": returned";
    } catch (AssertionFailed const& failed) {
      // The file name shows that the driver's own assertion fired.
      EXPECT_EQ(failed.file, "../drivers/usart") << c.name;
    }
    EXPECT_EQ(Usart6(usart6::BRR), 0x1234u) << c.name;
    EXPECT_EQ(Usart6(usart6::CR1), 0u) << c.name;
  }
}

TEST_F(UsartTest, SendAndReceiveGoThroughTheDataRegisterWhenItIsReady) {
  _usart.Word(usart6::SR) = usart6::sr::TXE;
  _serial.Send('A');
  EXPECT_EQ(Usart6(usart6::DR), 'A');
  // The window does not clear TXE after a write, so the characters follow one another at once and
  // only the last remains in DR.
  _serial.Send("xyz");
  EXPECT_EQ(Usart6(usart6::DR), 'z');

  EXPECT_FALSE(_serial.Readable());
  _usart.Word(usart6::SR) = usart6::sr::RXNE;
  // Nine bits are set up, but Receive returns the low eight: 0x1C5 becomes 0xC5.
  _usart.Word(usart6::DR) = 0x1C5;
  EXPECT_TRUE(_serial.Readable());
  EXPECT_EQ(_serial.Receive(), 0xC5);
}

// A transmitter that never frees (the USART off or unclocked) stops the caller in the trap after a
// bounded wait instead of hanging the main loop; a receive with nothing received is a caller's fault.
TEST_F(UsartTest, SendAndReceiveNeverWaitForEver) {
  _usart.Word(usart6::SR) = 0;
  // Differs from 'A' (0x41), so a write to DR despite the missing TXE would be noticed.
  _usart.Word(usart6::DR) = 0x55;
  try {
    _serial.Send('A');
    ADD_FAILURE() << "Send returned without TXE";
  } catch (AssertionFailed const& failed) {
    EXPECT_EQ(failed.file, "../drivers/usart");
  }
  EXPECT_EQ(Usart6(usart6::DR), 0x55u) << "nothing handed to the transmitter";
  try {
    _serial.Receive();
    ADD_FAILURE() << "Receive returned without RXNE";
  } catch (AssertionFailed const& failed) {
    EXPECT_EQ(failed.file, "../drivers/usart");
  }
}

}  // namespace
