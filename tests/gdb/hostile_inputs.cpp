#include "hostile_inputs.h"

#include <cstdint>

namespace rsp {

namespace {

HostileInput Packet(std::string name, std::string const& payload, std::string reply) {
  return {std::move(name), Frame(payload), HostileInput::Expect::Reply, std::move(reply)};
}

// Deterministic noise without '$', so that it never forms a packet (which might resume the target),
// and without '-', whose retransmissions would only be noise coming back.
std::string Noise(std::size_t size) {
  std::string noise;
  uint32_t state = 12345;
  while (noise.size() < size) {
    state = state * 1103515245u + 12345u;
    char const c = static_cast<char>(state >> 16);
    if (c != '$' && c != '-') noise.push_back(c);
  }
  return noise;
}

}  // namespace

std::vector<HostileInput> HostileInputs() {
  using Expect = HostileInput::Expect;
  return {
      {"wrong checksum", "$g#00", Expect::Nak, {}},
      {"checksum not hex", "$g#zz", Expect::Nak, {}},
      {"packet cut short by the next one", "$m0,4", Expect::Survive, {}},
      {"oversized packet", "$" + std::string(100000, 'A') + "#00", Expect::Nak, {}},
      Packet("empty packet", "", ""),
      Packet("unknown packet", "\x01\xff\x80qUnheardOf", ""),
      Packet("g with arguments", "g0", "E01"),
      Packet("G too short", "G00", "E01"),
      Packet("G not hex", "G" + std::string(448, 'x'), "E01"),
      Packet("p without number", "p", "E01"),
      Packet("p past the register file", "pff", "E01"),
      Packet("p number too long", "p123456789", "E01"),
      Packet("P without value", "P0", "E01"),
      Packet("P value of the wrong size", "P0=0011", "E01"),
      Packet("P value not hex", "P0=zzzzzzzz", "E01"),
      Packet("m without arguments", "m", "E01"),
      Packet("m address not hex", "mzz,4", "E01"),
      Packet("m address of nine digits", "m100000000,4", "E01"),
      Packet("m three arguments", "m0,4,4", "E01"),
      Packet("M without data", "M20000000,4", "E01"),
      Packet("M data not hex", "M20000000,4:zzzzzzzz", "E01"),
      Packet("M length larger than the data", "M20000000,ffffffff:00", "E01"),
      Packet("M wrapping past the top", "Mffffffff,2:0000", "E01"),
      Packet("X ending in a lone escape", "X20000000,1:}", "E01"),
      Packet("X length larger than the data", "X20000000,2:a", "E01"),
      Packet("Z of an unknown type", "Z9,0,0", ""),
      Packet("Z without kind", "Z0,8000000", "E01"),
      Packet("Z watch of length 0", "Z2,20000000,0", "E01"),
      Packet("Z watch wrapping past the top", "Z2,ffffffff,10", "E01"),
      Packet("c with a bad address", "czz", "E01"),
      Packet("s with a bad address", "s123456789", "E01"),
      Packet("vCont without action", "vCont;", "E01"),
      Packet("vCont with an unknown action", "vCont;x", "E01"),
      Packet("qXfer of another annex", "qXfer:features:read:other.xml:0,10", "E00"),
      Packet("qXfer without range", "qXfer:features:read:target.xml", "E01"),
      Packet("qXfer offset past the end", "qXfer:features:read:target.xml:ffffffff,ffffffff", "l"),
      Packet("qRcmd not hex", "qRcmd,zz", "E01"),
      Packet("qRcmd odd hex", "qRcmd,6", "E01"),
      {"noise between packets", Noise(65536), Expect::Survive, {}},
  };
}

std::string Probe(Client& client, HostileInput const& input) {
  client.SendRaw(input.bytes);
  if (input.expect == HostileInput::Expect::Nak) {
    std::optional<char> c;
    while ((c = client.NextByte()) && *c == '+') {
    }
    if (c != '-') return "no '-' for a rejected frame";
  } else if (input.expect == HostileInput::Expect::Reply) {
    auto const reply = client.NextPacket();
    if (!reply) return "no reply";
    if (*reply != input.reply) return "replied '" + *reply + "', expected '" + input.reply + "'";
  }
  // Whatever the input left behind (retransmissions, a half packet), the server must answer this.
  client.SendPacket("?");
  for (int packets = 0; packets < 64; ++packets) {
    auto const reply = client.NextPacket();
    if (!reply) return "no answer to '?' afterwards";
    if (!reply->empty() && (reply->front() == 'S' || reply->front() == 'T')) return {};
  }
  return "no stop reply to '?' afterwards";
}

}  // namespace rsp
