// Out<pin> on the two LED pins of port F, mapped at its real address.
#include "pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access_recorder.h"
#include "hardware.h"
#include "stm32f4_map.h"

namespace {

using namespace stm32f4;

constexpr uintptr_t kModer = gpio::kPortF + gpio::MODER;
constexpr uintptr_t kOdr = gpio::kPortF + gpio::ODR;

class PinTest : public ::testing::Test {
 protected:
  volatile uint32_t& Odr() { return _window.Word(kOdr); }

  MappedWindow _window{windows::kAhb1, windows::kAhb1Size};
};

TEST_F(PinTest, ConstructionConfiguresAPushPullOutputAndKeepsTheLevel) {
  // Set before the pin is constructed: the constructor configures the pin and must not write its
  // level.
  Odr() = Bit(6);  // PF6 already high, as the pin bring-up leaves it
  Out<PF_6> led;
  EXPECT_EQ(_window.Word(kModer), gpio::Mode(6).Place(gpio::kModeOutput));
  // push-pull, low speed, no pull, AF0
  for (uint32_t offset : {gpio::OTYPER, gpio::OSPEEDR, gpio::PUPDR, gpio::AFRL, gpio::AFRH}) {
    EXPECT_EQ(_window.Word(gpio::kPortF + offset), 0u) << "offset " << offset;
  }
  EXPECT_EQ(Odr(), Bit(6));
  EXPECT_EQ(static_cast<int>(led), 1);
  // The other ports are sampled by their first word, the mode register, which would change if the
  // pin name were resolved to the wrong port.
  for (uint32_t i = 0; i < gpio::kPorts; ++i) {
    uint32_t const port = gpio::Port(i);
    if (port != gpio::kPortF) {
      EXPECT_EQ(_window.Word(port), 0u) << "port at " << std::hex << port;
    }
  }
}

TEST_F(PinTest, AnyNonZeroValueDrivesHigh) {
  Out<PF_6> led;
  // Zeros between the high values make sure each high comes from its own assignment. 2 would be
  // lost if just bit 0 counted, and 0x100 if the value were cut to a byte. The read gives 1, not
  // the value assigned.
  struct {
    int value;
    uint32_t odr;
    int read;
  } const cases[] = {{1, 0x40, 1}, {0, 0, 0}, {2, 0x40, 1}, {0, 0, 0}, {-1, 0x40, 1}, {0x100, 0x40, 1}};
  for (auto const& c : cases) {
    led = c.value;
    EXPECT_EQ(Odr(), c.odr) << c.value;
    EXPECT_EQ(static_cast<int>(led), c.read) << c.value;
    EXPECT_EQ(led.Read(), c.read) << c.value;
  }
}

TEST_F(PinTest, ExclusiveOrWithOneTogglesFromTheResetLevel) {
  Out<PF_7> led;
  for (uint32_t expected : {0x80u, 0u, 0x80u, 0u}) {
    // Works because reading gives 0 or 1. If it gave the mask, 0x80 ^ 1 = 0x81 would be non-zero
    // and the pin would stay high.
    led = led ^ 1;
    EXPECT_EQ(Odr(), expected);
  }
}

TEST_F(PinTest, TheTwoLedPinsLeaveEachOtherAlone) {
  Out<PF_6> flasherLed;
  Out<PF_7> controllerLed;
  flasherLed = 1;
  controllerLed = 1;
  // 0xC0 is bit 6 and bit 7 together, so the second assignment kept the first.
  EXPECT_EQ(Odr(), 0xC0u);
  controllerLed = 0;
  EXPECT_EQ(Odr(), 0x40u);
  flasherLed = 0;
  controllerLed = 1;
  EXPECT_EQ(Odr(), 0x80u);
  Out<PF_6> again;  // reconfiguring PF6 keeps both levels
  EXPECT_EQ(Odr(), 0x80u);
  EXPECT_EQ(_window.Word(kModer), gpio::Mode(6).Place(gpio::kModeOutput) | gpio::Mode(7).Place(gpio::kModeOutput));
}

TEST_F(PinTest, AssignmentIsOneReadModifyWriteOfOdr) {
  Out<PF_6> led;
  // Written after construction and before recording, so the log holds the assignment alone. PF7's
  // level must survive it: 0x80 | 0x40 = 0xC0.
  Odr() = 0x80;
  std::vector<Access> accesses;
  {
    AccessRecorder recorder(gpio::kPortF & ~uintptr_t{AccessRecorder::kPage - 1});
    led = 1;
    accesses = recorder.Stop();
  }
  EXPECT_THAT(accesses, ::testing::ElementsAre(Access{Access::LOAD, kOdr, 0x80}, Access{Access::STORE, kOdr, 0xC0}));
}

}  // namespace
