#include "platform.h"

#include <stdexcept>

namespace vboard {

namespace {

template <unsigned Port>
std::unique_ptr<Peripheral> makePort(Services& services, Platform& platform) {
  return std::make_unique<GpioPort>(services, platform.rcc(), Port);
}

}  // namespace

std::vector<ModelRow> const& Platform::table() {
  static std::vector<ModelRow> const kTable = {
      {"RCC", Rcc::kAddress, 0x400, "HCLK",
       [](Services& s, Platform& p) -> std::unique_ptr<Peripheral> { return std::make_unique<Rcc>(s, p.faults()); }},
      {"FLASH", FlashInterface::kAddress, 0x400, "HCLK",
       [](Services& s, Platform&) -> std::unique_ptr<Peripheral> { return std::make_unique<FlashInterface>(s); }},
      {"BKPSRAM", BackupSram::kAddress, BackupSram::kSize, "HCLK, RCC.AHB1ENR.BKPSRAMEN",
       [](Services& s, Platform& p) -> std::unique_ptr<Peripheral> { return std::make_unique<BackupSram>(s, p.rcc()); }},
      {"SCS", SystemControl::kAddress, 0x1000, "HCLK (SysTick: HCLK or HCLK/8)",
       [](Services& s, Platform&) -> std::unique_ptr<Peripheral> { return std::make_unique<SystemControl>(s); }},
      {"DWT", Dwt::kAddress, 0x1000, "HCLK",
       [](Services& s, Platform&) -> std::unique_ptr<Peripheral> { return std::make_unique<Dwt>(s); }},
      {"GPIOA", GpioPort::kAddress + 0x0000, 0x400, "HCLK, RCC.AHB1ENR.GPIOAEN", &makePort<0>},
      {"GPIOB", GpioPort::kAddress + 0x0400, 0x400, "HCLK, RCC.AHB1ENR.GPIOBEN", &makePort<1>},
      {"GPIOC", GpioPort::kAddress + 0x0800, 0x400, "HCLK, RCC.AHB1ENR.GPIOCEN", &makePort<2>},
      {"GPIOD", GpioPort::kAddress + 0x0C00, 0x400, "HCLK, RCC.AHB1ENR.GPIODEN", &makePort<3>},
      {"GPIOE", GpioPort::kAddress + 0x1000, 0x400, "HCLK, RCC.AHB1ENR.GPIOEEN", &makePort<4>},
      {"GPIOF", GpioPort::kAddress + 0x1400, 0x400, "HCLK, RCC.AHB1ENR.GPIOFEN", &makePort<5>},
      {"GPIOG", GpioPort::kAddress + 0x1800, 0x400, "HCLK, RCC.AHB1ENR.GPIOGEN", &makePort<6>},
      {"GPIOH", GpioPort::kAddress + 0x1C00, 0x400, "HCLK, RCC.AHB1ENR.GPIOHEN", &makePort<7>},
      {"GPIOI", GpioPort::kAddress + 0x2000, 0x400, "HCLK, RCC.AHB1ENR.GPIOIEN", &makePort<8>},
      {"USART6", Usart::kAddress, 0x400, "PCLK2, RCC.APB2ENR.USART6EN",
       [](Services& s, Platform& p) -> std::unique_ptr<Peripheral> { return std::make_unique<Usart>(s, p.rcc()); }},
  };
  return kTable;
}

template <class Model>
Model* Platform::find() const {
  for (Peripheral* p : models_) {
    if (auto* model = dynamic_cast<Model*>(p)) {
      return model;
    }
  }
  return nullptr;
}

Platform::Platform(Services& services, std::vector<OscillatorFault> faults) : faults_(std::move(faults)) {
  for (ModelRow const& row : table()) {
    owned_.push_back(row.make(services, *this));
    Peripheral& model = *owned_.back();
    if (model.base() != row.base || model.size() != row.size) {
      throw std::logic_error(std::string("platform table: ") + row.name + " does not match its model");
    }
    models_.push_back(&model);
    rcc_ = rcc_ ? rcc_ : find<Rcc>();
  }
  flash_ = find<FlashInterface>();
  scs_ = find<SystemControl>();
  dwt_ = find<Dwt>();
  usart6_ = find<Usart>();
  for (Peripheral* p : models_) {
    if (auto* port = dynamic_cast<GpioPort*>(p)) {
      gpio_.push_back(port);
    }
  }
  if (!rcc_ || !flash_ || !scs_ || !dwt_ || !usart6_ || gpio_.size() != kPorts) {
    throw std::logic_error("platform table: a model the board needs is missing");
  }
  rcc_->onReset([this](Rcc::Offset reg, uint32_t bits) {
    if (reg == Rcc::AHB1RSTR) {
      for (unsigned port = 0; port < kPorts; ++port) {
        if ((bits >> port) & 1) {
          gpio_[port]->resetByRcc();
        }
      }
    }
    if (reg == Rcc::APB2RSTR && (bits & Usart::kRccBit)) {
      usart6_->resetByRcc();
    }
  });
  scs_->onTraceEnable([this](bool on) { dwt_->traceEnable(on); });
}

bool Platform::stick(StuckBit const& stuck) {
  bool found = false;
  for (Peripheral* p : models_) {
    found = p->stick(stuck.peripheral + "." + stuck.reg, stuck.bit, stuck.level) || found;
  }
  return found;
}

}  // namespace vboard
