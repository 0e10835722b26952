#include "random_packets.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "packet.h"

namespace rsp {

namespace {

std::string hexNumber(uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return hex;
}

// Printable for a failure report: the first bytes of an input, the others elided.
std::string printable(std::string_view bytes) {
  std::string text;
  for (char c : bytes.substr(0, 120)) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  if (bytes.size() > 120) text += "... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

struct Input {
  enum class Kind : uint8_t { Packet, Other };
  Kind kind;
  std::string bytes;
  bool resumes = false;  // a packet that may run the target: an interrupt follows it
};

// The random choices. Only the raw 64-bit output of the engine is used, which the standard fixes,
// so one seed gives one sequence of inputs with any standard library.
class Generator {
 public:
  Generator(uint64_t seed, MemoryLayout const& layout, std::size_t registerFileBytes)
      : random_(seed), layout_(layout), registerFileBytes_(registerFileBytes) {}

  Input next() {
    unsigned const pick = below(100);
    if (pick < 60) return packetInput(command());
    if (pick < 68) return badChecksum();
    if (pick < 76) return truncated();
    if (pick < 80) return oversized();
    if (pick < 92) return {Input::Kind::Other, rawBytes(below(64) + 1)};
    return {Input::Kind::Other, std::string(below(3) + 1, '\x03')};  // interrupts of a halted target
  }

  // Every breakpoint and watchpoint that may have been inserted, as "type,addr,kind".
  std::vector<std::string> const& inserted() const { return inserted_; }

  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(random_() % bound); }

 private:
  bool chance(unsigned percent) { return below(100) < percent; }

  static Input packetInput(std::string payload) {
    bool const resumes = !payload.empty() && (payload[0] == 'c' || payload[0] == 'C' || startsWith(payload, "vCont;"));
    return {Input::Kind::Packet, Frame(payload), resumes};
  }

  uint32_t address() {
    switch (below(8)) {
      case 0:
      case 1: return layout_.flash + below(layout_.flashSize);
      case 2:
      case 3: return layout_.ram + below(layout_.ramSize);
      case 4: return 0x40000000u + below(0x80000);  // peripherals
      case 5: return 0xE000E000u + below(0x1000);   // the core's system control space
      case 6: return 0xFFFFFFFFu - below(16);        // the top of the address space
      default: return static_cast<uint32_t>(random_());
    }
  }

  uint32_t length() {
    switch (below(6)) {
      case 0: return below(3);
      case 1: return 4;
      case 2: return below(64);
      case 3: return below(0x1001);
      case 4: return 0xFFFFFFFFu - below(4);
      default: return static_cast<uint32_t>(random_());
    }
  }

  // A number for a packet, now and then one that does not parse or does not fit.
  std::string number(uint32_t value) {
    switch (below(20)) {
      case 0: return "";
      case 1: return "123456789";
      case 2: return "-1";
      case 3: return "0x" + hexNumber(value);
      case 4: return hexNumber(value) + "g";
      default: return hexNumber(value);
    }
  }

  std::string rawBytes(std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes.push_back(static_cast<char>(random_()));
    return bytes;
  }

  // Bytes that can stand in a frame's payload as they are.
  std::string payloadBytes(std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) {
      char const c = static_cast<char>(random_());
      if (c != '$' && c != '#') bytes.push_back(c);
    }
    return bytes;
  }

  std::string hexData(std::size_t bytes) {
    std::string hex = toHex(rawBytes(bytes));
    if (hex.empty()) return hex;
    if (chance(5)) hex[below(static_cast<uint32_t>(hex.size()))] = 'x';
    if (chance(5)) hex.pop_back();
    return hex;
  }

  // Writes keep off the word the probe reads, at the image and at its boot alias at 0.
  uint32_t writable(uint32_t address, uint64_t length) {
    auto const covers = [&](uint64_t word) { return address < word + 4 && word < address + length; };
    return covers(layout_.flash) || covers(0) ? layout_.ram : address;
  }

  // A payload within the data size a write can carry in one packet.
  uint32_t dataSize(uint32_t claimed) { return chance(80) ? claimed % 0x400 : below(0x400); }

  std::string memoryWrite(bool binary) {
    uint32_t const claimed = length();
    uint32_t const size = dataSize(claimed);
    uint32_t const lengthField = chance(80) ? size : claimed;
    uint32_t const at = writable(address(), std::max<uint64_t>(size, lengthField));
    std::string const head = std::string(binary ? "X" : "M") + hexNumber(at) + "," + number(lengthField) + ":";
    if (!binary) return head + hexData(size);
    std::string escaped = gdb::escapeBinary(rawBytes(size));
    if (chance(5)) escaped.push_back('}');  // a lone escape at the end
    return head + escaped;
  }

