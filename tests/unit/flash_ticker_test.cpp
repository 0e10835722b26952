/*
 * Checks the flash latency setting and the SysTick timer's driver against register addresses
 * mapped into the test process. Tests preset registers through a mapped window, call the driver
 * and read the words back. Where the final value is not enough, a watchpoint counts the accesses
 * or a store log records their order.
 */
#include <gtest/gtest.h>

#include "flash.h"
#include "hardware.h"
#include "stm32f4_map.h"
#include "store_log.h"
#include "ticker.h"
#include "watchpoint.h"

namespace {

using namespace stm32f4;
using flash::ACR, systick::CSR, systick::CVR, systick::RVR;
using systick::csr::CLKSOURCE, systick::csr::ENABLE, systick::csr::TICKINT;

TEST(FlashTest, LatencyKeepsPrefetchAndCacheBitsInOneReadAndOneStore) {
  MappedWindow window(windows::kAhb1, windows::kAhb1Size);
  FLASH& flashController = *new FLASH;
  // The object lies directly over the registers, so its first member is ACR itself.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&flashController), ACR);
  uint32_t const cachesOn = flash::acr::PRFTEN | flash::acr::ICEN | flash::acr::DCEN;
  window.Word(ACR) = cachesOn;
  Watchpoint watch(ACR);
  watch.Restart();
  flashController.SetLatency(5);
  // The counts are taken before the expectations, because reading ACR through the window would add
  // loads of its own.
  uint64_t const loads = watch.Loads(), stores = watch.Stores();
  EXPECT_EQ(window.Word(ACR), cachesOn | flash::acr::LATENCY.Place(5));
  // Starting from all ones shows that latency 0 clears its field and no other bit.
  window.Word(ACR) = 0xFFFFFFFF;
  flashController.SetLatency(0);
  EXPECT_EQ(window.Word(ACR), 0xFFFFFFFFu & ~flash::acr::LATENCY.Mask());
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(stores, 1u);
}

class TickerTest : public ::testing::Test {
 protected:
  // Declared before the ticker, so the registers are mapped before it is constructed and until
  // after it is destroyed.
  MappedWindow _window{windows::kSystemControl, windows::kSystemControlSize};
  Ticker _ticker;
};

TEST_F(TickerTest, ConfigureLoadsClearsAndStartsWithTheInterruptOn) {
  uint32_t const reserved = ~systick::rvr::RELOAD.Mask();  // the bits above the reload field stay
  _window.Word(RVR) = reserved;
  _window.Word(CVR) = 0x1234;
  _ticker.Configure(9999);
  EXPECT_EQ(_window.Word(RVR), reserved | 9999u);
  EXPECT_EQ(_window.Word(CVR), 0u);
  EXPECT_EQ(_window.Word(CSR), ENABLE | TICKINT) << "CLKSOURCE 0: HCLK / 8";
}

TEST_F(TickerTest, ConfigureClearsTheCounterBeforeStartingIt) {
  _window.Word(CVR) = 0x1234;
  StoreLog log({CSR, RVR, CVR});
  _ticker.Configure(9999);
  // The order matters on the hardware: the reload value must be in place and the counter at zero
  // before ENABLE, so that the first period starts from 9999 and not from the leftover 0x1234.
  std::vector<LoggedStore> const expected = {{RVR, 9999}, {CVR, 0}, {CSR, ENABLE | TICKINT}};
  EXPECT_EQ(log.Stores(), expected);
}

TEST_F(TickerTest, ConfigureLeavesTheClockSourceAndKeepsOnly24ReloadBits) {
  _window.Word(CSR) = CLKSOURCE;
  _ticker.Configure(0x12345678);
  EXPECT_EQ(_window.Word(CSR), CLKSOURCE | ENABLE | TICKINT);
  // The reload field is 24 bits wide, so 0x12345678 leaves 0x345678.
  EXPECT_EQ(_window.Word(RVR), systick::rvr::RELOAD.Place(0x12345678));
}

TEST_F(TickerTest, StartStopAndInterruptSwitchOneBitEach) {
  // CLKSOURCE is set beforehand to show that each call changes its own bit and keeps the others.
  _window.Word(CSR) = CLKSOURCE;
  _ticker.Start();
  EXPECT_EQ(_window.Word(CSR), CLKSOURCE | ENABLE);
  _ticker.EnableInterrupt();
  EXPECT_EQ(_window.Word(CSR), CLKSOURCE | ENABLE | TICKINT);
  _ticker.Stop();
  EXPECT_EQ(_window.Word(CSR), CLKSOURCE | TICKINT);
  _ticker.DisableInterrupt();
  EXPECT_EQ(_window.Word(CSR), CLKSOURCE);
}

}  // namespace
