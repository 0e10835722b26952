#include "usart.h"

#include "assertions.h"
#include "peripherals.h"
#include "rcc.h"

DEFINE_THIS_FILE;

namespace {

// SR
constexpr uint16_t RXNE = 1u << 5;  // a received character waits in DR
constexpr uint16_t TXE = 1u << 7;   // DR can take the next character

// CR1
constexpr uint16_t RE = 1u << 2;
constexpr uint16_t TE = 1u << 3;
constexpr uint16_t UE = 1u << 13;
constexpr uint16_t OVER8 = 1u << 15;  // 8-times oversampling; BRR below assumes 16

// With 16-times oversampling BRR is the bus clock's cycles per bit, mantissa << 4 | fraction: the
// mantissa (bits 15..4) must be at least 1.
constexpr uint32_t MinimumDivider = 0x10;
constexpr uint32_t MaximumDivider = 0xFFFF;

// TXE comes back at the latest when the character before leaves the shift register: one frame of at
// most 12 bits of MaximumDivider bus cycles each. A poll reads SR across the bus bridge, at least one
// bus cycle, so this many polls outlast the longest frame at any rate SetBaudRate accepts.
constexpr uint32_t TransmitPolls = 12 * (MaximumDivider + 1);

}  // namespace

void USART::SetBaudRate(uint32_t baud) {
  RCC& clockController = *new RCC;
  uint32_t sysclk, hclk, pclk_1, pclk_2;
  clockController.GetClocks(sysclk, hclk, pclk_1, pclk_2);
  uintptr_t const block = reinterpret_cast<uintptr_t>(this);
  bool const onApb2 = block >= APB2_PERIPH_BASE && block < AHB1_PERIPH_BASE;
  uint32_t const busClock = onApb2 ? pclk_2 : pclk_1;
  REQUIRE(baud != 0);
  // Rounded to the nearest sixteenth of a bit; no overflow, as the bus clock is far below 2^31.
  uint32_t const divider = (busClock + baud / 2) / baud;
  REQUIRE(divider >= MinimumDivider && divider <= MaximumDivider);
  BRR = static_cast<uint16_t>(divider);
  CR1 = static_cast<uint16_t>((CR1 & ~OVER8) | UE | TE | RE);
}

void USART::Send(char c) {
  uint32_t polls = 0;
  while ((SR & TXE) == 0) {
    ++polls;
    ASSERT(polls < TransmitPolls);
  }
  DR = static_cast<uint8_t>(c);
}

void USART::Send(const char* text) {
  for (; *text != '\0'; ++text) {
    Send(*text);
  }
}

uint8_t USART::Receive() {
  REQUIRE(Readable());
  return static_cast<uint8_t>(DR & 0xFF);
}

bool USART::Readable() { return (SR & RXNE) != 0; }

void USART_6::Reset() {
  RCC& resetController = *new RCC;
  resetController.ResetPeripherals(USART6_RST, ASSERT);
  resetController.ResetPeripherals(USART6_RST, NEGATE);
}

void USART_6::Enable() {
  RCC& clockController = *new RCC;
  clockController.EnableClocks(USART6_EN, ASSERT);
}

void USART_6::Disable() {
  RCC& clockController = *new RCC;
  clockController.EnableClocks(USART6_EN, NEGATE);
}

void USART_6::InterruptHandler() {}
