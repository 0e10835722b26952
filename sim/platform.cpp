#include "platform.h"

#include <algorithm>
#include <stdexcept>

#include "backup_sram.h"
#include "gpio.h"
#include "stm32f4_map.h"
#include "tim2.h"
#include "usart.h"

namespace vboard {

namespace {

template <unsigned Port>
std::unique_ptr<Peripheral> makePort(Services& services, Platform&) {
  return std::make_unique<GpioPort>(services, Port);
}

template <class Model>
std::unique_ptr<Peripheral> make(Services& services, Platform&) {
  return std::make_unique<Model>(services);
}

using namespace stm32f4;  // the rows spell the chip's map

constexpr RccLine ahb1(unsigned port) { return {Rcc::AHB1RSTR, Rcc::AHB1ENR, Bit(port)}; }  // GPIOAEN + port

}  // namespace

std::vector<ModelRow> const& Platform::table() {
  // The clock controller comes first: the rows after it are gated by it.
  static std::vector<ModelRow> const kTable = {
      {"RCC", rcc::kBase, 0x400, Bus::Ahb1, std::nullopt, {},
       [](Services& s, Platform& p) -> std::unique_ptr<Peripheral> { return std::make_unique<Rcc>(s, p.faults()); }},
      {"FLASH", flash::kBase, 0x400, Bus::Ahb1, std::nullopt, {}, &make<FlashInterface>},
      {"BKPSRAM", memory::BKPSRAM, memory::BKPSRAM_SIZE, Bus::Ahb1,
       RccLine{RccLine::kNoReset, Rcc::AHB1ENR, rcc::AHB1ENR_BKPSRAMEN}, {}, &make<BackupSram>},
      {"SCS", scs::kBase, 0x1000, Bus::CorePrivate, std::nullopt, {}, &make<SystemControl>},
      {"DWT", dwt::kBase, 0x1000, Bus::CorePrivate, std::nullopt, {}, &make<Dwt>},
      {"GPIOA", gpio::Port(0), gpio::kStride, Bus::Ahb1, ahb1(0), {}, &makePort<0>},
      {"GPIOB", gpio::Port(1), gpio::kStride, Bus::Ahb1, ahb1(1), {}, &makePort<1>},
      {"GPIOC", gpio::Port(2), gpio::kStride, Bus::Ahb1, ahb1(2), {}, &makePort<2>},
      {"GPIOD", gpio::Port(3), gpio::kStride, Bus::Ahb1, ahb1(3), {}, &makePort<3>},
      {"GPIOE", gpio::Port(4), gpio::kStride, Bus::Ahb1, ahb1(4), {}, &makePort<4>},
      {"GPIOF", gpio::Port(5), gpio::kStride, Bus::Ahb1, ahb1(5), {}, &makePort<5>},
      {"GPIOG", gpio::Port(6), gpio::kStride, Bus::Ahb1, ahb1(6), {}, &makePort<6>},
      {"GPIOH", gpio::Port(7), gpio::kStride, Bus::Ahb1, ahb1(7), {}, &makePort<7>},
      {"GPIOI", gpio::Port(8), gpio::kStride, Bus::Ahb1, ahb1(8), {}, &makePort<8>},
      {"USART6", usart6::kBase, 0x400, Bus::Apb2, RccLine{Rcc::APB2RSTR, Rcc::APB2ENR, rcc::APB2_USART6}, {usart6::kIrq},
       &make<Usart>},
      {"TIM2", tim2::kBase, 0x400, Bus::Apb1, RccLine{Rcc::APB1RSTR, Rcc::APB1ENR, rcc::APB1ENR_TIM2EN}, {tim2::kIrq},
       &make<Tim2>},
  };
  return kTable;
}

template <class Model>
Model& Platform::model(char const* name) const {
  for (Peripheral* p : models_) {
    if (p->name() == name) {
      if (auto* found = dynamic_cast<Model*>(p)) {
        return *found;
      }
    }
  }
  throw std::logic_error(std::string("platform table: no ") + name + " of the model the board needs");
}

Platform::Platform(Services& services, std::vector<OscillatorFault> faults)
    : services_(services), faults_(std::move(faults)) {
  for (ModelRow const& row : table()) {
    owned_.push_back(row.make(services, *this));
    Peripheral& made = *owned_.back();
    if (made.base() != row.base || made.size() != row.size) {
      throw std::logic_error(std::string("platform table: ") + row.name + " does not match its model");
    }
    if (!rcc_) {
      rcc_ = dynamic_cast<Rcc*>(&made);
      if (!rcc_) {
        throw std::logic_error("platform table: the clock controller must come first");
      }
    }
    made.attach(row, &made == rcc_ ? nullptr : rcc_, [this](unsigned irq) {
      scs_->pend(16 + irq);
      coreStateChanged();
    });
    models_.push_back(&made);
    if (made.keepsTime()) {
      timed_.push_back(&made);
    }
  }
  flash_ = &model<FlashInterface>("FLASH");
  scs_ = &model<SystemControl>("");
  updateBusWaits();
  for (Peripheral* p : models_) {
    p->clockTreeChanged();  // the reset clock tree
  }

  rcc_->treeChanged.connect([this] {
    ClockTree const tree = rcc_->tree();
    services_.clock.setFrequency(std::max<uint32_t>(tree.hclk, 1));
    flash_->checkLatency(tree.hclk);
    updateBusWaits();
    for (Peripheral* p : models_) {
      p->clockTreeChanged();
    }
    clockTreeChanged();
  });
  rcc_->resetAsserted.connect([this](uint32_t reg, uint32_t bits) {
    for (Peripheral* p : models_) {
      if (auto const line = p->rccLine(); line && line->resetRegister == reg && (bits & line->bit)) {
        p->resetLine();
      }
    }
  });
  flash_->acrWritten.connect([this](uint32_t acr) { flashAcrWritten(acr); });
  scs_->changed.connect([this] { coreStateChanged(); });
  scs_->systemResetRequested.connect([this] { systemResetRequested(); });
  Dwt& dwt = model<Dwt>("DWT");
  scs_->traceEnableChanged.connect([&dwt](bool on) { dwt.traceEnable(on); });
}

void Platform::updateBusWaits() {
  ClockTree const tree = rcc_->tree();
  auto const apb = [&](uint32_t pclk) { return 1 + (pclk ? std::max<uint32_t>(tree.hclk / pclk, 1) : 1); };
  busWait_[static_cast<unsigned>(Bus::Ahb1)] = 1;
  busWait_[static_cast<unsigned>(Bus::Ahb2)] = 1;
  busWait_[static_cast<unsigned>(Bus::Apb1)] = apb(tree.pclk1);
  busWait_[static_cast<unsigned>(Bus::Apb2)] = apb(tree.pclk2);
  busWait_[static_cast<unsigned>(Bus::CorePrivate)] = 0;
}

uint64_t Platform::nextEvent() const {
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
  static char const* const kPortNames[kPorts] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE",
                                                 "GPIOF", "GPIOG", "GPIOH", "GPIOI"};
  return pin / 16 < kPorts && model<GpioPort>(kPortNames[pin / 16]).high(pin % 16);
}

void Platform::feedSerial(std::string const& bytes) { model<Usart>("USART6").feed(bytes); }

bool Platform::stick(StuckBit const& stuck) {
  bool found = false;
  for (Peripheral* p : models_) {
    found = p->stick(stuck.peripheral + "." + stuck.reg, stuck.bit, stuck.level) || found;
  }
  return found;
}

}  // namespace vboard
