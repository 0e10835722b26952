/*
 * Runs a Cortex-M4 image on a bare Unicorn engine and collects the text it writes by semihosting.
 * The constructor maps the memories and loads the ELF segments; Run then starts from the vector
 * table. Each semihosting breakpoint lands in OnInterrupt, which records output or the exit in the
 * object and stops the engine, and Run's loop restarts it until the exit flag is set.
 */
#include "bare_unicorn.h"

#include <stdexcept>

#include "elf_image.h"

namespace bare {

namespace {

constexpr uint32_t kFlash = 0x08000000, kFlashSize = 1u << 20;
constexpr uint32_t kSram = 0x20000000, kSramSize = 128u << 10;
constexpr uint32_t kCcm = 0x10000000, kCcmSize = 64u << 10;
constexpr uint32_t kFlashInterface = 0x40023C00, kFlashInterfaceSize = 0x400;
constexpr uint32_t kScs = 0xE000E000, kScsSize = 0x1000;

// The read's error code is dropped, so callers must pass an address that is mapped.
uint32_t ReadWord(uc_engine* uc, uint32_t address) {
  uint32_t word = 0;
  uc_mem_read(uc, address, &word, 4);
  return word;
}

}  // namespace

void Check(uc_err error, char const* what) {
  if (error != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(error));
}

BareUnicorn::BareUnicorn(std::string const& path) : _path(path) {
  vboard::ElfImage const image = vboard::readElf(path);
  Check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &_uc), "uc_open");
  try {
    Check(uc_ctl_set_cpu_model(_uc, UC_CPU_ARM_CORTEX_M4), "cpu model");
    Check(uc_mem_map(_uc, kFlash, kFlashSize, UC_PROT_ALL), "map flash");
    // A separate block of memory, not a view of the flash, which is why segments are written to
    // both places below.
    Check(uc_mem_map(_uc, 0, kFlashSize, UC_PROT_ALL), "map the flash alias");
    Check(uc_mem_map(_uc, kSram, kSramSize, UC_PROT_ALL), "map SRAM");
    Check(uc_mem_map(_uc, kCcm, kCcmSize, UC_PROT_READ | UC_PROT_WRITE), "map CCM");
    Check(uc_mem_map(_uc, kFlashInterface, kFlashInterfaceSize, UC_PROT_READ | UC_PROT_WRITE), "map FLASH");
    Check(uc_mem_map(_uc, kScs, kScsSize, UC_PROT_READ | UC_PROT_WRITE), "map SCS");
    for (vboard::Segment const& segment : image.segments) {
      Check(uc_mem_write(_uc, segment.address, segment.bytes.data(), segment.bytes.size()), "load");
      // A segment at 0x08004000 is also written to 0x4000; segments outside the flash are loaded
      // once.
      if (segment.address >= kFlash && segment.address - kFlash < kFlashSize) {
        Check(uc_mem_write(_uc, segment.address - kFlash, segment.bytes.data(), segment.bytes.size()),
              "load the alias");
      }
    }
    uc_hook interrupt = 0;
    // A begin address above the end address (1, 0) makes the hook apply everywhere. It keeps this
    // as a raw pointer, so the object must stay where it is.
    Check(uc_hook_add(_uc, &interrupt, UC_HOOK_INTR, reinterpret_cast<void*>(&BareUnicorn::OnInterrupt), this, 1, 0),
          "interrupt hook");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the engine has to be closed here.
    uc_close(_uc);
    throw;
  }
}

BareUnicorn::~BareUnicorn() { uc_close(_uc); }

void BareUnicorn::OnInterrupt(uc_engine* uc, uint32_t, void* user) {
  auto& self = *static_cast<BareUnicorn*>(user);
  uint32_t pc = 0, r0 = 0, r1 = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  uc_reg_read(uc, UC_ARM_REG_R0, &r0);
  uc_reg_read(uc, UC_ARM_REG_R1, &r1);
  uint16_t instruction = 0;
  uc_mem_read(uc, pc, &instruction, 2);
  if (instruction == 0xBEAB && r0 == 0x04) {  // SYS_WRITE0
    // The string ends at its zero byte or at the first unreadable address.
    for (uint32_t a = r1;; ++a) {
      char c = 0;
      if (uc_mem_read(uc, a, &c, 1) != UC_ERR_OK || c == 0) break;
      self._output += c;
    }
    // Resume behind the BKPT, in Thumb state, from the run loop.
    pc = (pc + 2) | 1u;
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
  } else if (instruction == 0xBEAB && r0 == 0x20) {  // SYS_EXIT_EXTENDED {reason, status}
    self._exited = true;
    // R1 points to two words. The status is taken only with the expected reason; any other reason
    // becomes 1, which makes Run throw.
    self._status = ReadWord(uc, r1) == 0x20026 ? static_cast<int>(ReadWord(uc, r1 + 4)) : 1;
  }
  uc_emu_stop(uc);
}

std::string BareUnicorn::Run() {
  // The first two words of the flash are the initial stack pointer and the reset address.
  uint32_t sp = ReadWord(_uc, kFlash), pc = ReadWord(_uc, kFlash + 4);
  Check(uc_reg_write(_uc, UC_ARM_REG_SP, &sp), "set SP");
  while (!_exited) {
    // PC reads back without its Thumb bit, so it is set again at each restart. Both zeros mean no
    // time or instruction limit.
    uc_err const error = uc_emu_start(_uc, pc | 1u, 0xFFFFFFFF, 0, 0);
    uc_reg_read(_uc, UC_ARM_REG_PC, &pc);
    if (error != UC_ERR_OK) {
      throw std::runtime_error(_path + ": emulation stopped at " + std::to_string(pc) + ": " + uc_strerror(error));
    }
  }
  if (_status != 0) {
    throw std::runtime_error(_path + " exited with status " + std::to_string(_status) + " after: " + _output);
  }
  return _output;
}

}  // namespace bare
