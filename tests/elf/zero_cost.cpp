// Each primitive beside the plain C it stands for. check_zero_cost.sh requires every pair to compile
// to the same instructions: a register access through the primitives costs nothing extra.
#include <cstdint>

#include "base_addresses.h"
#include "hw_register.h"
#include "pin.h"
#include "register.h"

namespace {
volatile uint32_t& Word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
}  // namespace

// PF6 high: one read-modify-write of port F's ODR (0x40021414).
extern "C" void pin_assign(Out<PF_6>& led) { led = 1; }
extern "C" void pin_assign_c(Out<PF_6>&) { Word(GPIOF_BASE + 0x14) |= 1u << 6; }

// PF7 low through the driver's register wrapper.
extern "C" void register_bitclear() { reinterpret_cast<Register<uint32_t>*>(GPIOF_BASE + 0x14)->BitClear(7); }
extern "C" void register_bitclear_c() { Word(GPIOF_BASE + 0x14) &= ~(1u << 7); }

// Bit 3 of a fixed register set.
extern "C" void register_bitset() { reinterpret_cast<Register<uint32_t>*>(GPIOF_BASE + 0x14)->BitSet(3); }
extern "C" void register_bitset_c() { Word(GPIOF_BASE + 0x14) |= 1u << 3; }

// The SysTick reload value (0xE000E014), 24 bits.
extern "C" void hw_register_write() { hw_register<SYSTICK_BASE + 4, 0xFFFFFF, 0, rw_t>::write(9999); }
extern "C" void hw_register_write_c() { Word(SYSTICK_BASE + 4) = (Word(SYSTICK_BASE + 4) & ~0xFFFFFFu) | 9999u; }

// A field in the middle of a fixed register: the SysTick control enable bits.
extern "C" void hw_register_field() { hw_register<SYSTICK_BASE, 3, 0, rw_t>::write(3); }
extern "C" void hw_register_field_c() { Word(SYSTICK_BASE) = (Word(SYSTICK_BASE) & ~3u) | 3u; }
