// GPIO on port F, mapped at its real address: configuration fields, the AFR split, ODR operations,
// and the exact loads and stores of a configuration.
#include "gpio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access_recorder.h"
#include "base_addresses.h"
#include "hardware.h"

namespace {

// Register offsets in a port's block.
enum Offset : uintptr_t {
  MODER = 0x00,
  OTYPER = 0x04,
  OSPEEDR = 0x08,
  PUPDR = 0x0C,
  IDR = 0x10,
  ODR = 0x14,
  AFRL = 0x20,
  AFRH = 0x24,
};

class GpioTest : public ::testing::Test {
 protected:
  volatile uint32_t& Reg(Offset offset) { return _window.Word(GPIOF_BASE + offset); }

  // Every configuration register of the port at `value`.
  void PresetConfiguration(uint32_t value) {
    for (Offset offset : {MODER, OTYPER, OSPEEDR, PUPDR, AFRL, AFRH}) {
      Reg(offset) = value;
    }
  }

  MappedWindow _window{windows::kAhb1, windows::kAhb1Size};
  GPIO* const _portF = reinterpret_cast<GPIO*>(GPIOF_BASE);
};

TEST_F(GpioTest, OutputFromResetStateSetsOnlyTheModeField) {
  for (uint32_t pinName : {6u, 86u /* PF_6 */}) {
    _window.Clear();
    _portF->ConfigurePin(pinName, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
    EXPECT_EQ(Reg(MODER), 0x00001000u) << pinName;
    for (Offset offset : {OTYPER, OSPEEDR, PUPDR, AFRL, AFRH, ODR}) {
      EXPECT_EQ(Reg(offset), 0u) << pinName << " offset " << offset;
    }
  }
}

TEST_F(GpioTest, EveryFieldOfOnePinLandsAtItsBits) {
  _window.Clear();
  _portF->ConfigurePin(5, GPIO::ALTERNATE_FUNCTION, GPIO::OPEN_DRAIN, GPIO::PULL_DOWN, GPIO::HIGH_SPEED,
                       GPIO::SPI1_SPI2_I2S_I2SEXT);
  EXPECT_EQ(Reg(MODER), 2u << 10);
  EXPECT_EQ(Reg(OTYPER), 1u << 5);
  EXPECT_EQ(Reg(OSPEEDR), 3u << 10);
  EXPECT_EQ(Reg(PUPDR), 2u << 10);
  EXPECT_EQ(Reg(AFRL), 5u << 20);
  EXPECT_EQ(Reg(AFRH), 0u);
}

TEST_F(GpioTest, ModeChangesFromEveryEarlierModeKeepTheNeighbours) {
  GPIO::PinMode const modes[] = {GPIO::INPUT, GPIO::OUTPUT, GPIO::ALTERNATE_FUNCTION, GPIO::ANALOG};
  for (GPIO::PinMode earlier : modes) {
    for (GPIO::PinMode mode : modes) {
      uint32_t const neighbours = 0xFFFFFFFFu & ~(3u << 12);  // every other pin analog
      Reg(MODER) = neighbours | (static_cast<uint32_t>(earlier) << 12);
      _portF->ConfigurePin(6, mode, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
      EXPECT_EQ(Reg(MODER), neighbours | (static_cast<uint32_t>(mode) << 12))
          << "from " << int(earlier) << " to " << int(mode);
    }
  }
}

TEST_F(GpioTest, OutputTypeFollowsTheLastConfiguration) {
  _window.Clear();
  _portF->ConfigurePin(3, GPIO::OUTPUT, GPIO::OPEN_DRAIN, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
  EXPECT_EQ(Reg(OTYPER), 1u << 3);
  _portF->ConfigurePin(3, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
  EXPECT_EQ(Reg(OTYPER), 0u);
}

struct AfrCase {
  uint32_t pin;
  uint32_t afrl;
  uint32_t afrh;
};

TEST_F(GpioTest, AlternateFunctionSplitsAtPinEight) {
  AfrCase const cases[] = {
      {0, 0x00000007, 0}, {7, 0x70000000, 0}, {8, 0, 0x00000007}, {9, 0, 0x00000070}, {15, 0, 0x70000000},
  };
  for (auto const& c : cases) {
    _window.Clear();
    _portF->ConfigurePin(c.pin, GPIO::ALTERNATE_FUNCTION, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED,
                         GPIO::USART1_USART2_USART3_I2SEXT);
    EXPECT_EQ(Reg(AFRL), c.afrl) << "pin " << c.pin;
    EXPECT_EQ(Reg(AFRH), c.afrh) << "pin " << c.pin;
  }
}

TEST_F(GpioTest, OtherPinsKeepTheirConfiguration) {
  PresetConfiguration(0xFFFFFFFF);
  _portF->ConfigurePin(9, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
  EXPECT_EQ(Reg(MODER), 0xFFF7FFFFu);
  EXPECT_EQ(Reg(OTYPER), 0xFFFFFDFFu);
  EXPECT_EQ(Reg(OSPEEDR), 0xFFF3FFFFu);
  EXPECT_EQ(Reg(PUPDR), 0xFFF3FFFFu);
  EXPECT_EQ(Reg(AFRL), 0xFFFFFFFFu);
  EXPECT_EQ(Reg(AFRH), 0xFFFFFF0Fu);
}

TEST_F(GpioTest, ConfigurationWritesEachFieldInTwoStoresModeLast) {
  PresetConfiguration(0xFFFFFFFF);
  std::vector<Access> accesses;
  {
    AccessRecorder recorder(GPIOF_BASE & ~uintptr_t{AccessRecorder::kPage - 1});
    _portF->ConfigurePin(6, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::PULL_UP, GPIO::MEDIUM_SPEED,
                         GPIO::UART4_UART5_USART6);
    accesses = recorder.Stop();
  }
  auto const load = [](Offset offset, uint32_t word) { return Access{Access::LOAD, GPIOF_BASE + offset, word}; };
  auto const store = [](Offset offset, uint32_t word) { return Access{Access::STORE, GPIOF_BASE + offset, word}; };
  EXPECT_THAT(accesses, ::testing::ElementsAre(
                            load(OTYPER, 0xFFFFFFFF), store(OTYPER, 0xFFFFFFBF),  // field cleared
                            load(OTYPER, 0xFFFFFFBF), store(OTYPER, 0xFFFFFFBF),  // push-pull: 0
                            load(OSPEEDR, 0xFFFFFFFF), store(OSPEEDR, 0xFFFFCFFF),
                            load(OSPEEDR, 0xFFFFCFFF), store(OSPEEDR, 0xFFFFDFFF),  // medium: 01
                            load(PUPDR, 0xFFFFFFFF), store(PUPDR, 0xFFFFCFFF),
                            load(PUPDR, 0xFFFFCFFF), store(PUPDR, 0xFFFFDFFF),  // pull-up: 01
                            load(AFRL, 0xFFFFFFFF), store(AFRL, 0xF0FFFFFF),
                            load(AFRL, 0xF0FFFFFF), store(AFRL, 0xF8FFFFFF),  // AF8
                            load(MODER, 0xFFFFFFFF), store(MODER, 0xFFFFCFFF),  // an input for one store
                            load(MODER, 0xFFFFCFFF), store(MODER, 0xFFFFDFFF)));
}

TEST_F(GpioTest, SetClearAndTestWorkOnTheOutputDataRegister) {
  _window.Clear();
  Reg(ODR) = 0x0080;
  _portF->Set(6);
  EXPECT_EQ(Reg(ODR), 0x00C0u);
  _portF->Clear(7);
  EXPECT_EQ(Reg(ODR), 0x0040u);
  EXPECT_EQ(_portF->Test(6), 1u);
  EXPECT_EQ(_portF->Test(7), 0u);
  Reg(IDR) = 0;  // a circuit holds the pin low: Test still reports the level written
  EXPECT_EQ(_portF->Test(6), 1u);
  for (Offset offset : {MODER, OTYPER, OSPEEDR, PUPDR, IDR, AFRL, AFRH}) {
    EXPECT_EQ(Reg(offset), 0u) << "offset " << offset;
  }
}

TEST_F(GpioTest, SetAndClearAreOneLoadAndOneStore) {
  _window.Clear();
  std::vector<Access> accesses;
  {
    AccessRecorder recorder(GPIOF_BASE & ~uintptr_t{AccessRecorder::kPage - 1});
    _portF->Set(6);
    _portF->Clear(6);
    accesses = recorder.Stop();
  }
  EXPECT_THAT(accesses, ::testing::ElementsAre(Access{Access::LOAD, GPIOF_BASE + ODR, 0},
                                               Access{Access::STORE, GPIOF_BASE + ODR, 0x40},
                                               Access{Access::LOAD, GPIOF_BASE + ODR, 0x40},
                                               Access{Access::STORE, GPIOF_BASE + ODR, 0}));
}

}  // namespace
