#pragma once
// What every test image shares: register addresses, semihosting output and exit, and the start-up
// contract (image_startup.cpp): RAM initialised, the FPU enabled unless the image defines
// `image_keep_fpu_off`, then main(), whose result is the semihosting exit status.

#include <cstdint>

namespace image {

inline volatile uint32_t& reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

constexpr uint32_t RCC_CR = 0x40023800, RCC_PLLCFGR = 0x40023804, RCC_CFGR = 0x40023808,
                   RCC_AHB1ENR = 0x40023830;
constexpr uint32_t FLASH_ACR = 0x40023C00, FLASH_SR = 0x40023C0C;
constexpr uint32_t GPIOF = 0x40021400, GPIO_MODER = 0x00, GPIO_IDR = 0x10, GPIO_ODR = 0x14, GPIO_BSRR = 0x18;
constexpr uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018;
constexpr uint32_t NVIC_ISER0 = 0xE000E100, NVIC_IPR0 = 0xE000E400, NVIC_STIR = 0xE000EF00;
constexpr uint32_t SCB_ICSR = 0xE000ED04, SCB_SHPR3 = 0xE000ED20, SCB_SHCSR = 0xE000ED24, SCB_CFSR = 0xE000ED28,
                   SCB_BFAR = 0xE000ED38, SCB_CPACR = 0xE000ED88;
constexpr uint32_t DEMCR = 0xE000EDFC, DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004;

inline uint32_t semihost(uint32_t operation, void const* argument) {
  register uint32_t r0 asm("r0") = operation;
  register void const* r1 asm("r1") = argument;
  asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

inline void print(char const* text) { semihost(0x04, text); }

inline void printHex(uint32_t value) {
  char text[12] = "0x";
  for (int i = 0; i < 8; ++i) {
    text[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
  }
  text[10] = '\n';
  text[11] = 0;
  print(text);
}

[[noreturn]] inline void exit(uint32_t status) {
  uint32_t const block[2] = {0x20026, status};  // ADP_Stopped_ApplicationExit, status
  semihost(0x20, block);
  for (;;) {
  }
}

}  // namespace image
