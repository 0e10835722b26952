// Out<pin> on the two LED pins of port F, mapped at its real address.
#include "pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access_recorder.h"
#include "hardware.h"

namespace {

constexpr uintptr_t kModer = GPIOF_BASE + 0x00;
constexpr uintptr_t kOdr = GPIOF_BASE + 0x14;

class PinTest : public ::testing::Test {
 protected:
  volatile uint32_t& Odr() { return _window.Word(kOdr); }

  MappedWindow _window{windows::kAhb1, windows::kAhb1Size};
};

TEST_F(PinTest, ConstructionConfiguresAPushPullOutputAndKeepsTheLevel) {
  Odr() = 0x40;  // PF6 already high, as the pin bring-up leaves it
  Out<PF_6> led;
  EXPECT_EQ(_window.Word(kModer), 0x00001000u);
  for (uintptr_t offset : {0x04, 0x08, 0x0C, 0x20, 0x24}) {  // push-pull, low speed, no pull, AF0
    EXPECT_EQ(_window.Word(GPIOF_BASE + offset), 0u) << "offset " << offset;
  }
  EXPECT_EQ(Odr(), 0x40u);
  EXPECT_EQ(static_cast<int>(led), 1);
  for (uintptr_t port = GPIOA_BASE; port <= GPIOI_BASE; port += 0x400) {
    if (port != GPIOF_BASE) {
      EXPECT_EQ(_window.Word(port), 0u) << "port at " << std::hex << port;
    }
  }
}

TEST_F(PinTest, AnyNonZeroValueDrivesHigh) {
  Out<PF_6> led;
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
    led = led ^ 1;
    EXPECT_EQ(Odr(), expected);
  }
}

TEST_F(PinTest, TheTwoLedPinsLeaveEachOtherAlone) {
  Out<PF_6> flasherLed;
  Out<PF_7> controllerLed;
  flasherLed = 1;
  controllerLed = 1;
  EXPECT_EQ(Odr(), 0xC0u);
  controllerLed = 0;
  EXPECT_EQ(Odr(), 0x40u);
  flasherLed = 0;
  controllerLed = 1;
  EXPECT_EQ(Odr(), 0x80u);
  Out<PF_6> again;  // reconfiguring PF6 keeps both levels
  EXPECT_EQ(Odr(), 0x80u);
  EXPECT_EQ(_window.Word(kModer), 0x00005000u);
}

TEST_F(PinTest, AssignmentIsOneReadModifyWriteOfOdr) {
  Out<PF_6> led;
  Odr() = 0x80;
  std::vector<Access> accesses;
  {
    AccessRecorder recorder(GPIOF_BASE & ~uintptr_t{AccessRecorder::kPage - 1});
    led = 1;
    accesses = recorder.Stop();
  }
  EXPECT_THAT(accesses, ::testing::ElementsAre(Access{Access::LOAD, kOdr, 0x80}, Access{Access::STORE, kOdr, 0xC0}));
}

}  // namespace
