// Instruction classes timed with DWT CYCCNT, from flash under three ACR settings: 0 (no wait
// states), 0x5 (5 wait states, prefetch and caches off: the firmware's setting) and 0x705 (5 wait
// states with prefetch and both caches on). Each case is a function of its own, aligned to a flash
// line: r1 holds CYCCNT's address, "1:" starts a line and a block, the body runs, "b 3f" ends the
// block and "3:" reads the counter again. A case runs twice per setting and the second run is kept
// (the caches warm). Then, with the caches on and prefetch off (ACR 0x605), the caches are cleared
// through ICRST and DCRST and two cases run cold, then refilled. Last, the flash cases, each at the
// setting it is about: a block of 21 lines at 0x5, straight code from the prefetch buffer at 0x105,
// and a loop larger than the instruction cache at 0x705, timed for 2 and 3 turns; then at 0x605 a
// case found in the caches, and again after that loop replaced every line.

#include "image.h"

extern "C" {
uint32_t g_scratch[4];
uint32_t g_cycles[3][23];
uint32_t g_cold[2], g_refilled[2];
uint32_t g_flash[4];
uint32_t g_evicted[2];
}

#define TIMED_CASE(name, body) TIMED_CASE_ALIGNED(name, 16, body)
#define TIMED_CASE_ALIGNED(name, alignment, body)                         \
  extern "C" __attribute__((naked, aligned(alignment))) uint32_t name() { \
    asm volatile(                                                         \
        "push {r4-r7, lr}\n"                                              \
        "ldr r1, =0xE0001004\n"                                           \
        "ldr r6, =g_scratch\n"                                            \
        "movs r4, #200\n"                                                 \
        "movs r5, #3\n"                                                   \
        "b 1f\n"                                                          \
        ".balign 16\n"                                                    \
        "1: ldr r0, [r1]\n" body                                          \
        "b 3f\n"                                                          \
        "3: ldr r3, [r1]\n"                                               \
        "subs r0, r3, r0\n"                                               \
        "pop {r4-r7, pc}\n"                                               \
        "8: bx lr\n"                                                      \
        ".ltorg\n"                                                        \
        ".balign 16\n"                                                    \
        "7: .word 0x12345678\n");                                         \
  }

// The bodies; the expected counts are the board test's table (tests/board/timing_test.cpp).
TIMED_CASE(DataProcessing, ".rept 8\n adds r2, #1\n .endr\n")
TIMED_CASE(Multiply, ".rept 8\n muls r2, r5, r2\n .endr\n")
TIMED_CASE(Divide, ".rept 4\n udiv r2, r4, r5\n .endr\n")
TIMED_CASE(DivideZero, "movs r2, #0\n .rept 4\n udiv r3, r2, r5\n .endr\n")
TIMED_CASE(DivideSmaller, "movs r2, #2\n .rept 4\n udiv r3, r2, r5\n .endr\n")
TIMED_CASE(DivideLongest, "movs r2, #0\n mvns r2, r2\n movs r3, #1\n .rept 4\n udiv r7, r2, r3\n .endr\n")
TIMED_CASE(DivideSigned, "movs r2, #0\n subs r2, #200\n .rept 4\n sdiv r3, r2, r5\n .endr\n")
TIMED_CASE(PipelinedLoads, ".rept 8\n ldr r2, [r6]\n .endr\n")
TIMED_CASE(LoadAfterOther, ".rept 4\n adds r2, #1\n ldr r3, [r6]\n .endr\n")
TIMED_CASE(Stores, ".rept 8\n str r2, [r6]\n .endr\n")
TIMED_CASE(AddressDependency, ".rept 4\n adds r7, r6, #0\n ldr r2, [r7]\n .endr\n")
TIMED_CASE(LoadUse, ".rept 4\n ldr r7, [r6, #4]\n ldr r2, [r7]\n .endr\n")
TIMED_CASE(LoadMultiple, ".rept 4\n ldm r6, {r2, r3, r7}\n .endr\n")
TIMED_CASE(PushPop, ".rept 4\n push {r2, r3}\n pop {r2, r3}\n .endr\n")
TIMED_CASE(LoadDual, ".rept 8\n ldrd r2, r3, [r6]\n .endr\n")
TIMED_CASE(Branch, ".rept 8\n b 9f\n 9:\n .endr\n")
TIMED_CASE(BranchNotTaken, "cmp r2, r2\n .rept 8\n bne 9f\n .endr\n 9:\n")
TIMED_CASE(CallReturn, ".rept 4\n bl 8f\n .endr\n")
TIMED_CASE(FoldedIt, ".rept 8\n cmp r2, r2\n it eq\n moveq r3, #1\n .endr\n")
TIMED_CASE(FloatAdd, ".rept 8\n vadd.f32 s0, s1, s2\n .endr\n")
TIMED_CASE(FloatMultiplyAccumulate, ".rept 8\n vmla.f32 s0, s1, s2\n .endr\n")
TIMED_CASE(FloatDivide, ".rept 4\n vdiv.f32 s0, s1, s2\n .endr\n")
// A literal pool line of its own, apart from the one the harness's own literals share.
TIMED_CASE(LiteralLoads, ".rept 8\n ldr r2, 7f\n .endr\n")

