/*
 * Supplies a fixed table of malformed inputs and runs them against a server one at a time.
 * hostileInputs() pairs the bytes to send with the kind of answer expected, and probe() sends
 * them, judges the answer by that kind and then confirms that the server still responds. Both work
 * on raw bytes, since many of the inputs are not valid frames.
 */
#include "hostile_inputs.h"

#include <cstdint>

namespace rsp {

namespace {

// For inputs whose frame is sound and whose content is at fault, so the answer is a reply packet
// and not a '-'.
HostileInput packet(std::string name, std::string const& payload, std::string reply) {
  return {std::move(name), Frame(payload), HostileInput::Expect::Reply, std::move(reply)};
}

// Deterministic noise without '$', so that it never forms a packet (which might resume the target),
// and without '-', whose retransmissions would only be noise coming back.
std::string noise(std::size_t size) {
  std::string noise;
  uint32_t state = 12345;
  while (noise.size() < size) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the low bits of a generator modulo a power of two
    // repeat after short periods.
    char const c = static_cast<char>(state >> 16);
    if (c != '$' && c != '-') noise.push_back(c);
  }
  return noise;
}

}  // namespace

std::vector<HostileInput> hostileInputs() {
  using Expect = HostileInput::Expect;
  // Entries built with packet() expect that exact reply; the others break the framing itself or
  // only have to be survived. Two write cases differ subtly: "M20000000,ffffffff:00" claims far
  // more data than its one byte, while "Mffffffff,2:0000" carries the right amount but its second
  // byte would lie past the 32-bit address space.
  return {
      {"wrong checksum", "$g#00", Expect::Nak, {}},
      {"checksum not hex", "$g#zz", Expect::Nak, {}},
      {"packet cut short by the next one", "$m0,4", Expect::Survive, {}},
      {"oversized packet", "$" + std::string(100000, 'A') + "#00", Expect::Nak, {}},
      packet("empty packet", "", ""),
      packet("unknown packet", "\x01\xff\x80qUnheardOf", ""),
      packet("g with arguments", "g0", "E01"),
      packet("G too short", "G00", "E01"),
      packet("G not hex", "G" + std::string(448, 'x'), "E01"),
      packet("p without number", "p", "E01"),
      packet("p past the register file", "pff", "E01"),
      packet("p number too long", "p123456789", "E01"),
      packet("P without value", "P0", "E01"),
      packet("P value of the wrong size", "P0=0011", "E01"),
      packet("P value not hex", "P0=zzzzzzzz", "E01"),
      packet("m without arguments", "m", "E01"),
      packet("m address not hex", "mzz,4", "E01"),
      packet("m address of nine digits", "m100000000,4", "E01"),
      packet("m three arguments", "m0,4,4", "E01"),
      packet("M without data", "M20000000,4", "E01"),
      packet("M data not hex", "M20000000,4:zzzzzzzz", "E01"),
      packet("M length larger than the data", "M20000000,ffffffff:00", "E01"),
      packet("M wrapping past the top", "Mffffffff,2:0000", "E01"),
      packet("X ending in a lone escape", "X20000000,1:}", "E01"),
      packet("X length larger than the data", "X20000000,2:a", "E01"),
      packet("Z of an unknown type", "Z9,0,0", ""),
      packet("Z without kind", "Z0,8000000", "E01"),
      packet("Z watch of length 0", "Z2,20000000,0", "E01"),
      packet("Z watch wrapping past the top", "Z2,ffffffff,10", "E01"),
      packet("c with a bad address", "czz", "E01"),
      packet("s with a bad address", "s123456789", "E01"),
      packet("vCont without action", "vCont;", "E01"),
      packet("vCont with an unknown action", "vCont;x", "E01"),
      packet("qXfer of another annex", "qXfer:features:read:other.xml:0,10", "E00"),
      packet("qXfer without range", "qXfer:features:read:target.xml", "E01"),
      packet("qXfer offset past the end", "qXfer:features:read:target.xml:ffffffff,ffffffff", "l"),
      packet("qRcmd not hex", "qRcmd,zz", "E01"),
      packet("qRcmd odd hex", "qRcmd,6", "E01"),
      {"noise between packets", noise(65536), Expect::Survive, {}},
  };
}

std::string probe(Client& client, HostileInput const& input) {
  client.sendRaw(input.bytes);
  if (input.expect == HostileInput::Expect::Nak) {
    std::optional<char> c;
    // Acknowledgements ahead of the '-' are skipped, so "++-" passes. Silence leaves c empty,
    // which also compares unequal to '-' and fails below.
    while ((c = client.nextByte()) && *c == '+') {
    }
    if (c != '-') return "no '-' for a rejected frame";
  } else if (input.expect == HostileInput::Expect::Reply) {
    // An empty reply is still a packet: it satisfies an expected "", whereas the absence of a
    // packet is a failure.
    auto const reply = client.nextPacket();
    if (!reply) return "no reply";
    if (*reply != input.reply) return "replied '" + *reply + "', expected '" + input.reply + "'";
  }
  // Whatever the input left behind (retransmissions, a half packet), the server must answer this.
  client.sendPacket("?");
  // Late replies to the input may arrive first, so packets that are not stop replies are passed
  // over. The limit of 64 keeps a server that never stops sending from hanging the test.
  for (int packets = 0; packets < 64; ++packets) {
    auto const reply = client.nextPacket();
    if (!reply) return "no answer to '?' afterwards";
    if (!reply->empty() && (reply->front() == 'S' || reply->front() == 'T')) return {};
  }
  return "no stop reply to '?' afterwards";
}

}  // namespace rsp
