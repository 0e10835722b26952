/*
 * Simulates a processor whose execution changes two pieces of state, the PC register and the
 * counter word in RAM. Stepping and resuming go through execute(), going backwards goes through
 * undo(), and map() decides which memory accesses and breakpoints are accepted. The counter
 * doubles as the length of the history, so a write to that word also changes how far reverse
 * execution can go.
 */
#pragma once
// A target small enough to reason about: 256 bytes of flash at 0x08000000 and of RAM at 0x20000000,
// nothing else mapped. Each "instruction" adds one to the word at kCounter and advances the PC by 2,
// wrapping inside flash, so running, stepping, breakpoints and watchpoints all have visible effects.

#include <array>
#include <cstring>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "target.h"

class FakeTarget : public gdb::Target {
 public:
  static constexpr uint32_t kFlash = 0x08000000;
  static constexpr uint32_t kRam = 0x20000000;
  static constexpr uint32_t kSize = 256;
  static constexpr uint32_t kCounter = kRam + 0x10;

  FakeTarget() { reset(); }

  uint32_t readRegister(gdb::Reg reg) override { return registers[static_cast<unsigned>(reg)]; }
  void writeRegister(gdb::Reg reg, uint32_t value) override { registers[static_cast<unsigned>(reg)] = value; }

  // Reads at kThrowing fail as a model that rejects an access by throwing would.
  static constexpr uint32_t kThrowing = 0x40000000;

  bool readMemory(uint32_t address, uint8_t* data, uint32_t length) override {
    // Tested before map() and for this exact address only: a read at 0x40000001 returns false
    // instead of throwing.
    if (address == kThrowing) throw std::out_of_range("rejected by the model");
    uint8_t* source = map(address, length);
    if (source == nullptr) return false;
    std::memcpy(data, source, length);
    return true;
  }
  bool writeMemory(uint32_t address, uint8_t const* data, uint32_t length) override {
    uint8_t* destination = map(address, length);
    if (destination == nullptr) return false;
    std::memcpy(destination, data, length);
    return true;
  }

  gdb::Stop step() override {
    execute();
    return {gdb::Stop::Cause::Step};
  }

  gdb::Stop resume(std::function<bool()> const& haltRequested) override {
    // The exchange clears the pending stop, so it is reported once, and no instruction is executed
    // for it.
    if (programStop) return *std::exchange(programStop, std::nullopt);
    for (;;) {
      // Executing before the checks lets a resume from a breakpoint's own address move on. A
      // watchpoint is reported ahead of a breakpoint, and a breakpoint ahead of a halt request.
      execute();
      for (auto const& [kind, address, length] : watchpoints) {
        // Tests for overlap with the four counter bytes: a one-byte write watch at 0x20000012
        // hits, since 0x20000012 < 0x20000014 and 0x20000010 < 0x20000013.
        if (kind != gdb::WatchKind::Read && address < kCounter + 4 && kCounter < address + length) {
          return {gdb::Stop::Cause::Watchpoint, kind, kCounter};
        }
      }
      if (breakpoints.count(pc()) != 0) return {gdb::Stop::Cause::Breakpoint};
      if (haltRequested()) return {gdb::Stop::Cause::Halted};
    }
  }

  bool insertBreakpoint(gdb::BreakpointKind, uint32_t address) override {
    // Both bytes must lie in one region: 0x080000FE is accepted, 0x080000FF refused.
    if (map(address, 2) == nullptr) return false;
    breakpoints.insert(address);
    return true;
  }
  bool removeBreakpoint(gdb::BreakpointKind, uint32_t address) override { return breakpoints.erase(address) != 0; }
  bool insertWatchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length) override {
    watchpoints.emplace(kind, address, length);
    return true;
  }
  bool removeWatchpoint(gdb::WatchKind kind, uint32_t address, uint32_t length) override {
    return watchpoints.erase({kind, address, length}) != 0;
  }

  unsigned watchpointCount() const override { return 2; }
  std::vector<MemoryRegion> memoryRegions() const override { return {{kFlash, kSize, "rx"}, {kRam, kSize, "rw"}}; }

  // Breakpoints, watchpoints, flash and a pending programStop survive a reset. Clearing RAM zeroes
  // the counter and with it the history.
  void reset() override {
    registers.fill(0);
    writeRegister(gdb::Reg::PC, kFlash);
    writeRegister(gdb::Reg::XPSR, 0x01000000);
    ram.fill(0);
    ++resets;
  }

  std::optional<std::string> monitor(std::string const& command) override {
    if (command == "clocks") return "SYSCLK 16 MHz\n";
    return std::nullopt;
  }
  std::string monitorHelp() override { return "clocks  the clock tree\n"; }

  // With `keepsHistory`, going back undoes instructions down to the last reset.
  bool reversible() const override { return keepsHistory; }
  gdb::Stop reverseStep() override {
    if (counter() == 0) return {gdb::Stop::Cause::HistoryStart};
    undo();
    return {gdb::Stop::Cause::Step};
  }
  gdb::Stop reverseContinue(std::function<bool()> const&) override {
    // Each round lowers the counter by one, so the loop ends without asking for a halt. A
    // breakpoint at the address where the counter reaches 0 is still reported as a breakpoint,
    // because it is checked before the loop condition.
    while (counter() != 0) {
      undo();
      if (breakpoints.count(pc()) != 0) return {gdb::Stop::Cause::Breakpoint};
    }
    return {gdb::Stop::Cause::HistoryStart};
  }

  uint32_t pc() { return readRegister(gdb::Reg::PC); }
  uint32_t counter() {
    uint32_t value;
    std::memcpy(&value, &ram[kCounter - kRam], 4);
    return value;
  }

  std::array<uint32_t, static_cast<unsigned>(gdb::Reg::Count)> registers{};
  std::array<uint8_t, kSize> flash{};
  std::array<uint8_t, kSize> ram{};
  // The next resume ends at once with this stop, as a program that traps or exits.
  std::optional<gdb::Stop> programStop;
  std::set<uint32_t> breakpoints;
  std::set<std::tuple<gdb::WatchKind, uint32_t, uint32_t>> watchpoints;
  int resets = 0;
  bool keepsHistory = false;

 private:
  uint8_t* map(uint32_t address, uint32_t length) {
    for (auto [base, memory] : {std::pair{kFlash, flash.data()}, std::pair{kRam, ram.data()}}) {
      // Comparing offsets instead of end addresses avoids overflow, and testing the length first
      // keeps kSize - length from wrapping. Four bytes at offset 254 fail, since 254 > 252.
      if (address >= base && length <= kSize && address - base <= kSize - length) return memory + (address - base);
    }
    return nullptr;
  }

  // Callers must check that the counter is not 0, or it would wrap to 0xFFFFFFFF. From offset 0
  // the PC goes back to (0 + 256 - 2) % 256 = 254.
  void undo() {
    uint32_t const count = counter() - 1;
    std::memcpy(&ram[kCounter - kRam], &count, 4);
    writeRegister(gdb::Reg::PC, kFlash + (pc() - kFlash + kSize - 2) % kSize);
  }

  void execute() {
    uint32_t const count = counter() + 1;
    std::memcpy(&ram[kCounter - kRam], &count, 4);
    writeRegister(gdb::Reg::PC, kFlash + (pc() - kFlash + 2) % kSize);
  }
};
