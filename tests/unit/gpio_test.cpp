// GPIO on port F, mapped at its real address: configuration fields, the AFR split, ODR operations,
// and the exact loads and stores of a configuration.
#include "gpio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access_recorder.h"
#include "hardware.h"
#include "stm32f4_map.h"

namespace {

using namespace stm32f4;
using gpio::AFRH, gpio::AFRL, gpio::IDR, gpio::MODER, gpio::ODR, gpio::OSPEEDR, gpio::OTYPER, gpio::PUPDR;

constexpr uint32_t kOnes = 0xFFFFFFFF;

class GpioTest : public ::testing::Test {
 protected:
  // Gives the same memory that the driver reaches through _portF, so a test can preset a register
  // and read back what was stored.
  volatile uint32_t& Reg(uint32_t offset) { return _window.Word(gpio::kPortF + offset); }

  // Every configuration register of the port at `value`.
  void PresetConfiguration(uint32_t value) {
    // The data registers IDR and ODR are left as they were.
    for (uint32_t offset : {MODER, OTYPER, OSPEEDR, PUPDR, AFRL, AFRH}) {
      Reg(offset) = value;
    }
  }

  MappedWindow _window{windows::kAhb1, windows::kAhb1Size};
  // Lays the class over the register block. No GPIO object is constructed, so the pointer is
  // usable just while _window keeps the address mapped.
  GPIO* const _portF = reinterpret_cast<GPIO*>(gpio::kPortF);
};

TEST_F(GpioTest, OutputFromResetStateSetsOnlyTheModeField) {
  // 86 is 5 * 16 + 6: the pin is in the low four bits and the port above them. Both names must
  // therefore reach the same fields of the port the call is made on.
  for (uint32_t pinName : {6u, 86u /* PF_6 */}) {
    _window.Clear();
    _portF->ConfigurePin(pinName, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
    EXPECT_EQ(Reg(MODER), gpio::Mode(6).Place(gpio::kModeOutput)) << pinName;
    for (uint32_t offset : {OTYPER, OSPEEDR, PUPDR, AFRL, AFRH, ODR}) {
      EXPECT_EQ(Reg(offset), 0u) << pinName << " offset " << offset;
    }
  }
}

TEST_F(GpioTest, EveryFieldOfOnePinLandsAtItsBits) {
  _window.Clear();
  _portF->ConfigurePin(5, GPIO::ALTERNATE_FUNCTION, GPIO::OPEN_DRAIN, GPIO::PULL_DOWN, GPIO::HIGH_SPEED,
                       GPIO::SPI1_SPI2_I2S_I2SEXT);
  EXPECT_EQ(Reg(MODER), gpio::Mode(5).Place(gpio::kModeAlternate));
  EXPECT_EQ(Reg(OTYPER), Bit(5));
  EXPECT_EQ(Reg(OSPEEDR), gpio::OSpeed(5).Place(gpio::kSpeedHigh));
  EXPECT_EQ(Reg(PUPDR), gpio::Pupd(5).Place(gpio::kPullDown));
  // The first 5 is the pin and the second the function number. With four bits per pin the field
  // starts at bit 20, giving 0x00500000.
  EXPECT_EQ(Reg(AFRL), gpio::Af(5).Place(5));
  EXPECT_EQ(Reg(AFRH), 0u);
}

TEST_F(GpioTest, ModeChangesFromEveryEarlierModeKeepTheNeighbours) {
  GPIO::PinMode const modes[] = {GPIO::INPUT, GPIO::OUTPUT, GPIO::ALTERNATE_FUNCTION, GPIO::ANALOG};
  for (GPIO::PinMode earlier : modes) {
    for (GPIO::PinMode mode : modes) {
      // The new mode is tried over all four old ones, because merely setting bits could not turn
      // analog (both bits set) into output. The ones around the two-bit field show a store that
      // clears too much.
      uint32_t const neighbours = kOnes & ~gpio::Mode(6).Mask();  // every other pin analog
      Reg(MODER) = neighbours | gpio::Mode(6).Place(earlier);
      _portF->ConfigurePin(6, mode, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
      EXPECT_EQ(Reg(MODER), neighbours | gpio::Mode(6).Place(mode))
          << "from " << int(earlier) << " to " << int(mode);
    }
  }
}

// Going back to totem pole has to clear bit 3. A driver that merely set bits would pass the first
// half and fail here.
TEST_F(GpioTest, OutputTypeFollowsTheLastConfiguration) {
  _window.Clear();
  _portF->ConfigurePin(3, GPIO::OUTPUT, GPIO::OPEN_DRAIN, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
  EXPECT_EQ(Reg(OTYPER), Bit(3));
  _portF->ConfigurePin(3, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
  EXPECT_EQ(Reg(OTYPER), 0u);
}

struct AfrCase {
  uint32_t pin;
  uint32_t afrl;
  uint32_t afrh;
};

// Function 7 goes to a four-bit field at shift (pin % 8) * 4, in AFRL for pins 0 to 7 and in AFRH
// from 8 on. Pin 9 thus has shift 4 in AFRH, which gives 0x70.
TEST_F(GpioTest, AlternateFunctionSplitsAtPinEight) {
  AfrCase const cases[] = {
      {0, 0x00000007, 0}, {7, 0x70000000, 0}, {8, 0, 0x00000007}, {9, 0, 0x00000070}, {15, 0, 0x70000000},
  };
  for (auto const& c : cases) {
    // Without this the field of the previous case would remain and break the comparison of whole
    // registers.
    _window.Clear();
    _portF->ConfigurePin(c.pin, GPIO::ALTERNATE_FUNCTION, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED,
                         GPIO::USART1_USART2_USART3_I2SEXT);
    EXPECT_EQ(Reg(AFRL), c.afrl) << "pin " << c.pin;
    EXPECT_EQ(Reg(AFRH), c.afrh) << "pin " << c.pin;
  }
}

// The counterpart of the test from the reset state: with ones everywhere, a bit cleared outside
// pin 9's fields shows. AFRL must stay untouched because pin 9 belongs to AFRH.
TEST_F(GpioTest, OtherPinsKeepTheirConfiguration) {
  PresetConfiguration(0xFFFFFFFF);
  _portF->ConfigurePin(9, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
  EXPECT_EQ(Reg(MODER), gpio::Mode(9).With(kOnes, gpio::kModeOutput));
  EXPECT_EQ(Reg(OTYPER), kOnes & ~Bit(9));
  EXPECT_EQ(Reg(OSPEEDR), gpio::OSpeed(9).With(kOnes, gpio::kSpeedLow));
  EXPECT_EQ(Reg(PUPDR), gpio::Pupd(9).With(kOnes, gpio::kNoPull));
  EXPECT_EQ(Reg(AFRL), kOnes);
  EXPECT_EQ(Reg(AFRH), gpio::Af(9).With(kOnes, 0));
}

// Starting from ones makes the clearing store of each field differ from the word loaded before it.
TEST_F(GpioTest, ConfigurationWritesEachFieldInTwoStoresModeLast) {
  PresetConfiguration(kOnes);
  std::vector<Access> accesses;
  {
    // The recorder takes the start of a page, so the port's address is rounded down to a multiple
    // of kPage.
    AccessRecorder recorder(gpio::kPortF & ~uintptr_t{AccessRecorder::kPage - 1});
    _portF->ConfigurePin(6, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::PULL_UP, GPIO::MEDIUM_SPEED,
                         GPIO::UART4_UART5_USART6);
    // Taken before the recorder goes out of scope, since the comparison below needs the log after
    // that.
    accesses = recorder.Stop();
  }
  auto const load = [](uint32_t offset, uint32_t word) { return Access{Access::LOAD, gpio::kPortF + offset, word}; };
  auto const store = [](uint32_t offset, uint32_t word) { return Access{Access::STORE, gpio::kPortF + offset, word}; };
  // These are the words after the first store of each pair, with pin 6's field at zero and the
  // other pins still at ones.
  uint32_t const otype = kOnes & ~Bit(6), ospeed = gpio::OSpeed(6).With(kOnes, 0), pupd = gpio::Pupd(6).With(kOnes, 0);
  uint32_t const af = gpio::Af(6).With(kOnes, 0), mode = gpio::Mode(6).With(kOnes, 0);
  // The mode comes last so that the pin starts driving with its type, speed, pull and function
  // already in place. Its field goes from 11 (analog) through 00 (input) to 01 (output).
  // ElementsAre compares order and length, so an extra access or a merged store fails too.
  EXPECT_THAT(accesses, ::testing::ElementsAre(
                            load(OTYPER, kOnes), store(OTYPER, otype),  // field cleared
                            load(OTYPER, otype), store(OTYPER, otype),  // push-pull: 0
                            load(OSPEEDR, kOnes), store(OSPEEDR, ospeed),
                            load(OSPEEDR, ospeed), store(OSPEEDR, gpio::OSpeed(6).With(kOnes, gpio::kSpeedMedium)),
                            load(PUPDR, kOnes), store(PUPDR, pupd),
                            load(PUPDR, pupd), store(PUPDR, gpio::Pupd(6).With(kOnes, gpio::kPullUp)),
                            load(AFRL, kOnes), store(AFRL, af),
                            load(AFRL, af), store(AFRL, gpio::Af(6).With(kOnes, 8)),
                            load(MODER, kOnes), store(MODER, mode),  // an input for one store
                            load(MODER, mode), store(MODER, gpio::Mode(6).With(kOnes, gpio::kModeOutput))));
}

TEST_F(GpioTest, SetClearAndTestWorkOnTheOutputDataRegister) {
  _window.Clear();
  // PF7 starts high so that Set(6) has a neighbour to preserve, and Clear(7) then has one in PF6.
  Reg(ODR) = Bit(7);
  _portF->Set(6);
  EXPECT_EQ(Reg(ODR), Bit(7) | Bit(6));
  _portF->Clear(7);
  EXPECT_EQ(Reg(ODR), Bit(6));
  EXPECT_EQ(_portF->Test(6), 1u);
  EXPECT_EQ(_portF->Test(7), 0u);
  Reg(IDR) = 0;  // a circuit holds the pin low: Test still reports the level written
  EXPECT_EQ(_portF->Test(6), 1u);
  // ODR is left out because it holds PF6's level at this point.
  for (uint32_t offset : {MODER, OTYPER, OSPEEDR, PUPDR, IDR, AFRL, AFRH}) {
    EXPECT_EQ(Reg(offset), 0u) << "offset " << offset;
  }
}

// The second load returns the 0x40 that the first store left, so Clear works from the register and
// not from a remembered value. An additional access to the page would lengthen the log and fail
// the match.
TEST_F(GpioTest, SetAndClearAreOneLoadAndOneStore) {
  _window.Clear();
  std::vector<Access> accesses;
  {
    AccessRecorder recorder(gpio::kPortF & ~uintptr_t{AccessRecorder::kPage - 1});
    _portF->Set(6);
    _portF->Clear(6);
    accesses = recorder.Stop();
  }
  uint32_t const odr = gpio::kPortF + ODR;
  EXPECT_THAT(accesses, ::testing::ElementsAre(Access{Access::LOAD, odr, 0}, Access{Access::STORE, odr, Bit(6)},
                                               Access{Access::LOAD, odr, Bit(6)}, Access{Access::STORE, odr, 0}));
}

}  // namespace
