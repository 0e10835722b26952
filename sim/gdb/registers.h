#pragma once
// The register file that the server describes to the debugger (target.xml) and the order in which
// the 'g' and 'p' packets carry it. One table feeds both.

#include <cstdint>
#include <string>
#include <vector>

#include "target.h"

namespace gdb {

struct RemoteRegister {
  char const* name;
  char const* feature;  // the target-description feature that holds it
  char const* type;     // the description's type name
  Reg low;              // a d register spans two singles: low is s(2n), the high word s(2n+1)
  unsigned bytes;       // 4, or 8 for a d register
};

// In remote register number order.
std::vector<RemoteRegister> const& remoteRegisters();

// The target description: M-profile core, the system registers and the VFPv4-D16 register file.
std::string const& targetDescription();

// Hex image of one remote register, little-endian as the target stores it.
std::string readRemoteRegister(Target& target, RemoteRegister const& reg);
// Writes one remote register from its raw little-endian bytes (exactly reg.bytes of them).
void writeRemoteRegister(Target& target, RemoteRegister const& reg, std::string const& bytes);

}  // namespace gdb
