// The memory map's relations, checked while compiling.
#include "base_addresses.h"

namespace {

static_assert(GPIOA_BASE + 5 * 0x400 == GPIOF_BASE && GPIOF_BASE == 0x40021400, "port F");
static_assert(GPIOA_BASE + 8 * 0x400 == GPIOI_BASE && GPIOI_BASE == 0x40022000, "port I");
static_assert(SYSTICK_BASE == SCS_BASE + 0x10 && NVIC_BASE == SCS_BASE + 0x100, "core blocks");
static_assert(SCB_BASE == SCS_BASE + 0xD00 && CORE_DEBUG_BASE == SCS_BASE + 0xDF0, "core blocks");
static_assert(RCC_BASE == 0x40023800 && FLASH_R_BASE == 0x40023C00 && SCB_BASE == 0xE000ED00, "placed blocks");
static_assert(DMA1_Stream7_BASE == 0x400260B8 && DMA2_Stream7_BASE == 0x400264B8, "DMA streams");
static_assert(ETH_BASE == ETH_MAC_BASE && ETH_DMA_BASE == 0x40029000, "Ethernet");
static_assert(AHB2_PERIPH_BASE == 0x50000000 && APB2_PERIPH_BASE == 0x40010000, "buses");

// A template argument, as hw_register takes it.
template <unsigned long address>
constexpr unsigned long kAddress = address;
static_assert(kAddress<SCB_BASE> == 0xE000ED00ul, "usable as a template argument");

}  // namespace
