/*
 * Builds one register table and derives everything else from it: the XML description numbers
 * registers by table position, and the session uses the same positions to look up single registers
 * and to lay out the full register dump. Reordering or inserting a row therefore changes both
 * sides together. Reads and writes convert between the target's 32-bit registers and the 4 or 8
 * byte little-endian images in packets.
 */
#include "registers.h"

#include "packet.h"

namespace gdb {

namespace {

constexpr char const* kCore = "org.gnu.gdb.arm.m-profile";
constexpr char const* kSystem = "org.gnu.gdb.arm.m-system";
constexpr char const* kFloat = "org.gnu.gdb.arm.vfp";

std::vector<RemoteRegister> buildTable() {
  static char const* const kIntegerNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5",  "r6",
                                              "r7", "r8", "r9", "r10", "r11", "r12"};
  static char const* const kDoubleNames[] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                             "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
  std::vector<RemoteRegister> table;
  // The cast relies on Reg numbering r0 to r12 as 0 to 12.
  for (unsigned n = 0; n < 13; ++n) {
    table.push_back({kIntegerNames[n], kCore, "int", static_cast<Reg>(n), 4});
  }
  table.push_back({"sp", kCore, "data_ptr", Reg::SP, 4});
  table.push_back({"lr", kCore, "int", Reg::LR, 4});
  table.push_back({"pc", kCore, "code_ptr", Reg::PC, 4});
  table.push_back({"xpsr", kCore, "int", Reg::XPSR, 4});
  table.push_back({"msp", kSystem, "data_ptr", Reg::MSP, 4});
  table.push_back({"psp", kSystem, "data_ptr", Reg::PSP, 4});
  table.push_back({"primask", kSystem, "int", Reg::PRIMASK, 4});
  table.push_back({"basepri", kSystem, "int", Reg::BASEPRI, 4});
  table.push_back({"faultmask", kSystem, "int", Reg::FAULTMASK, 4});
  table.push_back({"control", kSystem, "int", Reg::CONTROL, 4});
  for (unsigned n = 0; n < 16; ++n) {
    // d3, for instance, starts at s6 and takes its high word from s7.
    table.push_back({kDoubleNames[n], kFloat, "ieee_double", singleRegister(2 * n), 8});
  }
  table.push_back({"fpscr", kFloat, "int", Reg::FPSCR, 4});
  return table;
}

std::string buildDescription() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n";
  std::string openFeature;
  unsigned number = 0;
  for (auto const& reg : remoteRegisters()) {
    // A feature element opens whenever the name changes, so the rows of one feature must stay
    // adjacent in the table or it would be opened twice.
    if (openFeature != reg.feature) {
      if (!openFeature.empty()) xml += "</feature>\n";
      openFeature = reg.feature;
      xml += "<feature name=\"" + openFeature + "\">\n";
    }
    // The number is the row's index: r0 is 0, pc 15, control 22, d0 23 and fpscr 39.
    xml += "<reg name=\"" + std::string(reg.name) + "\" bitsize=\"" + std::to_string(reg.bytes * 8) +
           "\" regnum=\"" + std::to_string(number++) + "\" type=\"" + reg.type + "\"";
    if (openFeature == kFloat) xml += " group=\"float\"";
    if (openFeature == kSystem) xml += " group=\"system\"";
    xml += "/>\n";
  }
  xml += "</feature>\n</target>\n";
  return xml;
}

// Gives the single that holds a d register's high word, which requires consecutive singles to have
// consecutive Reg values.
Reg next(Reg reg) { return static_cast<Reg>(static_cast<unsigned>(reg) + 1); }

}  // namespace

std::vector<RemoteRegister> const& remoteRegisters() {
  // Built on the first call and kept for the program's life, so references to its rows stay valid.
  static std::vector<RemoteRegister> const table = buildTable();
  return table;
}

std::string const& targetDescription() {
  static std::string const xml = buildDescription();
  return xml;
}

std::string readRemoteRegister(Target& target, RemoteRegister const& reg) {
  uint64_t value = target.readRegister(reg.low);
  if (reg.bytes == 8) value |= static_cast<uint64_t>(target.readRegister(next(reg.low))) << 32;
  return wordToHex(value, reg.bytes);
}

void writeRemoteRegister(Target& target, RemoteRegister const& reg, std::string const& bytes) {
  uint64_t value = 0;
  // The caller must have checked the length, as bytes is indexed up to reg.bytes. The inner cast
  // stops a byte such as 0x80 from sign-extending over the higher bytes where char is signed.
  for (unsigned i = 0; i < reg.bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  target.writeRegister(reg.low, static_cast<uint32_t>(value));
  if (reg.bytes == 8) target.writeRegister(next(reg.low), static_cast<uint32_t>(value >> 32));
}

}  // namespace gdb
