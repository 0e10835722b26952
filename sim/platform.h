#pragma once
// The board description: one row per block (platform.cpp) with its address range, bus, RCC bits,
// interrupt lines and model. Adding a peripheral is one model class in a file of its own and one
// row. The platform builds the models from the table and wires what one model tells another (the
// clock tree to the time base, the flash interface and the models, the reset lines to their
// blocks, the trace enable to the DWT); the run loop sees the board only through it.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "dwt.h"
#include "flash_interface.h"
#include "peripheral.h"
#include "rcc.h"
#include "row.h"
#include "services.h"
#include "signals.h"
#include "system_control.h"
#include "types.h"

namespace vboard {

class GpioPort;
class Usart;

// What the system control block says of the core's own behaviour.
struct CoreControls {
  bool fpAccess = false;          // CPACR grants CP10 and CP11
  bool divideByZeroTrap = false;  // CCR.DIV_0_TRP
  bool unalignedTrap = false;     // CCR.UNALIGN_TRP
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

  // Extra cycles of a program access to a block on `bus` at the current clock tree: none on the
  // core's private bus, one on AHB, and on APB the bridge's cycle and one cycle of the bus clock.
  uint32_t const& busWait(Bus bus) const { return busWait_[static_cast<unsigned>(bus)]; }
  // The models were restored from a snapshot: the bus waits follow their clock tree again.
  void modelsRestored() { updateBusWaits(); }

  // The time seam: the earliest next event of the models that keep time, and every such model
  // advanced to `cycle`.
  uint64_t nextEvent() const;
  void advanceTo(uint64_t cycle);

  ClockTree clockTree() const { return rcc_->tree(); }
  bool ccmClocked() const { return rcc_->ccmClocked(); }
  CoreControls coreControls() const;
  // The exception state (NVIC and SCB) the core takes and returns exceptions by.
  SystemControl& exceptionState() const { return *scs_; }
  void storeIntoFlash() { flash_->storeIntoFlash(); }
  bool pinHigh(uint8_t pin) const;
  void feedSerial(std::string const& bytes);

  // After the clock tree changed (the time base and the models follow it first).
  Signal<> clockTreeChanged;
  // The flash interface's ACR after a program write.
  Signal<uint32_t> flashAcrWritten;
  // What the core must do next may have changed: an exception pended or enabled, a priority, the
  // FPU access, a trap enable (coreControls).
  Signal<> coreStateChanged;
  // SCB.AIRCR.SYSRESETREQ.
  Signal<> systemResetRequested;

  static constexpr unsigned kPorts = 9;

 private:
  // A row's maker: builds the model and keeps it.
  template <class Model, auto... Arguments>
  static std::unique_ptr<Peripheral> make(Services& services, Platform& platform);
  // Keeps the models the platform wires or asks by their own type; every other model is only owned.
  void keep(Peripheral&);
  void keep(Rcc& rcc);
  void keep(FlashInterface& flash);
  void keep(SystemControl& scs);
  void keep(Dwt& dwt);
  void keep(Usart& usart);
  void keep(GpioPort& port);
  void updateBusWaits();

  Services& services_;
  std::vector<OscillatorFault> faults_;
  std::vector<std::unique_ptr<Peripheral>> owned_;
  std::vector<Peripheral*> models_;
  std::vector<Peripheral*> timed_;
  std::array<uint32_t, kBuses> busWait_{};
  Rcc* rcc_ = nullptr;
  FlashInterface* flash_ = nullptr;
  SystemControl* scs_ = nullptr;
  Dwt* dwt_ = nullptr;
  Usart* usart_ = nullptr;
  std::array<GpioPort*, kPorts> ports_{};
};

}  // namespace vboard
