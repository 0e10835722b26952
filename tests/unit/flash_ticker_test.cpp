#include <gtest/gtest.h>

#include "flash.h"
#include "hardware.h"
#include "store_log.h"
#include "ticker.h"
#include "watchpoint.h"

namespace {

constexpr uintptr_t kAcr = 0x40023C00;
constexpr uintptr_t kSystCsr = 0xE000E010;
constexpr uintptr_t kSystRvr = 0xE000E014;
constexpr uintptr_t kSystCvr = 0xE000E018;

TEST(FlashTest, LatencyKeepsPrefetchAndCacheBitsInOneReadAndOneStore) {
  MappedWindow window(windows::kAhb1, windows::kAhb1Size);
  FLASH& flashController = *new FLASH;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&flashController), kAcr);
  window.Word(kAcr) = 0x00000700;
  Watchpoint watch(kAcr);
  watch.Restart();
  flashController.SetLatency(5);
  uint64_t const loads = watch.Loads(), stores = watch.Stores();
  EXPECT_EQ(window.Word(kAcr), 0x00000705u);
  window.Word(kAcr) = 0xFFFFFFFF;
  flashController.SetLatency(0);
  EXPECT_EQ(window.Word(kAcr), 0xFFFFFFF8u);
  REQUIRE_WATCHPOINTS(watch);
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(stores, 1u);
}

class TickerTest : public ::testing::Test {
 protected:
  MappedWindow _window{windows::kSystemControl, windows::kSystemControlSize};
  Ticker _ticker;
};

TEST_F(TickerTest, ConfigureLoadsClearsAndStartsWithTheInterruptOn) {
  _window.Word(kSystRvr) = 0xFF000000;  // reserved bits above the reload field stay
  _window.Word(kSystCvr) = 0x1234;
  _ticker.Configure(9999);
  EXPECT_EQ(_window.Word(kSystRvr), 0xFF000000u | 9999u);
  EXPECT_EQ(_window.Word(kSystCvr), 0u);
  EXPECT_EQ(_window.Word(kSystCsr), 0x3u) << "ENABLE and TICKINT; CLKSOURCE 0: HCLK / 8";
}

TEST_F(TickerTest, ConfigureClearsTheCounterBeforeStartingIt) {
  _window.Word(kSystCvr) = 0x1234;
  StoreLog log({kSystCsr, kSystRvr, kSystCvr});
  REQUIRE_STORE_HOOKS(log);
  _ticker.Configure(9999);
  std::vector<LoggedStore> const expected = {{kSystRvr, 9999}, {kSystCvr, 0}, {kSystCsr, 0x3}};
  EXPECT_EQ(log.Stores(), expected);
}

TEST_F(TickerTest, ConfigureLeavesTheClockSourceAndKeepsOnly24ReloadBits) {
  _window.Word(kSystCsr) = 0x4;
  _ticker.Configure(0x12345678);
  EXPECT_EQ(_window.Word(kSystCsr), 0x7u);
  EXPECT_EQ(_window.Word(kSystRvr), 0x00345678u);
}

TEST_F(TickerTest, StartStopAndInterruptSwitchOneBitEach) {
  _window.Word(kSystCsr) = 0x4;
  _ticker.Start();
  EXPECT_EQ(_window.Word(kSystCsr), 0x5u);
  _ticker.EnableInterrupt();
  EXPECT_EQ(_window.Word(kSystCsr), 0x7u);
  _ticker.Stop();
  EXPECT_EQ(_window.Word(kSystCsr), 0x6u);
  _ticker.DisableInterrupt();
  EXPECT_EQ(_window.Word(kSystCsr), 0x4u);
}

}  // namespace
