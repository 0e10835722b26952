// USART6 through the firmware's own driver: PCLK2 at HCLK / 2 (8 MHz from the 16 MHz HSI), 115200
// baud, a greeting, then every received byte sent back. The driver's checks end in AssertionFailure,
// where the board stops.

#include "image.h"
#include "rcc.h"
#include "usart.h"

char const g_greeting[] = "hello, board\r\n";

void AssertionFailure(char const*, unsigned) {
  for (;;) {
  }
}

int main() {
  RCC& clockController = *new RCC;
  clockController.Select_APB2_ClockDivider(4);  // APB2 code 4: HCLK / 2
  USART_6& serial = *new USART_6;
  serial.Reset();
  serial.Enable();
  serial.SetBaudRate(115200);
  serial.Send(g_greeting);
  for (;;) {
    if (serial.Readable()) {
      serial.Send(static_cast<char>(serial.Receive()));
    }
  }
}
