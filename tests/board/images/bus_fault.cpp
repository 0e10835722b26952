// A load from an address where nothing is mapped. With BUS_FAULT_ENABLED the bus fault handler
// takes it and reports the fault status and address; without, it escalates to the hard fault.

#include "image.h"

extern "C" {
__attribute__((noinline)) uint32_t ReadUnmapped() { return image::reg(0x60000000); }

void BusFault_Handler() {
  image::printHex(image::reg(stm32f4::scb::CFSR));
  image::printHex(image::reg(stm32f4::scb::BFAR));
  image::exit(5);
}
}

int main() {
#ifdef BUS_FAULT_ENABLED
  image::reg(stm32f4::scb::SHCSR) |= 1u << 17;  // BUSFAULTENA
#endif
  return static_cast<int>(ReadUnmapped());
}
