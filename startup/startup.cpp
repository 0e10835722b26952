// Reset entry, vector table, RAM initialisation and default handlers of the STM32F4.

#include <cstdint>

#include "timer.h"

extern "C" {

// Linker-script symbols (startup/stm32f4.ld).
extern unsigned int _vStackTop;
extern unsigned int __data_section_table;
extern unsigned int __data_section_table_end;
extern unsigned int __bss_section_table_end;

typedef void (*StaticHook)();
extern StaticHook __preinit_array_start[];
extern StaticHook __preinit_array_end[];
extern StaticHook __init_array_start[];
extern StaticHook __init_array_end[];
// The script defines no fini array: both bounds are 0.
extern StaticHook __fini_array_start[];
extern StaticHook __fini_array_end[];

[[noreturn]] void ResetISR();
void data_init(unsigned romstart, unsigned start, unsigned len);
void bss_init(unsigned start, unsigned len);
void CallStaticConstructors();
void CallStaticDestructors();

// Default handlers: weak, so that a definition elsewhere replaces them.
#define DECLARE_HANDLER(name) void name() __attribute__((weak));
#define CORE_HANDLERS(X) \
  X(NMI_Handler) X(HardFault_Handler) X(MemManage_Handler) X(BusFault_Handler) \
  X(UsageFault_Handler) X(SVC_Handler) X(DebugMon_Handler) X(PendSV_Handler) \
  X(SysTick_Handler) X(IntDefaultHandler)
CORE_HANDLERS(DECLARE_HANDLER)

#include "device_handlers.h"
#define DECLARE_DEVICE_HANDLER(name) void name() __attribute__((weak, alias("IntDefaultHandler")));
DEVICE_INTERRUPT_HANDLERS(DECLARE_DEVICE_HANDLER)

}  // extern "C"

int main();
void SystemInit();

typedef void (*Vector)();

#define DEVICE_VECTOR(name) name,

extern "C" __attribute__((section(".isr_vector"), used))
Vector const g_pfnVectors[98] = {
    reinterpret_cast<Vector>(&_vStackTop),  //  0: initial main stack pointer
    ResetISR,                               //  1
    NMI_Handler,                            //  2
    HardFault_Handler,                      //  3
    MemManage_Handler,                      //  4
    BusFault_Handler,                       //  5
    UsageFault_Handler,                     //  6
    nullptr, nullptr, nullptr, nullptr,     //  7-10: reserved
    SVC_Handler,                            // 11
    DebugMon_Handler,                       // 12
    nullptr,                                // 13: reserved
    PendSV_Handler,                         // 14
    Timer::SystickInterruptHandler,         // 15: the millisecond tick, straight into Timer
    DEVICE_INTERRUPT_HANDLERS(DEVICE_VECTOR)  // 16-97
};
static_assert(sizeof(g_pfnVectors) == 392, "98 vector words");

// The copy and clear loops run before the FPU is enabled: they must stay word loops of their own,
// never become memcpy/memset calls, and touch no floating-point register.
#define EARLY_CODE __attribute__((noinline, optimize("no-tree-loop-distribute-patterns"), target("general-regs-only")))

extern "C" EARLY_CODE void data_init(unsigned romstart, unsigned start, unsigned len) {
  unsigned const* source = reinterpret_cast<unsigned const*>(romstart);
  unsigned* destination = reinterpret_cast<unsigned*>(start);
  for (unsigned offset = 0; offset < len; offset += 4) {
    *destination++ = *source++;
  }
}

extern "C" EARLY_CODE void bss_init(unsigned start, unsigned len) {
  unsigned* destination = reinterpret_cast<unsigned*>(start);
  for (unsigned offset = 0; offset < len; offset += 4) {
    *destination++ = 0;
  }
}

// Linker symbols bound tables from outside: their distance is taken as addresses, not as a pointer
// difference between unrelated objects.
static unsigned EntryCount(StaticHook const* start, StaticHook const* end) {
  return static_cast<unsigned>((reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(start)) / sizeof(StaticHook));
}

extern "C" void CallStaticConstructors() {
  unsigned const preinitCount = EntryCount(__preinit_array_start, __preinit_array_end);
  for (unsigned i = 0; i < preinitCount; ++i) {
    __preinit_array_start[i]();
  }
  unsigned const initCount = EntryCount(__init_array_start, __init_array_end);
  for (unsigned i = 0; i < initCount; ++i) {
    __init_array_start[i]();
  }
}

extern "C" void CallStaticDestructors() {
  unsigned const count = EntryCount(__fini_array_start, __fini_array_end);
  for (unsigned i = count; i > 0; --i) {
    __fini_array_start[i - 1]();
  }
}

extern "C" EARLY_CODE void ResetISR() {
  // Copy .data of every RAM region from its load image in flash.
  uintptr_t sectionTableAddr = reinterpret_cast<uintptr_t>(&__data_section_table);
  uintptr_t const dataTableEnd = reinterpret_cast<uintptr_t>(&__data_section_table_end);
  while (sectionTableAddr < dataTableEnd) {
    unsigned const* entry = reinterpret_cast<unsigned const*>(sectionTableAddr);
    unsigned const loadAddr = entry[0];
    unsigned const exeAddr = entry[1];
    unsigned const sectionLen = entry[2];
    sectionTableAddr += 12;
    data_init(loadAddr, exeAddr, sectionLen);
  }
  // Clear .bss of every RAM region; the zero table follows the data table directly.
  uintptr_t const bssTableEnd = reinterpret_cast<uintptr_t>(&__bss_section_table_end);
  while (sectionTableAddr < bssTableEnd) {
    unsigned const* entry = reinterpret_cast<unsigned const*>(sectionTableAddr);
    unsigned const exeAddr = entry[0];
    unsigned const sectionLen = entry[1];
    sectionTableAddr += 8;
    bss_init(exeAddr, sectionLen);
  }

  // Full access to CP10 and CP11, the floating-point unit.
  volatile unsigned* const cpacr = reinterpret_cast<volatile unsigned*>(0xE000ED88);
  *cpacr = *cpacr | 0x00F00000;

  CallStaticConstructors();
  SystemInit();
  main();

  CallStaticDestructors();
  for (;;) {
    __asm volatile("");
  }
}

// Each default handler is its own endless loop, so that a debugger (or the virtual board) tells from
// the PC which exception ended the run. noipa keeps the compiler from folding them into one; the
// linker keeps them all, the unused SysTick_Handler included.
#define DEFINE_HANDLER(name)  \
  extern "C" __attribute__((noipa, section(".after_vectors"))) void name() { \
    for (;;) {                \
      __asm volatile("");     \
    }                         \
  }
CORE_HANDLERS(DEFINE_HANDLER)
