#pragma once
// The core's cycle counter (DWT CYCCNT), for the benchmark images.

#include <cstdint>

namespace bench {

inline volatile uint32_t& DEMCR = *reinterpret_cast<volatile uint32_t*>(0xE000EDFC);
inline volatile uint32_t& DWT_CTRL = *reinterpret_cast<volatile uint32_t*>(0xE0001000);
inline volatile uint32_t& DWT_CYCCNT = *reinterpret_cast<volatile uint32_t*>(0xE0001004);

// Trace enable (TRCENA) powers the DWT; CYCCNTENA starts the count.
inline void StartCycleCounter() {
  constexpr uint32_t DEMCR_TRCENA = 1u << 24;
  constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;
  DEMCR = DEMCR | DEMCR_TRCENA;
  DWT_CYCCNT = 0;
  DWT_CTRL = DWT_CTRL | DWT_CTRL_CYCCNTENA;
}

}  // namespace bench
