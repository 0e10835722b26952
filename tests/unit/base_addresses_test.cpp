// The firmware's memory map against the chip's, checked while compiling.
#include "base_addresses.h"

#include "stm32f4_map.h"

namespace {

using namespace stm32f4;

// These comparisons produce no run-time code; a constant that differs from the map stops the
// build.
static_assert(FLASH_BASE == memory::FLASH && CCMDATARAM_BASE == memory::CCMDATARAM, "memories");
static_assert(SRAM1_BASE == memory::SRAM1 && SRAM2_BASE == memory::SRAM2, "memories");
static_assert(BKPSRAM_BASE == memory::BKPSRAM && FSMC_R_BASE == memory::FSMC_R, "memories");
// The peripheral region begins with APB1, so both names must give the same address.
static_assert(PERIPH_BASE == memory::APB1 && APB1_PERIPH_BASE == memory::APB1, "buses");
static_assert(APB2_PERIPH_BASE == memory::APB2 && AHB1_PERIPH_BASE == memory::AHB1, "buses");
static_assert(AHB2_PERIPH_BASE == memory::AHB2, "buses");

// Where the map has no base constant for a block, the address of one of its registers stands in,
// as with DHCSR here.
static_assert(SCS_BASE == scs::kBase && ITM_BASE == itm::kBase && CORE_DEBUG_BASE == coredebug::DHCSR, "core");
static_assert(SYSTICK_BASE == systick::CSR && NVIC_BASE == nvic::ISER0 && SCB_BASE == scb::CPUID, "core");

// The order matters: the index is the port number passed to gpio::Port, so index 0 is port A and
// index 8 is port I.
constexpr uint32_t kPorts[] = {GPIOA_BASE, GPIOB_BASE, GPIOC_BASE, GPIOD_BASE, GPIOE_BASE,
                               GPIOF_BASE, GPIOG_BASE, GPIOH_BASE, GPIOI_BASE};
// Ties the list's length to the loop bound below, so that no listed port goes unchecked.
static_assert(sizeof kPorts / sizeof kPorts[0] == gpio::kPorts, "ports A to I");
constexpr bool PortsInPlace() {
  for (uint32_t i = 0; i < gpio::kPorts; ++i) {
    if (kPorts[i] != gpio::Port(i)) {
      return false;
    }
  }
  return true;
}
static_assert(PortsInPlace(), "GPIO ports");
// FLASH_R_BASE is the flash controller's register block, not the flash memory compared above as
// FLASH_BASE.
static_assert(CRC_BASE == crc::kBase && RCC_BASE == rcc::kBase && FLASH_R_BASE == flash::ACR, "AHB1 blocks");

// Rows are controllers and columns are stream numbers, which the loop below relies on.
constexpr uint32_t kStreams[2][8] = {
    {DMA1_Stream0_BASE, DMA1_Stream1_BASE, DMA1_Stream2_BASE, DMA1_Stream3_BASE, DMA1_Stream4_BASE,
     DMA1_Stream5_BASE, DMA1_Stream6_BASE, DMA1_Stream7_BASE},
    {DMA2_Stream0_BASE, DMA2_Stream1_BASE, DMA2_Stream2_BASE, DMA2_Stream3_BASE, DMA2_Stream4_BASE,
     DMA2_Stream5_BASE, DMA2_Stream6_BASE, DMA2_Stream7_BASE},
};
// The index c picks both the row and the controller base, so the two arrays must keep the same
// order. For example, kStreams[1][3], DMA2_Stream3_BASE, is compared with dma::Stream(dma::DMA2,
// 3).
constexpr bool StreamsInPlace() {
  uint32_t const controllers[2] = {dma::DMA1, dma::DMA2};
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t n = 0; n < 8; ++n) {
      if (kStreams[c][n] != dma::Stream(controllers[c], n)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(DMA1_BASE == dma::DMA1 && DMA2_BASE == dma::DMA2 && StreamsInPlace(), "DMA streams");
static_assert(ETH_BASE == eth::MAC && ETH_MAC_BASE == eth::MAC && ETH_MMC_BASE == eth::MMC, "Ethernet");
static_assert(ETH_PTP_BASE == eth::PTP && ETH_DMA_BASE == eth::DMA, "Ethernet");

// A template argument, as hw_register takes it.
template <unsigned long address>
constexpr unsigned long kAddress = address;
// A template argument must be an integral constant expression, so a base defined through a pointer
// cast would fail to compile here.
static_assert(kAddress<SCB_BASE> == scb::CPUID, "usable as a template argument");

}  // namespace
