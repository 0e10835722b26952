// Each primitive beside the plain C it stands for. check_zero_cost.sh requires every pair to compile
// to the same instructions: a register access through the primitives costs nothing extra.
#include <cstdint>

#include "hw_register.h"
#include "pin.h"
#include "register.h"
#include "stm32f4_map.h"

namespace {
using namespace stm32f4;
volatile uint32_t& Word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
constexpr uint32_t kOdrF = gpio::kPortF + gpio::ODR;
}  // namespace

// PF6 high: one read-modify-write of port F's ODR (0x40021414).
extern "C" void pin_assign(Out<PF_6>& led) { led = 1; }
extern "C" void pin_assign_c(Out<PF_6>&) { Word(kOdrF) |= Bit(6); }

// PF7 low through the driver's register wrapper.
extern "C" void register_bitclear() { reinterpret_cast<Register<uint32_t>*>(kOdrF)->BitClear(7); }
extern "C" void register_bitclear_c() { Word(kOdrF) &= ~Bit(7); }

// Bit 3 of a fixed register set.
extern "C" void register_bitset() { reinterpret_cast<Register<uint32_t>*>(kOdrF)->BitSet(3); }
extern "C" void register_bitset_c() { Word(kOdrF) |= Bit(3); }

// The SysTick reload value (0xE000E014), 24 bits.
constexpr uint32_t kReload = systick::rvr::RELOAD.Mask();
extern "C" void hw_register_write() { hw_register<systick::RVR, kReload, 0, rw_t>::write(9999); }
extern "C" void hw_register_write_c() { Word(systick::RVR) = (Word(systick::RVR) & ~kReload) | 9999u; }

// A field in the middle of a fixed register: the SysTick control enable bits.
constexpr uint32_t kEnables = systick::csr::ENABLE | systick::csr::TICKINT;
extern "C" void hw_register_field() { hw_register<systick::CSR, kEnables, 0, rw_t>::write(3); }
extern "C" void hw_register_field_c() { Word(systick::CSR) = (Word(systick::CSR) & ~kEnables) | kEnables; }
