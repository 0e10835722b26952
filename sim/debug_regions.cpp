/*
 * Describes four register blocks as tables of offset, name, initial value and writable bits, and
 * gives the chosen table to the Peripheral base class, which does the rest. The public constructor
 * turns a kind into a Layout and delegates to the private one, so name, base, size and rows come
 * from one choice.
 */
#include "debug_regions.h"

#include <stdexcept>

#include "stm32f4_map.h"

namespace vboard {

namespace {

// CoreSight component identification, the same in every component: CID0..CID3 at 0xFF0..0xFFC,
// with the component class (ROM table 1, generic 0xE) in CID1 bits 7:4.
void addComponentId(std::vector<RegisterRow>& rows, uint32_t componentClass) {
  // The class lands in the upper nibble of CID1: 0xE gives 0xE0 and 1 gives 0x10.
  uint32_t const cid[] = {0x0D, 0x00 | (componentClass << 4), 0x05, 0xB1};
  for (uint32_t i = 0; i < 4; ++i) {
    rows.push_back({0xFF0 + 4 * i, "CID" + std::to_string(i), cid[i], 0});
  }
}

std::vector<RegisterRow> fpbRegisters() {
  namespace f = stm32f4::fpb;
  std::vector<RegisterRow> rows = {
      {f::CTRL, "FP_CTRL", f::CTRL_RESET, 0x1},  // ENABLE; KEY (bit 1) must be written with it, reads 0
      {f::REMAP, "FP_REMAP", 0, 0},
  };
  // Code and literal comparators form one run of consecutive words, numbered through.
  for (uint32_t i = 0; i < f::kCodeComparators + f::kLiteralComparators; ++i) {
    rows.push_back({f::COMP0 + 4 * i, "FP_COMP" + std::to_string(i), 0, 0xFFFFFFFD});
  }
  addComponentId(rows, 0xE);
  return rows;
}

std::vector<RegisterRow> romTableRegisters() {
  std::vector<RegisterRow> rows;
  uint32_t offset = 0;
  for (uint32_t entry : stm32f4::romtable::kEntries) {
    rows.push_back({offset, "ENTRY" + std::to_string(offset / 4), entry, 0});
    // A word per entry, so offset / 4 is the entry's index, and after the loop offset is where the
    // terminating zero word goes.
    offset += 4;
  }
  rows.push_back({offset, "END", 0, 0});
  rows.push_back({0xFCC, "MEMTYPE", 1, 0});  // the system memory is on the bus
  addComponentId(rows, 1);
  return rows;
}

std::vector<RegisterRow> dbgmcuRegisters() {
  namespace d = stm32f4::dbgmcu;
  return {
      {d::IDCODE, "IDCODE", d::IDCODE_VALUE, 0},
      {d::CR, "CR", 0, 0x000000E7},  // DBG_SLEEP, DBG_STOP, DBG_STANDBY, TRACE_IOEN, TRACE_MODE
      {d::APB1_FZ, "APB1_FZ", 0, 0xFFFFFFFF},
      {d::APB2_FZ, "APB2_FZ", 0, 0xFFFFFFFF},
  };
}

std::vector<RegisterRow> systemMemoryRegisters() {
  namespace s = stm32f4::sysmem;
  std::vector<RegisterRow> rows;
  for (uint32_t i = 0; i < 3; ++i) {
    // The sysmem constants are absolute addresses while rows hold offsets, hence the subtraction
    // of kBase.
    rows.push_back({s::UID + 4 * i - s::kBase, "UID" + std::to_string(i), s::kUniqueId[i], 0});
  }
  // F_SIZE is the upper halfword of its word.
  rows.push_back({s::F_SIZE - 2 - s::kBase, "F_SIZE", static_cast<uint32_t>(s::FLASH_KB) << 16, 0});
  return rows;
}

}  // namespace

// The temporary Layout lives until the delegated constructor has finished, so passing it by
// reference is enough.
DebugRegion::DebugRegion(Services& services, DebugRegionKind kind) : DebugRegion(services, layoutOf(kind)) {}

DebugRegion::DebugRegion(Services& services, Layout const& layout)
    : Peripheral(services, layout.name, layout.base, layout.size, layout.registers) {}

DebugRegion::Layout DebugRegion::layoutOf(DebugRegionKind kind) {
  switch (kind) {
    case DebugRegionKind::Fpb:
      return {"FPB", stm32f4::fpb::kBase, 0x1000, fpbRegisters()};
    case DebugRegionKind::RomTable:
      return {"ROMTABLE", stm32f4::romtable::kBase, 0x1000, romTableRegisters()};
    case DebugRegionKind::Dbgmcu:
      return {"DBGMCU", stm32f4::dbgmcu::kBase, 0x400, dbgmcuRegisters()};
    case DebugRegionKind::SystemMemory:
      return {"SYSMEM", stm32f4::sysmem::kBase, stm32f4::sysmem::kSize, systemMemoryRegisters()};
  }
  // Reached only by a value that is none of the enumerators, since each of them returns above.
  throw std::logic_error("no such debug region");
}

}  // namespace vboard
