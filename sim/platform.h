#pragma once
// The board description: which model sits at which address range and which clock feeds it, one row
// per block (platform.cpp). Adding a peripheral is one model class in a file of its own and one row.
// The platform builds the models from the table and wires what one model tells another (the clock
// tree to the flash interface, the reset lines to the ports, the trace enable to the DWT).

#include <memory>
#include <vector>

#include "backup_sram.h"
#include "dwt.h"
#include "flash_interface.h"
#include "gpio.h"
#include "peripheral.h"
#include "rcc.h"
#include "services.h"
#include "system_control.h"
#include "types.h"
#include "usart.h"

namespace vboard {

class Platform;

struct ModelRow {
  char const* name;   // as the model names its registers ("RCC.CR"); the SCS names them in full
  uint32_t base;
  uint32_t size;
  char const* clock;  // what feeds it: HCLK, behind a gate of RCC.AHB1ENR where the chip has one
  std::unique_ptr<Peripheral> (*make)(Services& services, Platform& platform);
};

class Platform {
 public:
  static std::vector<ModelRow> const& table();

  // Builds every model of the table; `faults` are the oscillators that never become ready.
  Platform(Services& services, std::vector<OscillatorFault> faults);
  Platform(Platform const&) = delete;
  Platform& operator=(Platform const&) = delete;

  std::vector<Peripheral*> const& models() const { return models_; }
  std::vector<OscillatorFault> const& faults() const { return faults_; }
  // Holds the bit on every model that has the register; false if none has it.
  bool stick(StuckBit const& stuck);

  Rcc& rcc() const { return *rcc_; }
  FlashInterface& flash() const { return *flash_; }
  SystemControl& scs() const { return *scs_; }
  Dwt& dwt() const { return *dwt_; }
  GpioPort& gpio(unsigned port) const { return *gpio_[port]; }
  Usart& usart6() const { return *usart6_; }
  static constexpr unsigned kPorts = 9;

 private:
  template <class Model>
  Model* find() const;

  std::vector<OscillatorFault> faults_;
  std::vector<std::unique_ptr<Peripheral>> owned_;
  std::vector<Peripheral*> models_;
  Rcc* rcc_ = nullptr;
  FlashInterface* flash_ = nullptr;
  SystemControl* scs_ = nullptr;
  Dwt* dwt_ = nullptr;
  Usart* usart6_ = nullptr;
  std::vector<GpioPort*> gpio_;
};

}  // namespace vboard
