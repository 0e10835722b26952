// Saved states on disk: a board loaded from a file runs on exactly as the one that saved it; a
// continued vboard run writes the files of one run without the break; and a file the board must not
// run (of another image, board version, format or board options, damaged or truncated) is refused
// with one line and exit status 2.

#include "state_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "board_moments.h"
#include "elf_image.h"

using namespace vboard;
using namespace board_moments;

namespace {

std::string temporary(std::string const& name) {
  return ::testing::TempDir() + "/state-" + std::to_string(getpid()) + "-" + name;
}

std::string slurp(std::string const& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void spit(std::string const& path, std::string const& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Outcome {
  int status;
  std::string out, err;
};

Outcome runVboard(std::string const& arguments) {
  std::string const base = temporary("vboard");
  std::string const command = std::string(VBOARD) + " " + arguments + " > " + base + ".out 2> " + base + ".err";
  int const raw = std::system(command.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(base + ".out"), slurp(base + ".err")};
}

// The run's JSON without its "options" member, which holds the command line.
std::string withoutOptions(std::string json) {
  size_t const at = json.find("\"options\": {");
  if (at == std::string::npos) {
    return json;
  }
  size_t end = json.find('{', at);
  for (int depth = 0; end < json.size(); ++end) {
    depth += json[end] == '{' ? 1 : json[end] == '}' ? -1 : 0;
    if (depth == 0) {
      break;
    }
  }
  return json.erase(at, end + 1 - at);
}

// The checksum of a file whose bytes were changed on purpose, made to match again.
std::string rechecked(std::string bytes) {
  uint64_t const sum = fnv1a(bytes.data(), bytes.size() - sizeof sum);
  for (size_t i = 0; i < sizeof sum; ++i) {
    bytes[bytes.size() - sizeof sum + i] = static_cast<char>(sum >> (8 * i));
  }
  return bytes;
}

}  // namespace

TEST(StateFile, ABoardLoadedFromAFileRunsOnAsTheOneThatSavedIt) {
  std::string const path = temporary("moment.state");
  for (Moment const& m : savingMoments()) {
    SCOPED_TRACE(m.name);
    Outputs const want = runOnWithoutSaving(m);

    Board saving;
    saving.load(m.image);
    m.reach(saving);
    saving.saveState(path);

    Board loaded;
    loaded.load(m.image);
    loaded.runFor(milliseconds(1));  // whatever it did before, the state replaces
    loaded.loadState(path);
    EXPECT_TRUE(loaded.stateFile() == slurp(path)) << "the loaded board saves the same bytes";
    loaded.runFor(m.runOn);
    expectSame(outputsOf(loaded), want, "loaded from the file");
  }
}

// The continued run's files, from reset on, are those of one run without the break; only the JSON's
// record of the command line differs.
TEST(StateFile, AContinuedVboardRunWritesTheFilesOfOneRun) {
  struct Case {
    std::string image;
    char const *saveAt, *runOn, *whole;
  };
  for (Case const& c :
       {Case{FIRMWARE_ELF, "1.5s", "1.5s", "3s"}, Case{imagePath("usart_echo"), "10ms", "20ms", "30ms"}}) {
    SCOPED_TRACE(c.image);
    std::string const state = temporary("run.state"), one = temporary("one"), two = temporary("two");
    auto const outputs = [](std::string const& base) {
      return " --vcd " + base + ".vcd --json " + base + ".json --serial " + base + ".txt";
    };
    Outcome const whole = runVboard(c.image + " --time " + c.whole + outputs(one));
    Outcome const first = runVboard(c.image + " --quiet --time " + c.saveAt + " --save-state " + state);
    ASSERT_EQ(first.status, 0) << first.err;
    Outcome const continued = runVboard(c.image + " --load-state " + state + " --time " + c.runOn + outputs(two));
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(continued.status, 0) << continued.err;
    EXPECT_EQ(continued.out, whole.out) << "the timeline and the summary";
    EXPECT_TRUE(slurp(two + ".vcd") == slurp(one + ".vcd")) << "the VCD";
    EXPECT_TRUE(slurp(two + ".txt") == slurp(one + ".txt")) << "the serial bytes";
    EXPECT_EQ(withoutOptions(slurp(two + ".json")), withoutOptions(slurp(one + ".json")));
  }
  EXPECT_EQ(slurp(temporary("two.txt")), "hello, board\r\n") << "the serial bytes sent before the break";
}

TEST(StateFile, AStateTheBoardMustNotRunIsRefused) {
  std::string const saved = temporary("good.state");
  Board board;
  board.load(FIRMWARE_ELF);
  board.runFor(milliseconds(20));
  board.saveState(saved);
  std::string const good = slurp(saved);
  ASSERT_GT(good.size(), 1000u);

  StateIdentity older{"0.9", imageHash(readElf(FIRMWARE_ELF)), FIRMWARE_ELF, ""};
  std::string otherFormat = good;
  otherFormat[8] = 7;  // the format version follows the magic
  std::string damaged = good;
  damaged[good.size() / 2] = static_cast<char>(damaged[good.size() / 2] ^ 0x10);

  struct Case {
    char const* name;
    std::string bytes;
    std::string arguments;  // the image and options of the loading run
    std::string message;
  };
  for (Case const& c : {
           Case{"another image", good, imagePath("tim2_updates"),
                "saved from another image (" FIRMWARE_ELF " as it was then)"},
           Case{"another board version", encodeState(older, *board.save()), FIRMWARE_ELF,
                "saved by vboard 0.9; this is vboard "},
           Case{"another format", rechecked(otherFormat), FIRMWARE_ELF,
                "a saved state of format version 7; this vboard reads version 1"},
           Case{"a damaged byte", damaged, FIRMWARE_ELF, "damaged or truncated: its checksum does not match"},
           Case{"a truncated file", good.substr(0, good.size() / 3), FIRMWARE_ELF,
                "damaged or truncated: its checksum does not match"},
           Case{"a header cut short", good.substr(0, 10), FIRMWARE_ELF,
                "damaged or truncated: it ends inside its header"},
           Case{"no state at all", "hello\n", FIRMWARE_ELF, "not a saved state of the board"},
           Case{"another stuck bit", good, std::string(FIRMWARE_ELF) + " --stuck RCC.CR:17=0",
                "saved with no --fault or --stuck; this run has the board options \"--stuck RCC.CR:17=0\""},
       }) {
    SCOPED_TRACE(c.name);
    std::string const path = temporary("refused.state"), vcd = temporary("refused.vcd");
    spit(path, c.bytes);
    spit(vcd, "kept\n");
    Outcome const r = runVboard(c.arguments + " --load-state " + path + " --vcd " + vcd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "nothing ran";
    EXPECT_EQ(r.err.find("vboard: --load-state " + path + ": " + c.message), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(slurp(vcd), "kept\n") << "the outputs keep what they held";
  }

  // The Board refuses it the same way, and stays as it was.
  spit(saved, damaged);
  Picoseconds const before = board.now();
  EXPECT_THROW(board.loadState(saved), StateError);
  EXPECT_EQ(board.now(), before);
  EXPECT_THROW(board.loadState(temporary("missing.state")), StateError);

  // A run continued in place would overwrite its input: the outputs' check refuses it.
  Outcome const same = runVboard(std::string(FIRMWARE_ELF) + " --load-state " + saved + " --save-state " + saved);
  EXPECT_EQ(same.status, 2);
  EXPECT_NE(same.err.find("--save-state " + saved + ": that is the --load-state input"), std::string::npos) << same.err;
}
