#pragma once
// Semihosting (BKPT 0xAB): the operations test and benchmark images use. Output goes to the
// console text and, as it is written, to an optional sink.

#include <functional>
#include <optional>
#include <string>

#include "core.h"
#include "guest_memory.h"
#include "saved_state.h"
#include "services.h"

namespace vboard {

class Semihosting {
 public:
  // `hclk` tells SYS_TICKFREQ the core's clock.
  Semihosting(Core& core, GuestMemory& memory, Services& services, std::function<uint32_t()> hclk);

  void powerOn();
  // Serves the call at the PC and steps over it; false if the instruction there is no semihosting call.
  bool serve();

  std::string const& output() const { return text_; }  // the first kConsoleLimit bytes
  std::optional<int> exitStatus() const { return exitStatus_; }
  void setSink(std::function<void(std::string const&)> sink) { sink_ = std::move(sink); }
  SavedState save() const { return saveFields(text_, exitStatus_); }
  void restore(SavedState const& saved) { restoreFields(saved, text_, exitStatus_); }

 private:
  void write(std::string const& text);

  Core& core_;
  GuestMemory& memory_;
  Services& services_;
  std::function<uint32_t()> hclk_;
  std::string text_;
  std::function<void(std::string const&)> sink_;
  std::optional<int> exitStatus_;
};

}  // namespace vboard
