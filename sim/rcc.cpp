/*
 * Plays the chip's clock controller: register writes start and stop clock sources, and a source
 * stores the time from which it counts as ready. onWrite stores the word first, then applies its
 * effects to sources_ and, through trySwitch and recomputeTree, to the cached tree_. Ready flags
 * are worked out from the current time at each read, so only a pending system clock switch needs a
 * timed event: nextEvent announces it and advanceTo carries it out. SWS in CFGR records the source
 * in use, and tree_ follows from it, the PLL settings and the prescalers.
 */
#include "rcc.h"

#include <algorithm>
#include <limits>

#include "stm32f4_map.h"

namespace vboard {

namespace {

constexpr Picoseconds kNever = std::numeric_limits<Picoseconds>::max();
constexpr uint32_t kHsiHz = 16000000;
constexpr uint32_t kHseHz = 25000000;  // the board's crystal

using namespace stm32f4::rcc::cr;
using stm32f4::rcc::bdcr::LSEBYP;
using stm32f4::rcc::bdcr::LSEON;
using stm32f4::rcc::bdcr::LSERDY;
using stm32f4::rcc::csr::LSION;
using stm32f4::rcc::csr::LSIRDY;
using stm32f4::rcc::csr::RMVF;
namespace cfgr = stm32f4::rcc::cfgr;
namespace pllcfgr = stm32f4::rcc::pllcfgr;

// Bits the model sets itself are absent from the first mask: CFGR's 0xFFFFFFF3 leaves out SWS
// (bits 2 and 3), which trySwitch writes, and BDCR's 0x00018305 leaves out LSERDY, which derived
// works out.
std::vector<RegisterRow> rccRegisters() {
  return {
      // Factory calibration 0x68, trim 16, HSI on and ready.
      {Rcc::CR, "CR", 0x00006883, 0x050D00F9,
       {{0, "HSION"}, {1, "HSIRDY"}, {16, "HSEON"}, {17, "HSERDY"}, {18, "HSEBYP"}, {19, "CSSON"},
        {24, "PLLON"}, {25, "PLLRDY"}, {26, "PLLI2SON"}, {27, "PLLI2SRDY"}},
       0x0F0FFFFB},  // the ready flags and HSICAL besides
      {Rcc::PLLCFGR, "PLLCFGR", 0x24003010, 0x0F437FFF},
      {Rcc::CFGR, "CFGR", 0x00000000, 0xFFFFFFF3, {{2, "SWS0"}, {3, "SWS1"}}, 0xFFFFFFFF},
      {Rcc::CIR, "CIR", 0x00000000, 0x00003F00, {}, 0x00BF3FFF},  // flags, enables, clear bits
      {Rcc::AHB1RSTR, "AHB1RSTR", 0, 0x226011FF},
      {Rcc::AHB2RSTR, "AHB2RSTR", 0, 0x000000F1},
      {Rcc::AHB3RSTR, "AHB3RSTR", 0, 0x00000001},
      {Rcc::APB1RSTR, "APB1RSTR", 0, 0x36FEC9FF},
      {Rcc::APB2RSTR, "APB2RSTR", 0, 0x00075933},
      {Rcc::AHB1ENR, "AHB1ENR", 0x00100000, 0x7E7411FF},
      {Rcc::AHB2ENR, "AHB2ENR", 0, 0x000000F1},
      {Rcc::AHB3ENR, "AHB3ENR", 0, 0x00000001},
      {Rcc::APB1ENR, "APB1ENR", 0, 0x36FEC9FF},
      {Rcc::APB2ENR, "APB2ENR", 0, 0x00075F33},
      {Rcc::AHB1LPENR, "AHB1LPENR", 0x7E6791FF, 0x7E6791FF},
      {Rcc::AHB2LPENR, "AHB2LPENR", 0x000000F1, 0x000000F1},
      {Rcc::AHB3LPENR, "AHB3LPENR", 0x00000001, 0x00000001},
      {Rcc::APB1LPENR, "APB1LPENR", 0x36FEC9FF, 0x36FEC9FF},
      {Rcc::APB2LPENR, "APB2LPENR", 0x00075F33, 0x00075F33},
      {Rcc::BDCR, "BDCR", 0, 0x00018305, {{0, "LSEON"}, {1, "LSERDY"}}, 0x00018307},
      {Rcc::CSR, "CSR", 0x0E000000, 0x00000001, {{0, "LSION"}, {1, "LSIRDY"}}, 0xFF000003},  // and reset flags
      {Rcc::SSCGR, "SSCGR", 0, 0xCFFFFFFF},
      {Rcc::PLLI2SCFGR, "PLLI2SCFGR", 0x20003000, 0x70007FC0},
  };
}

}  // namespace

Rcc::Rcc(Services& services, std::vector<OscillatorFault> const& faults)
    : Peripheral(services, "RCC", kBase, 0x400, rccRegisters()), faults_(faults) {
  Rcc::reset();
}

// Clearing the sources also clears their dead marks, so the faults are applied again each time.
// tree_ is set directly, with no event and no treeChanged.
void Rcc::reset() {
  Peripheral::reset();
  for (auto& source : sources_) {
    source = Source{};
  }
  sources_[Hsi].on = true;
  for (OscillatorFault fault : faults_) {
    sources_[fault == OscillatorFault::HsiDead ? Hsi : fault == OscillatorFault::HseDead ? Hse : Pll].dead = true;
  }
  tree_ = ClockTree{ClockSource::Hsi, kHsiHz, kHsiHz, kHsiHz, kHsiHz};
}

// The stored ready bits are ignored and replaced by the state of the sources at `now`. With the
// HSE switched on at 0, HSERDY reads 0 until 1 ms and 1 from then on, without any event in
// between.
uint32_t Rcc::derived(size_t index, Picoseconds now) const {
  uint32_t word = value(index);
  switch (registerAt(index).offset) {
    case CR:
      word &= ~(HSIRDY | HSERDY | PLLRDY | PLLI2SRDY);
      word |= sources_[Hsi].ready(now) ? HSIRDY : 0;
      word |= sources_[Hse].ready(now) ? HSERDY : 0;
      word |= sources_[Pll].ready(now) ? PLLRDY : 0;
      word |= sources_[PllI2s].ready(now) ? PLLI2SRDY : 0;
      break;
    case BDCR:
      word = (word & ~LSERDY) | (sources_[Lse].ready(now) ? LSERDY : 0);
      break;
    case CSR:
      word = (word & ~LSIRDY) | (sources_[Lsi].ready(now) ? LSIRDY : 0);
      break;
    default:
      break;
  }
  return word;
}

uint32_t Rcc::onRead(size_t index) { return derived(index, services_.clock.now()); }

uint32_t Rcc::onPeek(size_t index) const { return derived(index, services_.clock.now()); }

// A source that is already on keeps its ready time instead of starting up again.
void Rcc::switchOn(SourceId id, Picoseconds startUp) {
  Source& source = sources_[id];
  if (source.on) {
    return;
  }
  source.on = true;
  source.readyAt = services_.clock.now() + startUp;
}

// Goes by SWS, the source actually running the system, not by the one SW asks for. With SWS 2 and
// the PLL fed by the HSE, both Pll and Hse are in use and the HSI may be switched off.
bool Rcc::inUse(SourceId id) const {
  unsigned const status = switchStatus();
  bool const pllFromHse = word(PLLCFGR) & pllcfgr::PLLSRC_HSE;
  switch (id) {
    case Hsi: return status == 0 || (status == 2 && !pllFromHse);
    case Hse: return status == 1 || (status == 2 && pllFromHse);
    case Pll: return status == 2;
    default: return false;
  }
}

void Rcc::onWrite(size_t index, uint32_t newValue, uint32_t lanes) {
  uint32_t const offset = registerAt(index).offset;
  uint32_t const old = value(index);
  Picoseconds const now = services_.clock.now();
  switch (offset) {
    case CR: {
      store(index, newValue, lanes);
      uint32_t& cr = value(index);
      if (old & HSEON) {
        cr = (cr & ~HSEBYP) | (old & HSEBYP);  // bypass is fixed while the HSE runs
      }
      struct Switch {
        uint32_t bit;
        SourceId id;
        Picoseconds startUp;
      };
      // The order matters: HSI and HSE come before the PLLs, so one write that sets HSEON and
      // PLLON together gives the HSE its ready time before the PLL looks at its input.
      for (Switch const s : {Switch{HSION, Hsi, microseconds(2)}, Switch{HSEON, Hse, milliseconds(1)},
                             Switch{PLLON, Pll, microseconds(100)}, Switch{PLLI2SON, PllI2s, microseconds(100)}}) {
        bool const was = old & s.bit, is = cr & s.bit;
        if (!was && is) {
          Picoseconds startUp = s.startUp;
          if (s.id == Pll || s.id == PllI2s) {
            // The PLLs lock a while after their input runs; without an input they never lock.
            Source const& input = sources_[word(PLLCFGR) & pllcfgr::PLLSRC_HSE ? Hse : Hsi];
            if (!input.on || input.dead) {
              // switchOn adds the current time back, which gives exactly kNever; passing kNever
              // itself would overflow.
              startUp = kNever - now;
            } else {
              // Waits out the rest of the input's start-up first. If the HSE is ready at 1 ms and
              // the PLL is switched on at 0.2 ms, the start-up is 0.1 + 0.8 ms and the PLL locks
              // at 1.1 ms.
              startUp += std::max(input.readyAt, now) - now;
            }
          }
          switchOn(s.id, startUp);
          if (s.id == Pll) {
            checkPll();
          }
        } else if (was && !is) {
          if (inUse(s.id)) {
            cr |= s.bit;  // the system clock source stays on
          } else {
            sources_[s.id].on = false;
          }
        }
      }
      break;
    }
    case PLLCFGR:
      // Since the settings are frozen while PLLON is set, what checkPll saw at switch-on stays in
      // force, and pllOutput cannot change under a tree that runs from the PLL.
      if (!(value(*indexOf(CR)) & PLLON)) {
        store(index, newValue, lanes);
      }
      break;
    case PLLI2SCFGR:
      if (!(value(*indexOf(CR)) & PLLI2SON)) {
        store(index, newValue, lanes);
      }
      break;
    case CFGR:
      store(index, newValue, lanes);
      trySwitch();
      // New prescalers change the tree even when the source stays the same. If trySwitch has
      // already recomputed it, this call finds no difference and returns.
      recomputeTree();
      break;
    case BDCR: {
      store(index, newValue, lanes);
      uint32_t& bdcr = value(index);
      if (old & LSEON) {
        bdcr = (bdcr & ~LSEBYP) | (old & LSEBYP);
      }
      if (!(old & LSEON) && (bdcr & LSEON)) {
        switchOn(Lse, seconds(2));
      } else if (!(bdcr & LSEON)) {
        sources_[Lse].on = false;
      }
      break;
    }
    case CSR:
      store(index, newValue, lanes);
      // Tested on the written word within its lanes, as RMVF is not among the bits the register
      // table lets through.
      if (newValue & lanes & RMVF) {
        value(index) &= 0x00FFFFFF;  // remove the reset flags
      }
      if (!(old & LSION) && (value(index) & LSION)) {
        switchOn(Lsi, microseconds(40));
      } else if (!(value(index) & LSION)) {
        sources_[Lsi].on = false;
      }
      break;
    case AHB1RSTR: case AHB2RSTR: case AHB3RSTR: case APB1RSTR: case APB2RSTR:
      store(index, newValue, lanes);
      // Only bits going from 0 to 1 are signalled: 0x1 overwritten with 0x5 sends 0x4, and
      // clearing bits sends nothing.
      if (uint32_t const asserted = value(index) & ~old) {
        resetAsserted(offset, asserted);
      }
      break;
    default:
      store(index, newValue, lanes);
      break;
  }
}

// Does nothing while the wanted source is not ready; SW keeps the request and advanceTo tries
// again. SWS must be written before recomputeTree, which reads the source from it.
void Rcc::trySwitch() {
  uint32_t& settings = value(*indexOf(CFGR));
  unsigned const wanted = cfgr::SW.Of(settings);
  if (wanted == 3 || wanted == switchStatus()) {
    return;
  }
  SourceId const source = wanted == cfgr::kHsi ? Hsi : wanted == cfgr::kHse ? Hse : Pll;
  if (sources_[source].ready(services_.clock.now())) {
    settings = cfgr::SWS.With(settings, wanted);
    recomputeTree();
  }
}

// Empty when no switch is pending or the source can't become ready as things stand. A ready time
// already past is raised to now, so the event never lies behind the clock.
std::optional<Picoseconds> Rcc::switchTime() const {
  unsigned const wanted = cfgr::SW.Of(word(CFGR));
  if (wanted == 3 || wanted == switchStatus()) {
    return std::nullopt;
  }
  Source const& source = sources_[wanted == cfgr::kHsi ? Hsi : wanted == cfgr::kHse ? Hse : Pll];
  if (!source.on || source.dead || source.readyAt == kNever) {
    return std::nullopt;
  }
  return std::max(source.readyAt, services_.clock.now());
}

uint64_t Rcc::nextEvent() const {
  auto const at = switchTime();
  return at ? services_.clock.cycleAt(*at) : UINT64_MAX;
}

// trySwitch checks readiness against the clock service, not `cycle`, so the clock must have
// reached the source's ready time by this call.
void Rcc::advanceTo(uint64_t cycle) {
  if (nextEvent() <= cycle) {
    trySwitch();
  }
}

// The product needs 64 bits: 25 MHz * 336 is 8.4e9, which divided by PLLM 25 and P 2 gives 168
// MHz. PLLM 0 yields 0 Hz instead of a division by zero.
uint32_t Rcc::pllOutput() const {
  uint32_t const cfg = word(PLLCFGR);
  uint64_t const input = cfg & pllcfgr::PLLSRC_HSE ? kHseHz : kHsiHz;
  uint32_t const m = pllcfgr::PLLM.Of(cfg), n = pllcfgr::PLLN.Of(cfg), p = pllcfgr::PDivisor(pllcfgr::PLLP.Of(cfg));
  if (m == 0) {
    return 0;
  }
  return static_cast<uint32_t>(input * n / m / p);
}

// Only reports: the PLL still locks with settings out of range. PLLM below 2 ends the check early,
// which also keeps 0 out of the divisions below.
void Rcc::checkPll() {
  uint32_t const cfg = word(PLLCFGR);
  uint64_t const input = cfg & pllcfgr::PLLSRC_HSE ? kHseHz : kHsiHz;
  uint32_t const m = pllcfgr::PLLM.Of(cfg), n = pllcfgr::PLLN.Of(cfg);
  if (m < 2) {
    services_.report(EventKind::BoardError, "PLL switched on with PLLM " + std::to_string(m) + " (2..63 allowed)");
    return;
  }
  uint64_t const vcoIn = input / m, vcoOut = input * n / m;
  if (vcoIn < 1000000 || vcoIn > 2000000) {
    services_.report(EventKind::BoardError, "PLL VCO input " + formatFrequency(static_cast<uint32_t>(vcoIn)) +
                                                " outside 1-2 MHz");
  }
  if (n < 50 || n > 432 || vcoOut < 100000000 || vcoOut > 432000000) {
    services_.report(EventKind::BoardError, "PLL VCO output " + formatFrequency(static_cast<uint32_t>(vcoOut)) +
                                                " (PLLN " + std::to_string(n) + ") outside 100-432 MHz");
  }
  if (pllOutput() > 168000000) {
    services_.report(EventKind::BoardError, "PLL output " + formatFrequency(pllOutput()) + " above 168 MHz");
  }
}

void Rcc::recomputeTree() {
  uint32_t const settings = word(CFGR);
  ClockTree tree;
  switch (switchStatus()) {
    case cfgr::kHse:
      tree.source = ClockSource::Hse;
      tree.sysclk = kHseHz;
      break;
    case cfgr::kPll:
      tree.source = ClockSource::Pll;
      tree.sysclk = pllOutput();
      break;
    default: tree.source = ClockSource::Hsi; tree.sysclk = kHsiHz; break;
  }
  // Both APB clocks divide HCLK, so HPRE slows them too. From 168 MHz with shifts 0, 2 and 1 come
  // HCLK 168, PCLK1 42 and PCLK2 84 MHz, each exactly at its limit and thus accepted.
  tree.hclk = tree.sysclk >> cfgr::kHpreShift[cfgr::HPRE.Of(settings)];
  tree.pclk1 = tree.hclk >> cfgr::kPpreShift[cfgr::PPRE1.Of(settings)];
  tree.pclk2 = tree.hclk >> cfgr::kPpreShift[cfgr::PPRE2.Of(settings)];
  // An unchanged tree ends here, so rewriting CFGR with the same clocks repeats neither the event
  // nor the limit errors.
  if (tree.source == tree_.source && tree.sysclk == tree_.sysclk && tree.hclk == tree_.hclk &&
      tree.pclk1 == tree_.pclk1 && tree.pclk2 == tree_.pclk2) {
    return;
  }
  // Stored before the reports and treeChanged, so that a listener calling tree() gets the new
  // clocks.
  tree_ = tree;
  Event change;
  change.kind = EventKind::ClockTree;
  change.text = "clock tree: SYSCLK " + formatFrequency(tree.sysclk) + " from " +
                clockSourceName(tree.source) + ", HCLK " + formatFrequency(tree.hclk) + ", PCLK1 " +
                formatFrequency(tree.pclk1) + ", PCLK2 " + formatFrequency(tree.pclk2);
  change.clocks = tree;
  services_.report(std::move(change));
  struct Limit {
    char const* name;
    uint32_t hz, max;
  };
  for (Limit const limit : {Limit{"SYSCLK", tree.sysclk, 168000000}, Limit{"HCLK", tree.hclk, 168000000},
                            Limit{"PCLK1", tree.pclk1, 42000000}, Limit{"PCLK2", tree.pclk2, 84000000}}) {
    if (limit.hz > limit.max) {
      services_.report(EventKind::BoardError, std::string(limit.name) + " " + formatFrequency(limit.hz) +
                                                  " above its limit of " + formatFrequency(limit.max));
    }
  }
  // Reached when the system runs from a PLL whose PLLM is 0.
  if (tree.hclk == 0) {
    services_.report(EventKind::BoardError, "HCLK is 0 Hz: the core stops, no instruction runs from here on");
  }
  treeChanged();
}

}  // namespace vboard
