#pragma once
// The chip's memory map: every fixed address a driver starts from.
//
// Placing a register block: a class that mirrors a peripheral lists its registers as private members
// in hardware order (gaps filled with RESERVED0, RESERVED1, ...), names its base in an unnamed
// enumerator `address` and declares
//
//     static void* operator new(size_t) { return reinterpret_cast<void*>(address); }
//
// with no constructor and no operator delete. `RCC& resetController = *new RCC;` then yields the live
// block: the class's own operator new wins over the heap's, and the default-initialising form (no
// parentheses) writes no register. The compiler folds the whole expression into the constant address.
//
// GPIO ports are reached differently: GPIO is one 0x400-byte block, and port k lies at
// GPIOA_BASE + k * 0x400 (see gpio.h and pin.h).

#include <cstdint>
#include <type_traits>

// The memory regions.
enum Address_Spaces : uint32_t {
  FLASH_BASE = 0x08000000,       // on-chip flash, 1 MB
  CCMDATARAM_BASE = 0x10000000,  // core-coupled data RAM, 64 KB; the heap lives here
  SRAM1_BASE = 0x20000000,       // main SRAM, 112 KB
  SRAM2_BASE = 0x2001C000,       // auxiliary SRAM, 16 KB
  PERIPH_BASE = 0x40000000,      // start of the peripheral space
  BKPSRAM_BASE = 0x40024000,     // backup SRAM
  FSMC_R_BASE = 0xA0000000,      // external memory controller registers
};

// The processor core's system control space.
enum System_Control : uint32_t {
  SCS_BASE = 0xE000E000,
  ITM_BASE = 0xE0000000,
  CORE_DEBUG_BASE = SCS_BASE + 0x0DF0,
  SYSTICK_BASE = SCS_BASE + 0x0010,
  NVIC_BASE = SCS_BASE + 0x0100,
  SCB_BASE = SCS_BASE + 0x0D00,
};

// The peripheral buses.
enum Peripheral_Memory_Map : uint32_t {
  APB1_PERIPH_BASE = PERIPH_BASE,
  APB2_PERIPH_BASE = PERIPH_BASE + 0x00010000,
  AHB1_PERIPH_BASE = PERIPH_BASE + 0x00020000,
  AHB2_PERIPH_BASE = PERIPH_BASE + 0x10000000,
};

// The register blocks on AHB1. GPIO ports are 0x400 apart; the DMA streams start 0x10 above their
// controller and are 0x18 apart.
enum AHB1_Peripherals : uint32_t {
  GPIOA_BASE = AHB1_PERIPH_BASE + 0x0000,
  GPIOB_BASE = AHB1_PERIPH_BASE + 0x0400,
  GPIOC_BASE = AHB1_PERIPH_BASE + 0x0800,
  GPIOD_BASE = AHB1_PERIPH_BASE + 0x0C00,
  GPIOE_BASE = AHB1_PERIPH_BASE + 0x1000,
  GPIOF_BASE = AHB1_PERIPH_BASE + 0x1400,
  GPIOG_BASE = AHB1_PERIPH_BASE + 0x1800,
  GPIOH_BASE = AHB1_PERIPH_BASE + 0x1C00,
  GPIOI_BASE = AHB1_PERIPH_BASE + 0x2000,
  CRC_BASE = AHB1_PERIPH_BASE + 0x3000,
  RCC_BASE = AHB1_PERIPH_BASE + 0x3800,
  FLASH_R_BASE = AHB1_PERIPH_BASE + 0x3C00,
  DMA1_BASE = AHB1_PERIPH_BASE + 0x6000,
  DMA1_Stream0_BASE = DMA1_BASE + 0x010,
  DMA1_Stream1_BASE = DMA1_BASE + 0x028,
  DMA1_Stream2_BASE = DMA1_BASE + 0x040,
  DMA1_Stream3_BASE = DMA1_BASE + 0x058,
  DMA1_Stream4_BASE = DMA1_BASE + 0x070,
  DMA1_Stream5_BASE = DMA1_BASE + 0x088,
  DMA1_Stream6_BASE = DMA1_BASE + 0x0A0,
  DMA1_Stream7_BASE = DMA1_BASE + 0x0B8,
  DMA2_BASE = AHB1_PERIPH_BASE + 0x6400,
  DMA2_Stream0_BASE = DMA2_BASE + 0x010,
  DMA2_Stream1_BASE = DMA2_BASE + 0x028,
  DMA2_Stream2_BASE = DMA2_BASE + 0x040,
  DMA2_Stream3_BASE = DMA2_BASE + 0x058,
  DMA2_Stream4_BASE = DMA2_BASE + 0x070,
  DMA2_Stream5_BASE = DMA2_BASE + 0x088,
  DMA2_Stream6_BASE = DMA2_BASE + 0x0A0,
  DMA2_Stream7_BASE = DMA2_BASE + 0x0B8,
  ETH_BASE = AHB1_PERIPH_BASE + 0x8000,
  ETH_MAC_BASE = ETH_BASE,
  ETH_MMC_BASE = ETH_BASE + 0x0100,
  ETH_PTP_BASE = ETH_BASE + 0x0700,
  ETH_DMA_BASE = ETH_BASE + 0x1000,
};

// Several bases lie at or above 0x80000000: the enumerations must be unsigned and one word wide.
namespace base_addresses {
template <typename E>
constexpr bool IsUnsignedWord = std::is_unsigned<std::underlying_type_t<E>>::value && sizeof(E) == 4;
static_assert(IsUnsignedWord<Address_Spaces> && IsUnsignedWord<System_Control>, "unsigned 32-bit addresses");
static_assert(IsUnsignedWord<Peripheral_Memory_Map> && IsUnsignedWord<AHB1_Peripherals>, "unsigned 32-bit addresses");
}  // namespace base_addresses
