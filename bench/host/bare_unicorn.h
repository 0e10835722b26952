#pragma once
// A self-contained benchmark image on Unicorn's Cortex-M4 alone, without the virtual board: flash
// (and its alias at 0), SRAM, core-coupled RAM, the system control space (CPACR) and the flash
// interface's registers as plain memory, and semihosting SYS_WRITE0 and SYS_EXIT_EXTENDED. The
// caller maps the DWT (`kDwt`) and adds its own hooks before `Run`.

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

namespace bare {

// Throws with `what` and Unicorn's message unless `error` is UC_ERR_OK.
void Check(uc_err error, char const* what);

class BareUnicorn {
 public:
  static constexpr uint32_t kDwt = 0xE0001000, kDwtSize = 0x1000;

  // Maps the memories and loads the image's segments at their load addresses, as a probe programs
  // the flash (start-up copies .data).
  explicit BareUnicorn(std::string const& path);
  ~BareUnicorn();
  BareUnicorn(BareUnicorn const&) = delete;
  BareUnicorn& operator=(BareUnicorn const&) = delete;
  uc_engine* engine() const { return _uc; }

  // Runs from the reset vector to the image's semihosting exit and returns what it wrote; throws on
  // an emulator error or an exit status other than 0.
  std::string Run();

 private:
  static void OnInterrupt(uc_engine* uc, uint32_t number, void* user);

  std::string _path;
  uc_engine* _uc = nullptr;
  bool _exited = false;
  int _status = -1;
  std::string _output;
};

}  // namespace bare
