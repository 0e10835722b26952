// Start-up of the test images: a vector table whose handlers an image overrides by name, RAM
// initialisation, the FPU enable, main, and the semihosting exit with main's result.

#include "image.h"

extern "C" {
extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
// An image that must start with the FPU disabled defines this.
extern bool const image_keep_fpu_off __attribute__((weak));

void Reset_Handler();
void IntDefaultHandler();
#define HANDLER(name) void name() __attribute__((weak, nothrow, alias("IntDefaultHandler")));
HANDLER(NMI_Handler) HANDLER(HardFault_Handler) HANDLER(MemManage_Handler) HANDLER(BusFault_Handler)
HANDLER(UsageFault_Handler) HANDLER(SVC_Handler) HANDLER(PendSV_Handler) HANDLER(SysTick_Handler)
HANDLER(WWDG_IRQHandler) HANDLER(TIM2_IRQHandler)

__attribute__((noipa)) void IntDefaultHandler() {
  for (;;) {
  }
}
}

int main();

// An image may replace the initial stack pointer (IMAGE_INITIAL_SP, an expression) and the reset and
// hard fault vectors (IMAGE_RESET_VECTOR, IMAGE_HARD_FAULT_VECTOR: names of code labels typed as
// data, so that the vector holds their address without the Thumb bit).
#ifdef IMAGE_INITIAL_SP
#define INITIAL_SP reinterpret_cast<Vector>(IMAGE_INITIAL_SP)
#else
#define INITIAL_SP reinterpret_cast<Vector>(&_estack)
#endif
#ifdef IMAGE_RESET_VECTOR
extern "C" char const IMAGE_RESET_VECTOR[];
#define RESET_VECTOR reinterpret_cast<Vector>(IMAGE_RESET_VECTOR)
#else
#define RESET_VECTOR Reset_Handler
#endif
#ifdef IMAGE_HARD_FAULT_VECTOR
extern "C" char const IMAGE_HARD_FAULT_VECTOR[];
#define HARD_FAULT_VECTOR reinterpret_cast<Vector>(IMAGE_HARD_FAULT_VECTOR)
#else
#define HARD_FAULT_VECTOR HardFault_Handler
#endif

using Vector = void (*)();
extern "C" __attribute__((section(".vectors"), used)) Vector const g_vectors[98] = {
    INITIAL_SP, RESET_VECTOR, NMI_Handler, HARD_FAULT_VECTOR, MemManage_Handler,
    BusFault_Handler, UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, IntDefaultHandler,
    nullptr, PendSV_Handler, SysTick_Handler, WWDG_IRQHandler,
    // 81 more device interrupts; TIM2 is interrupt 28
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, TIM2_IRQHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,
    IntDefaultHandler};

// Word loops of their own: the FPU may still be off.
extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns"), target("general-regs-only"))) void
Reset_Handler() {
  uint32_t const* source = &_sidata;
  for (uint32_t* word = &_sdata; word < &_edata;) {
    *word++ = *source++;
  }
  for (uint32_t* word = &_sbss; word < &_ebss;) {
    *word++ = 0;
  }
  if (&image_keep_fpu_off == nullptr) {
    image::reg(stm32f4::scb::CPACR) |= stm32f4::scb::cpacr::CP10_CP11_FULL;
    asm volatile("dsb\n isb" ::: "memory");
  }
  for (auto hook = __init_array_start; hook < __init_array_end; ++hook) {
    (*hook)();
  }
  image::exit(static_cast<uint32_t>(main()));
}
