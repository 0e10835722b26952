#pragma once
// Paths of the images the board tests run, and a fixture that loads one.

#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "services.h"

inline std::string imagePath(std::string const& name) { return std::string(IMAGES_DIR) + "/" + name + ".elf"; }

inline uint32_t symbolOf(vboard::Board const& board, std::string const& name) {
  auto const address = board.symbol(name);
  EXPECT_TRUE(address) << name;
  return address.value_or(0);
}

// Register addresses the tests read and write as a debugger does.
namespace reg {
constexpr uint32_t RCC_CR = 0x40023800, RCC_PLLCFGR = 0x40023804, RCC_CFGR = 0x40023808, RCC_AHB1ENR = 0x40023830;
constexpr uint32_t FLASH_ACR = 0x40023C00, FLASH_SR = 0x40023C0C;
constexpr uint32_t SYST_CSR = 0xE000E010, SCB_CPUID = 0xE000ED00, SCB_ICSR = 0xE000ED04, SCB_AIRCR = 0xE000ED0C,
                   SCB_CCR = 0xE000ED14, SCB_SHPR3 = 0xE000ED20, SCB_CPACR = 0xE000ED88, FPU_FPCCR = 0xE000EF34;
}  // namespace reg