  std::string breakpoint() {
    // What was inserted stays on the list even when taken out here: the packet may be one that is
    // cut or corrupted on the way, and the list is taken out again at the end.
    if (!inserted_.empty() && chance(50)) return "z" + inserted_[below(static_cast<uint32_t>(inserted_.size()))];
    uint32_t const type = chance(90) ? below(5) : below(16);
    uint32_t const at = address();
    uint32_t const kind = type < 2 ? (chance(50) ? 2 : 4) : chance(80) ? 1u << below(4) : length();
    std::string const arguments = hexNumber(type) + "," + hexNumber(at) + "," + number(kind);
    if (chance(80)) {
      inserted_.push_back(arguments);
      return "Z" + arguments + (chance(5) ? ";X2,0" : "");
    }
    return "z" + arguments;
  }

  std::string monitorCommand() {
    static char const* const kCommands[] = {"help", "clocks", "pins", "time", "trap", "reset", "reset halt", "", "  time \n"};
    if (chance(10)) return "qRcmd," + hexData(below(16));
    std::string const command = chance(80) ? kCommands[below(std::size(kCommands))] : payloadBytes(below(24));
    return "qRcmd," + toHex(command);
  }

  std::string resumeAddress() {
    if (chance(60)) return "";
    return chance(50) ? number(layout_.flash + 2 * below(layout_.flashSize / 2)) : number(address());
  }

  std::string command() {
    switch (below(22)) {
      case 0: return "?";
      case 1: return chance(90) ? "g" : "g" + payloadBytes(below(4));
      case 2: return "G" + hexData(chance(70) ? registerFileBytes_ : below(static_cast<uint32_t>(registerFileBytes_) + 8));
      case 3: return "p" + number(chance(80) ? below(0x20) : static_cast<uint32_t>(random_()));
      case 4: return "P" + number(below(0x24)) + "=" + hexData(chance(80) ? 4 : below(9));
      case 5:
      case 6: return "m" + number(address()) + "," + number(length());
      case 7: return memoryWrite(false);
      case 8: return memoryWrite(true);
      case 9:
      case 10: return breakpoint();
      case 11: return "c" + resumeAddress();
      case 12: return "s" + resumeAddress();
      case 13: return "C" + hexNumber(below(0x20)) + (chance(50) ? ";" + resumeAddress() : "");
      case 14: return "S" + hexNumber(below(0x20)) + (chance(50) ? ";" + resumeAddress() : "");
      case 15: {
        static char const* const kActions[] = {"c", "s", "C05", "S05", "c:1", "s:-1", "", "x", "C", "S0500"};
        return std::string(chance(20) ? "vCont?" : "vCont;") + kActions[below(std::size(kActions))] +
               (chance(20) ? ";c" : "");
      }
      case 16: return monitorCommand();
      case 17: return "qXfer:features:read:" + std::string(chance(90) ? "target.xml" : "other.xml") + ":" +
                      number(below(0x2000)) + "," + number(chance(80) ? below(0x800) : length());
      case 18: {
        static char const* const kQueries[] = {"qSupported", "qSupported:multiprocess+;swbreak+", "qAttached", "qC",
                                               "qfThreadInfo", "qOffsets", "qTStatus", "Hg0", "Hc-1", "qSymbol::"};
        return kQueries[below(std::size(kQueries))];
      }
      case 19: return "v" + payloadBytes(below(16));
      default: {
        // A command letter with anything after it; detach and kill would end the session early.
        std::string payload = payloadBytes(below(32) + 1);
        if (payload[0] == 'D' || payload[0] == 'k' || payload[0] == 'Q') payload[0] = 'j';
        return payload;
      }
    }
  }

  Input badChecksum() {
    std::string bytes = Frame(command());
    char& low = bytes.back();
    low = chance(20) ? 'z' : low == '0' ? '1' : '0';
    return {Input::Kind::Other, bytes};
  }

  Input truncated() {
    std::string const whole = Frame(command());
    return {Input::Kind::Other, whole.substr(0, 1 + below(static_cast<uint32_t>(whole.size() - 1)))};
  }

  Input oversized() {
    std::string payload = payloadBytes(4097 + below(8192));
    std::string bytes = chance(50) ? Frame(payload) : "$" + payload + "#00";
    return {Input::Kind::Other, std::move(bytes)};
  }

