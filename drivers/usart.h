#pragma once
// Universal synchronous/asynchronous receiver-transmitter: the register block of one USART, and
// USART_6, the chip's USART6 on APB2, with its reset and clock housekeeping in the RCC.
//
// Polling serial use, 8 data bits, no parity, one stop bit (TX on PC6, RX on PC7, alternate
// function 8, configured by the caller):
//
//     USART_6& serial = *new USART_6;
//     serial.Enable();
//     serial.SetBaudRate(115200);
//     serial.Send("hello\r\n");
//     if (serial.Readable()) {
//       uint8_t const c = serial.Receive();
//     }
//
// Nothing here waits for an outside event: a thread polls Readable() once per pass, as it polls its
// timers. Send waits at most one frame for the transmitter; a transmitter that never frees (the
// USART switched off or unclocked) and a baud rate the divider cannot make end in the assertion trap.

#include <cstddef>
#include <cstdint>

#include "base_addresses.h"

// cppcheck-suppress noConstructor ; placed on the live registers: a constructor would write them
class USART {
 public:
  // Sets the baud rate from the clock of the bus the block sits on (APB2 for USART1 and USART6,
  // APB1 for the others), as the RCC reports it, and switches the USART, its transmitter and its
  // receiver on with 16-times oversampling; the other bits of CR1 keep their values. The USART's
  // clock must be on. A rate the divider cannot make (0, or beyond 1/16 or 1/65535 of the bus
  // clock) ends in the assertion trap.
  void SetBaudRate(uint32_t baud);
  // Waits until the transmit data register is free, then hands it the character.
  void Send(char c);
  // Sends every character up to the terminating zero.
  void Send(const char* text);
  // The received character; only when Readable() has reported one.
  uint8_t Receive();
  // True when a received character is waiting. One read of the status register.
  bool Readable();

 private:
  // Each register is the low half of a 32-bit slot.
  volatile uint16_t SR;
  volatile uint16_t RESERVED0;
  volatile uint16_t DR;
  volatile uint16_t RESERVED1;
  volatile uint16_t BRR;
  volatile uint16_t RESERVED2;
  volatile uint16_t CR1;
  volatile uint16_t RESERVED3;
  volatile uint16_t CR2;
  volatile uint16_t RESERVED4;
  volatile uint16_t CR3;
  volatile uint16_t RESERVED5;
  volatile uint16_t GTPR;
  volatile uint16_t RESERVED6;

  friend struct UsartLayout;
};

struct UsartLayout {
  static_assert(offsetof(USART, DR) == 0x04 && offsetof(USART, BRR) == 0x08 && offsetof(USART, CR1) == 0x0C &&
                    offsetof(USART, GTPR) == 0x18,
                "USART registers at their offsets");
  static_assert(sizeof(USART) == 28, "the USART block is 28 bytes");
};

class USART_6 : public USART {
 public:
  enum : uint32_t { address = APB2_PERIPH_BASE + 0x1400 };

  // Placement: a new-expression yields the live block and allocates nothing.
  static void* operator new(size_t) { return reinterpret_cast<void*>(address); }

  // Holds USART6 in reset and releases it: back to its reset state.
  void Reset();
  // Switches the USART6 clock on or off in the RCC; its registers respond only while it is on.
  void Enable();
  void Disable();

  // Not installed in the vector table: the polling operations need no interrupt.
  static void InterruptHandler();
};

static_assert(sizeof(USART_6) == sizeof(USART), "USART_6 adds no data to the register block");
