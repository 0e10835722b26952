#pragma once
// The chip's register map: addresses, fields and the bit sets the firmware is expected to use,
// written once from the reference manual. The board's models and its GDB target take their
// addresses from it, and the tests check against it. Plain constexpr and <cstdint> only, so that
// the 32-bit host unit tests, the arm test images, the board and its 64-bit tests can all include
// it; it includes no firmware header, so a test never checks the firmware against itself.
//
//   using namespace stm32f4;
//   EXPECT_EQ(rcc::cfgr::PPRE1.Of(Word(rcc::CFGR)), 5u);

#include <cstdint>

namespace stm32f4 {

// A field of a register: `width` bits from bit `shift`.
struct Field {
  uint32_t shift;
  uint32_t width;

  constexpr uint32_t Mask() const { return (width == 32 ? ~0u : (1u << width) - 1u) << shift; }
  // The field's value in a register value.
  constexpr uint32_t Of(uint32_t reg) const { return (reg & Mask()) >> shift; }
  // The value in place, to combine with others.
  constexpr uint32_t Place(uint32_t value) const { return (value << shift) & Mask(); }
  // The register value with the field replaced.
  constexpr uint32_t With(uint32_t reg, uint32_t value) const { return (reg & ~Mask()) | Place(value); }
};

constexpr uint32_t Bit(uint32_t n) { return 1u << n; }

// Memories and buses.
namespace memory {
constexpr uint32_t FLASH = 0x08000000, CCMDATARAM = 0x10000000, SRAM1 = 0x20000000, SRAM2 = 0x2001C000;
constexpr uint32_t BKPSRAM = 0x40024000, FSMC_R = 0xA0000000;
constexpr uint32_t FLASH_SIZE = 0x100000, CCMDATARAM_SIZE = 0x10000;  // 1 MB, 64 KB
constexpr uint32_t SRAM_SIZE = 0x20000;  // SRAM1 and SRAM2 after it: 112 KB and 16 KB
constexpr uint32_t BKPSRAM_SIZE = 0x1000;  // 4 KB
constexpr uint32_t APB1 = 0x40000000, APB2 = 0x40010000, AHB1 = 0x40020000, AHB2 = 0x50000000;
}  // namespace memory

namespace crc {
constexpr uint32_t kBase = 0x40023000;
}

namespace dma {
constexpr uint32_t DMA1 = 0x40026000, DMA2 = 0x40026400;
// The registers of stream n of a controller: 0x10 above it, 0x18 bytes each.
constexpr uint32_t Stream(uint32_t controller, uint32_t n) { return controller + 0x10 + 0x18 * n; }
}  // namespace dma

namespace eth {
constexpr uint32_t MAC = 0x40028000, MMC = 0x40028100, PTP = 0x40028700, DMA = 0x40029000;
}

namespace rcc {
constexpr uint32_t kBase = 0x40023800;
constexpr uint32_t kWords = 34;  // 0x88 bytes
constexpr uint32_t CR = kBase + 0x00, PLLCFGR = kBase + 0x04, CFGR = kBase + 0x08, CIR = kBase + 0x0C;
constexpr uint32_t AHB1RSTR = kBase + 0x10, AHB2RSTR = kBase + 0x14, AHB3RSTR = kBase + 0x18;
constexpr uint32_t APB1RSTR = kBase + 0x20, APB2RSTR = kBase + 0x24;
constexpr uint32_t AHB1ENR = kBase + 0x30, AHB2ENR = kBase + 0x34, AHB3ENR = kBase + 0x38;
constexpr uint32_t APB1ENR = kBase + 0x40, APB2ENR = kBase + 0x44;
constexpr uint32_t AHB1LPENR = kBase + 0x50, AHB2LPENR = kBase + 0x54, AHB3LPENR = kBase + 0x58;
constexpr uint32_t APB1LPENR = kBase + 0x60, APB2LPENR = kBase + 0x64;
constexpr uint32_t BDCR = kBase + 0x70, CSR = kBase + 0x74, SSCGR = kBase + 0x80, PLLI2SCFGR = kBase + 0x84;

namespace cr {
constexpr uint32_t HSION = Bit(0), HSIRDY = Bit(1), HSEON = Bit(16), HSERDY = Bit(17), HSEBYP = Bit(18);
constexpr uint32_t CSSON = Bit(19), PLLON = Bit(24), PLLRDY = Bit(25), PLLI2SON = Bit(26), PLLI2SRDY = Bit(27);
constexpr Field HSITRIM{3, 5}, HSICAL{8, 8};
constexpr uint32_t kReset = 0x00000083;  // HSI on and ready; calibration is the chip's own
}  // namespace cr

namespace pllcfgr {
constexpr Field PLLM{0, 6}, PLLN{6, 9}, PLLP{16, 2}, PLLQ{24, 4};
constexpr uint32_t PLLSRC_HSE = Bit(22);
constexpr uint32_t kReserved29 = Bit(29);  // reserved, reads 1; every write keeps it
constexpr uint32_t kReset = 0x24003010;
// The P field's division: 2, 4, 6 or 8.
constexpr uint32_t PDivisor(uint32_t code) { return 2 * (code + 1); }
}  // namespace pllcfgr

namespace cfgr {
constexpr Field SW{0, 2}, SWS{2, 2}, HPRE{4, 4}, PPRE1{10, 3}, PPRE2{13, 3}, RTCPRE{16, 5};
constexpr Field MCO1{21, 2}, MCO1PRE{24, 3}, MCO2PRE{27, 3}, MCO2{30, 2};
constexpr uint32_t I2SSRC = Bit(23);
// Values of SW and SWS.
constexpr uint32_t kHsi = 0, kHse = 1, kPll = 2;
// Right shifts of the prescaler codes: AHB codes below 8 and APB codes below 4 do not divide.
constexpr uint32_t kHpreShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint32_t kPpreShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
}  // namespace cfgr

namespace bdcr {
constexpr uint32_t LSEON = Bit(0), LSERDY = Bit(1), LSEBYP = Bit(2);
constexpr Field LSE{0, 3};
}  // namespace bdcr

// Peripheral bits the firmware names, in the register that holds them.
constexpr uint32_t AHB1_GPIO_ALL = 0x1FF;  // ports A to I
constexpr uint32_t AHB1_GPIOF = Bit(5);    // in AHB1RSTR, AHB1ENR and AHB1LPENR
constexpr uint32_t APB2_USART6 = Bit(5);   // in APB2RSTR, APB2ENR and APB2LPENR
constexpr uint32_t AHB1RSTR_OTGHSRST = Bit(29), AHB2RSTR_RNGRST = Bit(6), AHB3RSTR_FSMCRST = Bit(0);
constexpr uint32_t APB1RSTR_WWDGRST = Bit(11), APB1RSTR_PWRRST = Bit(28);
constexpr uint32_t AHB1ENR_BKPSRAMEN = Bit(18), AHB1ENR_CCMDATARAMEN = Bit(20);
constexpr uint32_t AHB2ENR_DCMIEN = Bit(0), AHB2ENR_OTGFSEN = Bit(7), AHB3ENR_FSMCEN = Bit(0);
constexpr uint32_t APB1ENR_TIM2EN = Bit(0), APB1ENR_DACEN = Bit(29);
constexpr uint32_t AHB1LPENR_FLITFLPEN = Bit(15), AHB2LPENR_CRYPLPEN = Bit(4), AHB2LPENR_HASHLPEN = Bit(5);
constexpr uint32_t AHB3LPENR_FSMCLPEN = Bit(0), APB1LPENR_CAN2LPEN = Bit(26), APB2LPENR_TIM11LPEN = Bit(18);

// Every peripheral of each bus, as the clock bring-up passes them through reset.
constexpr uint32_t kAhb1Resets = 0x226011FF, kAhb2Resets = 0xF1, kAhb3Resets = 0x1;
constexpr uint32_t kApb1Resets = 0x36FEC9FF, kApb2Resets = 0x75933;
// Every peripheral clock of each bus, the backup SRAM and core-coupled RAM excepted.
constexpr uint32_t kAhb1Clocks = 0x7E6011FF, kAhb2Clocks = 0xF1, kAhb3Clocks = 0x1;
constexpr uint32_t kApb1Clocks = 0x36FEC9FF, kApb2Clocks = 0x75F33;
}  // namespace rcc

namespace flash {
constexpr uint32_t kBase = 0x40023C00;
constexpr uint32_t ACR = kBase + 0x00, KEYR = kBase + 0x04, OPTKEYR = kBase + 0x08, SR = kBase + 0x0C;
constexpr uint32_t CR = kBase + 0x10, OPTCR = kBase + 0x14;
namespace acr {
constexpr Field LATENCY{0, 3};
constexpr uint32_t PRFTEN = Bit(8), ICEN = Bit(9), DCEN = Bit(10);
}  // namespace acr
// The two words written to KEYR, in this order, unlock CR.
constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
namespace sr {
constexpr uint32_t EOP = Bit(0), OPERR = Bit(1), WRPERR = Bit(4), PGAERR = Bit(5), PGPERR = Bit(6);
constexpr uint32_t PGSERR = Bit(7), BSY = Bit(16);
constexpr uint32_t kWriteOneToClear = EOP | OPERR | WRPERR | PGAERR | PGPERR | PGSERR;
}  // namespace sr
namespace cr {
constexpr uint32_t LOCK = Bit(31);
}  // namespace cr
}  // namespace flash

namespace gpio {
constexpr uint32_t kPortA = 0x40020000, kStride = 0x400, kPorts = 9;  // A to I
constexpr uint32_t Port(uint32_t index) { return kPortA + index * kStride; }
constexpr uint32_t kPortF = Port(5);
// Offsets within a port.
constexpr uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14, BSRR = 0x18;
constexpr uint32_t LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24;
// A pin's field: one bit in OTYPER, IDR and ODR (Bit(pin)), two in MODER, OSPEEDR and PUPDR, four in
// AFRL (pins 0 to 7) or AFRH (pins 8 to 15).
constexpr Field Mode(uint32_t pin) { return Field{2 * pin, 2}; }
constexpr Field OSpeed(uint32_t pin) { return Field{2 * pin, 2}; }
constexpr Field Pupd(uint32_t pin) { return Field{2 * pin, 2}; }
constexpr Field Af(uint32_t pin) { return Field{4 * (pin % 8), 4}; }
constexpr uint32_t kModeInput = 0, kModeOutput = 1, kModeAlternate = 2, kModeAnalog = 3;
constexpr uint32_t kSpeedLow = 0, kSpeedMedium = 1, kSpeedFast = 2, kSpeedHigh = 3;
constexpr uint32_t kNoPull = 0, kPullUp = 1, kPullDown = 2;
}  // namespace gpio

namespace usart6 {
constexpr uint32_t kBase = 0x40011400;  // on APB2
constexpr uint32_t kIrq = 71;
constexpr uint32_t SR = kBase + 0x00, DR = kBase + 0x04, BRR = kBase + 0x08, CR1 = kBase + 0x0C;
constexpr uint32_t CR2 = kBase + 0x10, CR3 = kBase + 0x14, GTPR = kBase + 0x18;
namespace sr {
constexpr uint32_t PE = Bit(0), FE = Bit(1), NF = Bit(2), ORE = Bit(3), IDLE = Bit(4), RXNE = Bit(5), TC = Bit(6),
                   TXE = Bit(7);
constexpr uint32_t kReset = 0x00C0;  // TXE and TC
}  // namespace sr
namespace brr {
constexpr Field FRACTION{0, 4}, MANTISSA{4, 12};
}
namespace cr1 {
constexpr uint32_t SBK = Bit(0), RWU = Bit(1), RE = Bit(2), TE = Bit(3), IDLEIE = Bit(4), RXNEIE = Bit(5),
                   TCIE = Bit(6), TXEIE = Bit(7), PEIE = Bit(8), PS = Bit(9), PCE = Bit(10), WAKE = Bit(11),
                   M = Bit(12), UE = Bit(13), OVER8 = Bit(15);
}  // namespace cr1
}  // namespace usart6

namespace tim2 {
constexpr uint32_t kBase = 0x40000000;  // on APB1; interrupt 28
constexpr uint32_t kIrq = 28;
constexpr uint32_t CR1 = kBase + 0x00, DIER = kBase + 0x0C, SR = kBase + 0x10, EGR = kBase + 0x14;
constexpr uint32_t CNT = kBase + 0x24, PSC = kBase + 0x28, ARR = kBase + 0x2C;
namespace cr1 {
constexpr uint32_t CEN = Bit(0), UDIS = Bit(1), URS = Bit(2), OPM = Bit(3), ARPE = Bit(7);
}
constexpr uint32_t UIF = Bit(0), UIE = Bit(0), UG = Bit(0);  // in SR, DIER and EGR
}  // namespace tim2

namespace usart2 {
constexpr uint32_t kBase = 0x40004400;  // on APB1; the same registers as USART6
constexpr uint32_t BRR = kBase + 0x08;
}  // namespace usart2

// The core's system control space, and the instrumentation trace macrocell below it.
namespace scs {
constexpr uint32_t kBase = 0xE000E000;
constexpr uint32_t ICTR = kBase + 0x004, ACTLR = kBase + 0x008;
}
namespace itm {
constexpr uint32_t kBase = 0xE0000000;
}
namespace coredebug {
constexpr uint32_t DHCSR = 0xE000EDF0, DCRSR = 0xE000EDF4, DCRDR = 0xE000EDF8, DEMCR = 0xE000EDFC;
}

namespace systick {
constexpr uint32_t CSR = 0xE000E010, RVR = 0xE000E014, CVR = 0xE000E018, CALIB = 0xE000E01C;
namespace csr {
constexpr uint32_t ENABLE = Bit(0), TICKINT = Bit(1), CLKSOURCE = Bit(2), COUNTFLAG = Bit(16);
}
namespace rvr {
constexpr Field RELOAD{0, 24};
}
namespace cvr {
constexpr Field CURRENT{0, 24};
}
}  // namespace systick

namespace nvic {
constexpr uint32_t ISER0 = 0xE000E100, ICER0 = 0xE000E180, ISPR0 = 0xE000E200, ICPR0 = 0xE000E280;
constexpr uint32_t IABR0 = 0xE000E300, IPR0 = 0xE000E400, STIR = 0xE000EF00;
// The set-enable, clear-enable, pending and active bits of interrupt n: bit n % 32 of word n / 32.
constexpr uint32_t WordOf(uint32_t first, uint32_t irq) { return first + 4 * (irq / 32); }
constexpr uint32_t BitOf(uint32_t irq) { return Bit(irq % 32); }
// The priority byte of interrupt n.
constexpr uint32_t IPR(uint32_t irq) { return IPR0 + irq; }
}  // namespace nvic

namespace scb {
constexpr uint32_t CPUID = 0xE000ED00, ICSR = 0xE000ED04, VTOR = 0xE000ED08, AIRCR = 0xE000ED0C;
constexpr uint32_t SCR = 0xE000ED10, CCR = 0xE000ED14, SHPR1 = 0xE000ED18, SHPR2 = 0xE000ED1C, SHPR3 = 0xE000ED20;
constexpr uint32_t SHCSR = 0xE000ED24, CFSR = 0xE000ED28, HFSR = 0xE000ED2C, DFSR = 0xE000ED30, MMFAR = 0xE000ED34;
constexpr uint32_t BFAR = 0xE000ED38, AFSR = 0xE000ED3C, CPACR = 0xE000ED88;
// The priority byte of system handler exception 4 to 15.
constexpr uint32_t PriorityByte(uint32_t exception) { return SHPR1 + exception - 4; }
constexpr uint32_t SYSTICK_PRIORITY = PriorityByte(15);
namespace aircr {
constexpr Field PRIGROUP{8, 3}, VECTKEY{16, 16};
}
namespace cpacr {
constexpr uint32_t CP10_CP11_FULL = 0x00F00000;
}
namespace ccr {
constexpr uint32_t UNALIGN_TRP = 1u << 3, DIV_0_TRP = 1u << 4;
}
namespace shcsr {
constexpr uint32_t USGFAULTENA = 1u << 18;
}
namespace cfsr {
constexpr uint32_t INVSTATE = 1u << 17, UNALIGNED = 1u << 24, DIVBYZERO = 1u << 25;
}
}  // namespace scb

namespace dwt {
constexpr uint32_t kBase = 0xE0001000;
constexpr uint32_t CTRL = kBase + 0x00, CYCCNT = kBase + 0x04, CPICNT = kBase + 0x08, EXCCNT = kBase + 0x0C;
constexpr uint32_t SLEEPCNT = kBase + 0x10, LSUCNT = kBase + 0x14, FOLDCNT = kBase + 0x18;
constexpr uint32_t LAR = kBase + 0xFB0, LSR = kBase + 0xFB4;
// Comparator n's COMP, MASK and FUNCTION registers, 16 bytes apart.
constexpr uint32_t COMP0 = kBase + 0x20, MASK0 = kBase + 0x24, FUNCTION0 = kBase + 0x28, kComparatorStride = 0x10;
}  // namespace dwt

namespace mpu {
constexpr uint32_t TYPE = 0xE000ED90;
}

namespace fpu {
constexpr uint32_t FPCCR = 0xE000EF34, FPCAR = 0xE000EF38, FPDSCR = 0xE000EF3C, MVFR0 = 0xE000EF40, MVFR1 = 0xE000EF44;
}

// Registers and fields the board's models need besides the ones above.
namespace rcc::csr {
constexpr uint32_t LSION = Bit(0), LSIRDY = Bit(1), RMVF = Bit(24);
}
namespace usart6 {
namespace sr {
constexpr uint32_t LBD = Bit(8), CTS = Bit(9);
}
namespace cr2 {
constexpr Field STOP{12, 2};
}
}  // namespace usart6
namespace tim2 {
constexpr uint32_t CR2 = kBase + 0x04, SMCR = kBase + 0x08, CCMR1 = kBase + 0x18, CCMR2 = kBase + 0x1C;
constexpr uint32_t CCER = kBase + 0x20, CCR1 = kBase + 0x34, CCR2 = kBase + 0x38, CCR3 = kBase + 0x3C;
constexpr uint32_t CCR4 = kBase + 0x40, DCR = kBase + 0x48, DMAR = kBase + 0x4C, OR = kBase + 0x50;
namespace cr1 {
constexpr uint32_t DIR = Bit(4);
constexpr Field CMS{5, 2};
}  // namespace cr1
}  // namespace tim2

// Debug and system regions, as a probe reads them.
namespace fpb {
constexpr uint32_t kBase = 0xE0002000;
constexpr uint32_t CTRL = 0x000, REMAP = 0x004, COMP0 = 0x008;
constexpr uint32_t kCodeComparators = 6, kLiteralComparators = 2;
// NUM_CODE1 (bits 7:4) and NUM_LIT (bits 11:8).
constexpr uint32_t CTRL_RESET = (kCodeComparators << 4) | (kLiteralComparators << 8);
}  // namespace fpb
namespace romtable {
constexpr uint32_t kBase = 0xE00FF000;
// SCS, DWT, FPB, ITM, TPIU, ETM; then 0.
constexpr uint32_t kEntries[] = {0xFFF0F003, 0xFFF02003, 0xFFF03003, 0xFFF01003, 0xFFF41003, 0xFFF42003};
}  // namespace romtable
namespace dbgmcu {
constexpr uint32_t kBase = 0xE0042000;
constexpr uint32_t IDCODE = 0x0, CR = 0x4, APB1_FZ = 0x8, APB2_FZ = 0xC;
constexpr uint32_t IDCODE_VALUE = 0x10076413;  // REV_ID 0x1007 (revision 2), DEV_ID 0x413
}  // namespace dbgmcu
namespace sysmem {
constexpr uint32_t kBase = 0x1FFF0000;
constexpr uint32_t kSize = 0x7C00;  // the boot loader, the OTP area and the identification words
constexpr uint32_t UID = 0x1FFF7A10, F_SIZE = 0x1FFF7A22;
constexpr uint16_t FLASH_KB = 1024;
// This board's unique ID (every chip has its own).
constexpr uint32_t kUniqueId[] = {0x00430027, 0x3236510B, 0x30373538};
}  // namespace sysmem

}  // namespace stm32f4
