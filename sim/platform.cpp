/*
 * Builds the board's peripherals from one table and wires them together. The constructor makes
 * each row's model in table order, attaches it to its clock gate and interrupt path, and connects
 * the signals of the clock, flash and core models only once all of them exist. After that, clock
 * changes, block resets, time steps and stuck bits are passed on to the models concerned through
 * the lists built here.
 */
#include "platform.h"

#include <algorithm>
#include <stdexcept>

#include "backup_sram.h"
#include "debug_regions.h"
#include "gpio.h"
#include "stm32f4_map.h"
#include "tim2.h"
#include "usart.h"

namespace vboard {

namespace {

using namespace stm32f4;  // the rows spell the chip's map

// A GPIO port's line: bit `port` of AHB1RSTR and AHB1ENR (GPIOARST and GPIOAEN are bit 0).
constexpr RccLine ahb1(unsigned port) { return {Rcc::AHB1RSTR, Rcc::AHB1ENR, Bit(port)}; }

}  // namespace

template <class Model, auto... Arguments>
std::unique_ptr<Peripheral> Platform::make(Services& services, Platform& platform) {
  // The arguments are template parameters, so each instance is a plain function whose address a
  // row can hold.
  auto model = std::make_unique<Model>(services, Arguments...);
  // Called while the concrete type is still known, since overload resolution picks the pointer to
  // set; the returned pointer to the base no longer tells it.
  platform.keep(*model);
  return model;
}

// Takes the models that the platform needs no typed pointer to.
void Platform::keep(Peripheral&) {}
void Platform::keep(Rcc& rcc) { rcc_ = &rcc; }
void Platform::keep(FlashInterface& flash) { flash_ = &flash; }
void Platform::keep(SystemControl& scs) { scs_ = &scs; }
void Platform::keep(Dwt& dwt) { dwt_ = &dwt; }
void Platform::keep(Usart& usart) { usart_ = &usart; }
// The checked at() throws if a port's index lies outside the array.
void Platform::keep(GpioPort& port) { ports_.at(port.index()) = &port; }

std::vector<ModelRow> const& Platform::table() {
  // The clock controller comes first: the rows after it are gated by it.
  static std::vector<ModelRow> const kTable = {
      {"RCC",
       rcc::kBase,
       0x400,
       Bus::Ahb1,
       std::nullopt,
       {},
       [](Services& s, Platform& p) -> std::unique_ptr<Peripheral> {
         // Written out because the faults are known only at run time, and make() passes
         // compile-time arguments only.
         auto rcc = std::make_unique<Rcc>(s, p.faults());
         p.keep(*rcc);
         return rcc;
       }},
      {"FLASH", flash::kBase, 0x400, Bus::Ahb1, std::nullopt, {}, &make<FlashInterface>},
      {"BKPSRAM",
       memory::BKPSRAM,
       memory::BKPSRAM_SIZE,
       Bus::Ahb1,
       RccLine{RccLine::kNoReset, Rcc::AHB1ENR, rcc::AHB1ENR_BKPSRAMEN},
       {},
       &make<BackupSram>},
      {"SCS", scs::kBase, 0x1000, Bus::CorePrivate, std::nullopt, {}, &make<SystemControl>},
      {"DWT", dwt::kBase, 0x1000, Bus::CorePrivate, std::nullopt, {}, &make<Dwt>},
      {"FPB", fpb::kBase, 0x1000, Bus::CorePrivate, std::nullopt, {}, &make<DebugRegion, DebugRegionKind::Fpb>},
      {"ROMTABLE",
       romtable::kBase,
       0x1000,
       Bus::CorePrivate,
       std::nullopt,
       {},
       &make<DebugRegion, DebugRegionKind::RomTable>},
      {"DBGMCU", dbgmcu::kBase, 0x400, Bus::CorePrivate, std::nullopt, {}, &make<DebugRegion, DebugRegionKind::Dbgmcu>},
      {"SYSMEM",
       sysmem::kBase,
       sysmem::kSize,
       Bus::Ahb1,
       std::nullopt,
       {},
       &make<DebugRegion, DebugRegionKind::SystemMemory>},
      {"GPIOA", gpio::Port(0), gpio::kStride, Bus::Ahb1, ahb1(0), {}, &make<GpioPort, 0u>},
      {"GPIOB", gpio::Port(1), gpio::kStride, Bus::Ahb1, ahb1(1), {}, &make<GpioPort, 1u>},
      {"GPIOC", gpio::Port(2), gpio::kStride, Bus::Ahb1, ahb1(2), {}, &make<GpioPort, 2u>},
      {"GPIOD", gpio::Port(3), gpio::kStride, Bus::Ahb1, ahb1(3), {}, &make<GpioPort, 3u>},
      {"GPIOE", gpio::Port(4), gpio::kStride, Bus::Ahb1, ahb1(4), {}, &make<GpioPort, 4u>},
      {"GPIOF", gpio::Port(5), gpio::kStride, Bus::Ahb1, ahb1(5), {}, &make<GpioPort, 5u>},
      {"GPIOG", gpio::Port(6), gpio::kStride, Bus::Ahb1, ahb1(6), {}, &make<GpioPort, 6u>},
      {"GPIOH", gpio::Port(7), gpio::kStride, Bus::Ahb1, ahb1(7), {}, &make<GpioPort, 7u>},
      {"GPIOI", gpio::Port(8), gpio::kStride, Bus::Ahb1, ahb1(8), {}, &make<GpioPort, 8u>},
      {"USART6",
       usart6::kBase,
       0x400,
       Bus::Apb2,
       RccLine{Rcc::APB2RSTR, Rcc::APB2ENR, rcc::APB2_USART6},
       {usart6::kIrq},
       &make<Usart>},
      {"TIM2",
       tim2::kBase,
       0x400,
       Bus::Apb1,
       RccLine{Rcc::APB1RSTR, Rcc::APB1ENR, rcc::APB1ENR_TIM2EN},
       {tim2::kIrq},
       &make<Tim2>},
  };
  return kTable;
}

Platform::Platform(Services& services, std::vector<OscillatorFault> faults)
    : services_(services), faults_(std::move(faults)) {
  for (ModelRow const& row : table()) {
    owned_.push_back(row.make(services, *this));
    Peripheral& made = *owned_.back();
    // The address and size are stated both in the row and in the model; a mismatch stops
    // construction here.
    if (made.base() != row.base || made.size() != row.size) {
      throw std::logic_error(std::string("platform table: ") + row.name + " does not match its model");
    }
    // Making the first row must already have set rcc_ through keep(), since the rows after it take
    // it as their gate.
    if (!rcc_) {
      throw std::logic_error("platform table: the clock controller must come first");
    }
    // The clock controller gets no controller of its own, so it is never gated.
    made.attach(row, &made == rcc_ ? nullptr : rcc_, [this](unsigned irq) {
      // Cortex-M exception numbers 0 to 15 belong to the core, so interrupt 28 is pended as
      // exception 44.
      scs_->pend(16 + irq);
      coreStateChanged();
    });
    models_.push_back(&made);
    // Asked once, here: a model whose answer changed later would not join the timed list.
    if (made.keepsTime()) {
      timed_.push_back(&made);
    }
  }
  // The rest of the class uses these pointers without a null check, and this test is what allows
  // it.
  if (!flash_ || !scs_ || !dwt_ || !usart_ || std::count(ports_.begin(), ports_.end(), nullptr) != 0) {
    throw std::logic_error("platform table: a model the board needs has no row");
  }
  updateBusWaits();
  for (Peripheral* p : models_) {
    p->clockTreeChanged();  // the reset clock tree
  }

  rcc_->treeChanged.connect([this] {
    ClockTree const tree = rcc_->tree();
    // At least 1 Hz, so a stopped tree never hands the clock a frequency of zero.
    services_.clock.setFrequency(std::max<uint32_t>(tree.hclk, 1));
    flash_->checkLatency(tree.hclk);
    // The waits are brought up to date before the models hear of the change, and the platform's
    // own hook runs last, when they have all taken the new tree.
    updateBusWaits();
    for (Peripheral* p : models_) {
      p->clockTreeChanged();
    }
    clockTreeChanged();
  });
  rcc_->resetAsserted.connect([this](uint32_t reg, uint32_t bits) {
    for (Peripheral* p : models_) {
      // One register write can reset several blocks: bits 0x3 in AHB1RSTR reset both GPIOA and
      // GPIOB.
      if (auto const line = p->rccLine(); line && line->resetRegister == reg && (bits & line->bit)) {
        p->resetLine();
      }
    }
  });
  flash_->acrWritten.connect([this](uint32_t acr) { flashAcrWritten(acr); });
  scs_->changed.connect([this] { coreStateChanged(); });
  scs_->systemResetRequested.connect([this] { systemResetRequested(); });
  scs_->traceEnableChanged.connect([this](bool on) { dwt_->traceEnable(on); });
}

void Platform::updateBusWaits() {
  ClockTree const tree = rcc_->tree();
  // One cycle plus the ratio of the clocks: HCLK at four times PCLK gives 5. A stopped bus counts
  // as ratio 1, which avoids a division by zero and gives 2.
  auto const apb = [&](uint32_t pclk) { return 1 + (pclk ? std::max<uint32_t>(tree.hclk / pclk, 1) : 1); };
  busWait_[static_cast<unsigned>(Bus::Ahb1)] = 1;
  busWait_[static_cast<unsigned>(Bus::Ahb2)] = 1;
  busWait_[static_cast<unsigned>(Bus::Apb1)] = apb(tree.pclk1);
  busWait_[static_cast<unsigned>(Bus::Apb2)] = apb(tree.pclk2);
  busWait_[static_cast<unsigned>(Bus::CorePrivate)] = 0;
}

uint64_t Platform::nextEvent() const {
  // Stays UINT64_MAX when no timed model has an event due.
  uint64_t next = UINT64_MAX;
  for (Peripheral const* p : timed_) {
    next = std::min(next, p->nextEvent());
  }
  return next;
}

void Platform::advanceTo(uint64_t cycle) {
  for (Peripheral* p : timed_) {
    p->advanceTo(cycle);
  }
}

CoreControls Platform::coreControls() const {
  return {scs_->fpAccess(), scs_->divideByZeroTrap(), scs_->unalignedTrap()};
}

bool Platform::pinHigh(uint8_t pin) const {
  // Pins are numbered 16 to a port: pin 35 is bit 3 of port 2. A number past the last port reads
  // as low, and the test before the && keeps the index in range.
  return pin / 16 < kPorts && ports_[pin / 16]->high(pin % 16);
}

void Platform::feedSerial(std::string const& bytes) { usart_->feed(bytes); }

bool Platform::stick(StuckBit const& stuck) {
  bool found = false;
  for (Peripheral* p : models_) {
    // The call stands before the || so that it runs for every model even after a match. The joined
    // name also fits a block without a name, whose registers carry the full "SYSTICK.CSR".
    found = p->stick(stuck.peripheral + "." + stuck.reg, stuck.bit, stuck.level) || found;
  }
  return found;
}

}  // namespace vboard
