#include "usart.h"

#include "peripherals.h"
#include "rcc.h"

namespace {

// SR
constexpr uint16_t RXNE = 1u << 5;  // a received character waits in DR
constexpr uint16_t TXE = 1u << 7;   // DR can take the next character

// CR1
constexpr uint16_t RE = 1u << 2;
constexpr uint16_t TE = 1u << 3;
constexpr uint16_t UE = 1u << 13;

}  // namespace

void USART::SetBaudRate(uint32_t baud) {
  RCC& clockController = *new RCC;
  uint32_t sysclk, hclk, pclk_1, pclk_2;
  clockController.GetClocks(sysclk, hclk, pclk_1, pclk_2);
  // With 16-times oversampling BRR holds PCLK / baud in sixteenths of the 16-sample period, that is
  // mantissa << 4 | fraction = PCLK / baud, rounded to the nearest step.
  BRR = static_cast<uint16_t>((pclk_2 + baud / 2) / baud);
  CR1 = static_cast<uint16_t>(UE | TE | RE);
}

void USART::Send(char c) {
  while ((SR & TXE) == 0) {
  }
  DR = static_cast<uint8_t>(c);
}

void USART::Send(const char* text) {
  for (; *text != '\0'; ++text) {
    Send(*text);
  }
}

uint8_t USART::Receive() {
  while (!Readable()) {
  }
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