// The flash cases. The long block lies in one 1 KB page, so that the emulator translates it whole.
TIMED_CASE_ALIGNED(LongBlock, 1024, ".rept 160\n adds r2, #1\n .endr\n")
TIMED_CASE(PrefetchedLines, "nop\n .rept 32\n add.w r2, r2, #1\n .endr\n")
#define LARGE_LOOP(turns) \
  "movs r7, #" #turns "\n .balign 16\n 2:\n .rept 512\n add.w r2, r2, #1\n .endr\n subs r7, #1\n bne 2b\n"
TIMED_CASE(LargeLoop2, LARGE_LOOP(2))
TIMED_CASE(LargeLoop3, LARGE_LOOP(3))

namespace {

using Case = uint32_t (*)();
constexpr Case kCases[] = {DataProcessing, Multiply,          Divide,
                           DivideZero,     DivideSmaller,     DivideLongest,
                           DivideSigned,   PipelinedLoads,    LoadAfterOther,
                           Stores,         AddressDependency, LoadUse,
                           LoadMultiple,   PushPop,           LoadDual,
                           Branch,         BranchNotTaken,    CallReturn,
                           FoldedIt,       FloatAdd,          FloatMultiplyAccumulate,
                           FloatDivide,    LiteralLoads};
static_assert(sizeof(kCases) / sizeof(kCases[0]) == sizeof(g_cycles[0]) / sizeof(g_cycles[0][0]));
constexpr uint32_t kSettings[] = {0x000, 0x005, 0x705};
constexpr uint32_t ICRST = 1u << 11, DCRST = 1u << 12;

}  // namespace

int main() {
  g_scratch[1] = reinterpret_cast<uint32_t>(&g_scratch[0]);
  image::reg(stm32f4::coredebug::DEMCR) |= 1u << 24;  // TRCENA
  image::reg(stm32f4::dwt::CTRL) |= 1;       // CYCCNTENA
  for (unsigned s = 0; s < 3; ++s) {
    image::reg(stm32f4::flash::ACR) = kSettings[s];
    for (unsigned c = 0; c < sizeof(kCases) / sizeof(kCases[0]); ++c) {
      kCases[c]();
      g_cycles[s][c] = kCases[c]();
    }
  }
  // Caches off and cleared, then on again without prefetch: the first run refills them.
  Case const refilled[] = {CallReturn, LiteralLoads};
  image::reg(stm32f4::flash::ACR) = 0x605;
  for (unsigned c = 0; c < 2; ++c) {
    refilled[c]();
    image::reg(stm32f4::flash::ACR) = 0x005 | ICRST | DCRST;
    image::reg(stm32f4::flash::ACR) = 0x605;
    g_cold[c] = refilled[c]();
    g_refilled[c] = refilled[c]();
  }
  struct FlashCase {
    uint32_t acr;
    Case run;
  };
  constexpr FlashCase kFlashCases[] = {
      {0x005, LongBlock}, {0x105, PrefetchedLines}, {0x705, LargeLoop2}, {0x705, LargeLoop3}};
  static_assert(sizeof(kFlashCases) / sizeof(kFlashCases[0]) == sizeof(g_flash) / sizeof(g_flash[0]));
  for (unsigned c = 0; c < 4; ++c) {
    image::reg(stm32f4::flash::ACR) = kFlashCases[c].acr;
    kFlashCases[c].run();
    g_flash[c] = kFlashCases[c].run();
  }
  image::reg(stm32f4::flash::ACR) = 0x605;
  DataProcessing();
  g_evicted[0] = DataProcessing();
  LargeLoop2();
  g_evicted[1] = DataProcessing();
  return 0;
}
