#pragma once
// Anonymous memory mapped at a chip's fixed address, so that driver code runs unchanged on the host.
// The test plays the hardware: it presets registers and reads back what the driver stored.

#include <cstddef>
#include <cstdint>

class MappedWindow {
 public:
  // Maps [address, address + size) zero-filled; aborts the test run if the range is taken. The
  // windows at 0x4001xxxx and 0x4002xxxx lie in a range the test executable reserves for them.
  MappedWindow(uintptr_t address, size_t size);
  ~MappedWindow();
  MappedWindow(MappedWindow const&) = delete;
  MappedWindow& operator=(MappedWindow const&) = delete;

  volatile uint32_t& Word(uintptr_t address) const { return *reinterpret_cast<volatile uint32_t*>(address); }
  volatile uint8_t& Byte(uintptr_t address) const { return *reinterpret_cast<volatile uint8_t*>(address); }
  void Clear();

 private:
  void* _base;
  size_t _size;
};

// The windows the drivers use.
namespace windows {
constexpr uintptr_t kAhb1 = 0x40020000;        // GPIO A-I, RCC, flash interface
constexpr size_t kAhb1Size = 0x4000;
constexpr uintptr_t kUsart6 = 0x40011000;       // the page that holds USART6 (0x40011400)
constexpr size_t kUsart6Size = 0x1000;
constexpr uintptr_t kSystemControl = 0xE000E000;
constexpr size_t kSystemControlSize = 0x1000;
constexpr uintptr_t kCoreCoupledRam = 0x10000000;
constexpr size_t kCoreCoupledRamSize = 0x10000;
}  // namespace windows
