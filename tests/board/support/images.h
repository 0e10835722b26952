#pragma once
// Paths of the images the board tests run, and a fixture that loads one.

#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "services.h"
#include "stm32f4_map.h"

inline std::string imagePath(std::string const& name) { return std::string(IMAGES_DIR) + "/" + name + ".elf"; }

inline uint32_t symbolOf(vboard::Board const& board, std::string const& name) {
  auto const address = board.symbol(name);
  EXPECT_TRUE(address) << name;
  return address.value_or(0);
}