  std::mt19937_64 random_;
  MemoryLayout layout_;
  std::size_t registerFileBytes_;
  std::vector<std::string> inserted_;
};

// The next reply packet, with monitor output ('O' packets) skipped.
std::optional<std::string> nextReply(Client& client) {
  for (;;) {
    auto reply = client.nextPacket();
    if (!reply || reply->empty() || (*reply)[0] != 'O' || *reply == "OK") return reply;
  }
}

// Whatever the input left in the server's decoder (a half packet, a checksum cut short), "$#00" ends
// it there: a new '$' reports a half packet as corrupt, and a checksum cut short takes the '$' and
// '#'. From idle it is an empty packet, whose empty reply is skipped. When the server does not
// answer, the probe is sent again after an interrupt byte, as a debugger does after its timeout.
std::string probe(Client& client, std::string const& query, std::string const& expected) {
  std::string last = "nothing";
  for (int attempt = 0; attempt < 3; ++attempt) {
    client.sendRaw((attempt == 0 ? "" : "\x03") + std::string("$#00") + Frame(query));
    while (auto const reply = client.nextPacket()) {
      if (*reply == expected) return {};
      last = "'" + printable(*reply) + "'";
    }
  }
  return "no correct answer to '" + query + "' (expected '" + expected + "', last reply " + last + ")";
}

// A session a debugger would hold: every reply as it should be.
std::string checkSession(Client& client, Generator const& generator, std::string const& registerFile,
                         std::string const& flashQuery, std::string const& flashWord) {
  for (auto const& arguments : generator.inserted()) {
    if (!client.request("z" + arguments)) return "no reply to z" + arguments;
  }
  std::string output;
  std::vector<std::tuple<std::string, std::string, bool>> const steps = {
      {"qSupported", "PacketSize=1000;", true},  // a prefix
      {"qRcmd," + toHex("reset"), "OK", false},
      {"?", "S05", false},
      {flashQuery, flashWord, false},
      {"s", "T05", false},
      {"vCont?", "vCont;c;C;s;S", false},
  };
  for (auto const& [query, expected, prefix] : steps) {
    auto const reply = client.request(query, &output);
    if (!reply) return "no reply to '" + query + "' at the end";
    if (prefix ? !startsWith(*reply, expected) : *reply != expected) {
      return "'" + query + "' answered '" + printable(*reply) + "' at the end, expected '" + expected + "'";
    }
  }
  auto const registers = client.request("g");
  if (!registers || registers->size() != registerFile.size()) return "'g' at the end is not a whole register file";
  auto const detach = client.request("D");
  if (detach != "OK") return "'D' at the end answered '" + printable(detach.value_or("nothing")) + "'";
  return {};
}

}  // namespace

FuzzRun fuzzRunFromEnvironment(FuzzRun defaults) {
  if (char const* seed = std::getenv("GDB_FUZZ_SEED")) defaults.seed = std::strtoull(seed, nullptr, 0);
  if (char const* packets = std::getenv("GDB_FUZZ_PACKETS")) {
    defaults.packets = static_cast<unsigned>(std::strtoul(packets, nullptr, 0));
  }
  return defaults;
}

std::string fuzzSession(Client& client, MemoryLayout const& layout, FuzzRun const& run) {
  std::string const flashQuery = "m" + hexNumber(layout.flash) + ",4";
  auto const flashWord = client.request(flashQuery);
  auto const registerFile = client.request("g");
  if (!flashWord || flashWord->size() != 8 || !registerFile || registerFile->empty()) {
    return "seed " + std::to_string(run.seed) + ": the session does not start with a flash word and registers";
  }
  Generator generator(run.seed, layout, registerFile->size() / 2);
  for (unsigned index = 0; index < run.packets; ++index) {
    Input const input = generator.next();
    auto const failure = [&](std::string const& what) {
      return "seed " + std::to_string(run.seed) + ", packet " + std::to_string(index) + ": " + what +
             "\n  after: " + printable(input.bytes) + "\n  replay: GDB_FUZZ_SEED=" + std::to_string(run.seed) +
             " GDB_FUZZ_PACKETS=" + std::to_string(index + 1);
    };
    client.sendRaw(input.bytes);
    if (input.resumes) {
      // Run a little, now and then with a packet the running target must refuse, then interrupt.
      std::this_thread::sleep_for(std::chrono::microseconds(generator.below(2000)));
      if (generator.below(10) == 0) client.sendPacket("g");
      client.sendRaw("\x03");
    }
    if (input.kind == Input::Kind::Packet && !nextReply(client)) return failure("no reply");
    // The probe's length changes each time, so that a retransmission of the last probe's reply (a
    // '-' among the input's bytes asks for one) cannot pass for this probe's answer.
    unsigned const bytes = 1 + index % 4;
    std::string const query = "m" + hexNumber(layout.flash) + "," + hexNumber(bytes);
    if (std::string const problem = probe(client, query, flashWord->substr(0, 2 * bytes)); !problem.empty()) {
      return failure(problem);
    }
  }
  std::string const problem = checkSession(client, generator, *registerFile, flashQuery, *flashWord);
  return problem.empty() ? "" : "seed " + std::to_string(run.seed) + ", after " + std::to_string(run.packets) +
                                    " packets: " + problem;
}

}  // namespace rsp
