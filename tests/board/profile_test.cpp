// The profiler: a known split of cycles in all three formats (collapsed stacks, callgrind, flame
// graph), and the firmware's profile against the run's cycle count.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "images.h"
#include "profile_output.h"

namespace {

using vboard::Board;
using vboard::OutputFile;
using vboard::OutputSink;
using vboard::Profiler;

// Profiles a run and checks what the profile writers make of it. The fixture attaches a Profiler
// to a Board, runs an image and settles the profiler; written() then passes it through a sink into
// a temporary file and reads the text back. stacks() and callgrind() parse that text into maps of
// costs, which the tests compare with known figures and with the board's own cycle and instruction
// counters. The last test does the same through vboard's command line.
std::string slurp(std::string const& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// What one sink writes at the end of the run.
std::string written(Board const& board,
                    std::function<std::unique_ptr<OutputSink>(std::unique_ptr<OutputFile>)> const& make) {
  std::string const path = ::testing::TempDir() + "/profile-" + std::to_string(getpid());
  auto file = std::make_unique<OutputFile>("--profile", path);
  EXPECT_TRUE(file->open());
  std::unique_ptr<OutputSink> const sink = make(std::move(file));
  EXPECT_FALSE(sink->finish(vboard::RunSummary{}, board));
  // The sink owns the file by now, so it is closed through the sink. That has to come before
  // reading it back, or text still buffered would be missing.
  EXPECT_TRUE(sink->file()->close());
  std::string text = slurp(path);
  std::remove(path.c_str());
  return text;
}

struct Cost {
  uint64_t cycles = 0, instructions = 0;
  bool operator==(Cost const& other) const { return cycles == other.cycles && instructions == other.instructions; }
};

// Collapsed stacks with instructions: "a;b;c CYCLES INSTRUCTIONS" per line.
std::map<std::string, Cost> stacks(std::string const& text) {
  std::map<std::string, Cost> result;
  std::istringstream lines(text);
  // The first group is greedy and takes all but the last two numbers, so function names with
  // spaces in them stay whole.
  std::regex const form(R"((.+) (\d+) (\d+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch parts;
    EXPECT_TRUE(std::regex_match(line, parts, form)) << line;
    // Assigns instead of adding: if a stack came on two lines, the first cost would be lost and
    // the totals would no longer match the board's.
    result[parts[1]] = Cost{std::stoull(parts[2]), std::stoull(parts[3])};
  }
  return result;
}

// Callgrind: the exclusive cost of each function (its cost lines) and the inclusive cost of each
// call (the cost line after "calls="), by caller and callee.
struct Callgrind {
  std::map<std::string, Cost> exclusive;
  std::map<std::pair<std::string, std::string>, Cost> calls;
  uint64_t summary = 0;
};

Callgrind callgrind(std::string const& text) {
  Callgrind result;
  std::istringstream lines(text);
  std::string function, callee;
  // Set by a "calls=" line and used up by the next cost line, which goes to the call. Cost lines
  // after that count for the function itself again.
  bool callCost = false;
  std::regex const cost(R"((\d+) (\d+) (\d+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch parts;
    // rfind with position 0 is a prefix test, so "cfn=" is not taken for "fn=". Lines of no known
    // form, such as headers, are passed over.
    if (line.rfind("fn=", 0) == 0) {
      function = line.substr(3);
    } else if (line.rfind("cfn=", 0) == 0) {
      callee = line.substr(4);
    } else if (line.rfind("calls=", 0) == 0) {
      callCost = true;
    } else if (line.rfind("summary: ", 0) == 0) {
      result.summary = std::stoull(line.substr(9));
    } else if (std::regex_match(line, parts, cost)) {
      // The first number of a cost line is its position and is not used. Costs are added up
      // because a function can have several such lines.
      Cost& into = callCost ? result.calls[{function, callee}] : result.exclusive[function];
      into.cycles += std::stoull(parts[2]);
      into.instructions += std::stoull(parts[3]);
      callCost = false;
    }
  }
  return result;
}

class ProfiledRun : public ::testing::Test {
 protected:
  // The profiler is attached before the image is loaded, so it sees the run from its first cycle.
  // It is settled before a sink reads it; the tests that call board.runFor again must settle it
  // again.
  void run(std::string const& image, vboard::Picoseconds time) {
    board.observe(profiler.get());
    board.load(image);
    board.runFor(time);
    profiler->settle();
  }
  std::string collapsed() {
    return written(board, [&](auto file) { return vboard::collapsedStacksSink(std::move(file), profiler, true); });
  }
  std::string calls() {
    return written(board, [&](auto file) { return vboard::callgrindSink(std::move(file), profiler, "image"); });
  }

  Board board;
  // Has to come after board: members are built in the order they are declared, and the profiler is
  // made from the board. The sinks share its ownership.
  std::shared_ptr<Profiler> profiler = std::make_shared<Profiler>(board);
};

TEST_F(ProfiledRun, KnownSplitInEveryFormat) {
  run(imagePath("profile_split"), vboard::milliseconds(10));
  ASSERT_EQ(board.exitStatus(), 0);
  std::string const split = "Reset_Handler;main;run_split;";

  std::map<std::string, Cost> const profile = stacks(collapsed());
  std::string nameless;  // the frame of the code without a symbol, named by its address
  for (auto const& [stack, cost] : profile) {
    std::smatch parts;
    // regex_match wants the whole stack to fit, so the same frame with count_down on top of it is
    // not picked up here.
    if (std::regex_match(stack, parts, std::regex(split + "(0x[0-9A-F]{8})"))) {
      nameless = parts[1];
      EXPECT_FALSE(board.symbolAt(static_cast<uint32_t>(std::stoul(nameless, nullptr, 16)))) << nameless;
    }
  }
  // The tables below use this name as a key, so there is no point in going on without it.
  ASSERT_FALSE(nameless.empty());
  struct Expected {
    std::string stack;
    Cost cost;
  };
  // Exclusive costs, without what a function calls. The count_down rows fit 3n + 2 cycles and 2n +
  // 1 instructions with n at 400, 100, 10 and 50: for 400 that is 1202 and 801. [PendSV] holds 24
  // cycles in which no instruction ran, and light's tail call leaves count_down directly under
  // run_split.
  for (Expected const& e : {
           Expected{"heavy", {10, 4}},
           Expected{"heavy;count_down", {1202, 801}},
           Expected{"light", {3, 2}},
           Expected{"count_down", {302, 201}},  // light's tail call
           Expected{nameless, {10, 4}},
           Expected{nameless + ";count_down", {32, 21}},
           Expected{"[PendSV]", {24, 0}},
           Expected{"[PendSV];PendSV_Handler", {7, 4}},
           Expected{"[PendSV];PendSV_Handler;count_down", {152, 101}},
       }) {
    auto const found = profile.find(split + e.stack);
    ASSERT_NE(found, profile.end()) << e.stack;
    EXPECT_EQ(found->second.cycles, e.cost.cycles) << e.stack;
    EXPECT_EQ(found->second.instructions, e.cost.instructions) << e.stack;
  }
  Cost total;
  for (auto const& [stack, cost] : profile) {
    total.cycles += cost.cycles;
    total.instructions += cost.instructions;
  }
  // Exclusive costs count a cycle once, so their sum must be the run's total with nothing lost or
  // doubled.
  EXPECT_EQ(total.cycles, board.cycles());
  EXPECT_EQ(total.instructions, board.instructions());

  Callgrind const grind = callgrind(calls());
  EXPECT_EQ(grind.summary, board.cycles());
  // Callgrind merges a function over all its callers: count_down is 1202 + 302 + 32 + 152 = 1688
  // cycles and 801 + 201 + 21 + 101 = 1124 instructions.
  std::map<std::string, Cost> const exclusive = {
      {"count_down", {1688, 1124}}, {"heavy", {10, 4}},    {"light", {3, 2}},
      {"PendSV_Handler", {7, 4}},   {"[PendSV]", {24, 0}}, {nameless, {10, 4}}};
  uint64_t cycles = 0;
  for (auto const& [function, cost] : grind.exclusive) {
    cycles += cost.cycles;
    // Functions outside the table, such as main, count only towards the sum.
    if (exclusive.count(function)) {
      EXPECT_EQ(cost, exclusive.at(function)) << function << ": " << cost.cycles << " " << cost.instructions;
    }
  }
  EXPECT_EQ(cycles, board.cycles());
  // Inclusive costs: heavy is its own 10 cycles plus count_down's 1202, so 1212. [PendSV] is 24 +
  // 7 + 152 = 183.
  std::map<std::pair<std::string, std::string>, Cost> const inclusive = {
      {{"run_split", "heavy"}, {1212, 805}},
      {{"heavy", "count_down"}, {1202, 801}},
      {{"run_split", "light"}, {3, 2}},
      {{"run_split", "count_down"}, {302, 201}},
      {{"run_split", nameless}, {42, 25}},
      {{"run_split", "[PendSV]"}, {183, 105}},
      {{"[PendSV]", "PendSV_Handler"}, {159, 105}},
      {{"PendSV_Handler", "count_down"}, {152, 101}}};
  for (auto const& [call, cost] : inclusive) {
    ASSERT_TRUE(grind.calls.count(call)) << call.first << " -> " << call.second;
    EXPECT_EQ(grind.calls.at(call), cost) << call.first << " -> " << call.second;
  }

  std::string const svg = written(board, [&](auto file) { return vboard::flameGraphSink(std::move(file), profiler); });
  // A multimap, because a function has one frame for each stack it appears in, as count_down does.
  std::multimap<std::string, std::string> frames;  // function -> "cycles, share"
  std::regex const title(R"(<title>([^<]*): (\d+ cycles, [0-9.]+ %)</title>)");
  for (std::sregex_iterator it(svg.begin(), svg.end(), title), end; it != end; ++it) {
    frames.emplace((*it)[1], (*it)[2]);
  }
  // Builds the text a frame's title should have, with the share taken of the whole run and rounded
  // to two places.
  auto const share = [&](uint64_t part) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu cycles, %.2f %%", static_cast<unsigned long long>(part),
                  100.0 * static_cast<double>(part) / static_cast<double>(board.cycles()));
    return std::string(text);
  };
  for (auto const& [function, part] : std::multimap<std::string, uint64_t>{{"heavy", 1212},
                                                                           {"count_down", 1202},
                                                                           {"count_down", 302},
                                                                           {"count_down", 152},
                                                                           {"light", 3},
                                                                           {"[PendSV]", 183},
                                                                           {"PendSV_Handler", 159},
                                                                           {nameless, 42}}) {
    auto const [first, last] = frames.equal_range(function);
    EXPECT_TRUE(std::any_of(first, last, [&](auto const& frame) { return frame.second == share(part); }))
        << function << " " << share(part);
  }
  // The bottom frame contains all the others, so its share is 100 %.
  EXPECT_EQ(frames.find("Reset_Handler")->second, share(board.cycles()));
}

// A reset starts the stack afresh: the second run adds the same stacks again, nothing deeper.
TEST_F(ProfiledRun, ResetStartsTheStackAfresh) {
  run(imagePath("profile_split"), vboard::milliseconds(10));
  // Kept because the reset starts the board's cycle count again, while the profiler goes on
  // adding.
  uint64_t const first = board.cycles();
  board.reset();
  board.runFor(vboard::milliseconds(10));
  profiler->settle();
  std::map<std::string, Cost> const profile = stacks(collapsed());
  // Twice the single run: 2 * 1202 cycles and 2 * 801 instructions. Had the old stack stayed, the
  // second run would have landed under a longer name and left this at 1202.
  EXPECT_EQ(profile.at("Reset_Handler;main;run_split;heavy;count_down"), (Cost{2404, 1602}));
  uint64_t cycles = 0;
  for (auto const& [stack, cost] : profile) {
    cycles += cost.cycles;
    EXPECT_EQ(stack.rfind("Reset_Handler", 0), 0u) << stack;
  }
  EXPECT_EQ(cycles, first + board.cycles());
}

TEST_F(ProfiledRun, FirmwareProfileSumsToTheRunsCycles) {
  run(FIRMWARE_ELF, vboard::seconds(3));
  std::map<std::string, Cost> const profile = stacks(collapsed());
  Cost total;
  // Shows that the interrupt handler was met at all; otherwise the check inside the loop could
  // pass by never running.
  bool tick = false;
  for (auto const& [stack, cost] : profile) {
    total.cycles += cost.cycles;
    total.instructions += cost.instructions;
    if (size_t const at = stack.find("Timer::SystickInterruptHandler()"); at != std::string::npos) {
      tick = true;
      // ";[SysTick];" is 11 characters long, so it has to start 11 before the handler's name and
      // thus be the frame directly below it.
      EXPECT_EQ(stack.rfind(";[SysTick];", at), at - 11) << stack;  // interrupts are frames of their own
    }
  }
  EXPECT_TRUE(tick);
  EXPECT_EQ(total.cycles, board.cycles());
  EXPECT_EQ(total.instructions, board.instructions());
  EXPECT_EQ(callgrind(calls()).summary, board.cycles());
}

// vboard's options write the files; the instruction counts need a profile to go beside.
TEST(ProfileOptions, VboardWritesEachFile) {
  std::string const base = ::testing::TempDir() + "/profile-options-" + std::to_string(getpid());
  std::string const command = std::string(VBOARD) + " " + imagePath("profile_split") + " --quiet --profile " + base +
                              ".txt --profile-instructions --profile-callgrind " + base + ".cg --flame-graph " + base +
                              ".svg --coverage " + base + ".info";
  ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
  // The figures KnownSplitInEveryFormat works out: exclusive cost in the stacks file, and in the
  // flame graph heavy's inclusive 1212.
  EXPECT_NE(slurp(base + ".txt").find("run_split;heavy;count_down 1202 801\n"), std::string::npos);
  EXPECT_EQ(slurp(base + ".cg").rfind("# callgrind format\n", 0), 0u);
  EXPECT_NE(slurp(base + ".svg").find("<title>heavy: 1212 cycles"), std::string::npos);
  EXPECT_NE(slurp(base + ".info").find("SF:"), std::string::npos);
  for (char const* suffix : {".txt", ".cg", ".svg", ".info"}) {
    std::remove((base + suffix).c_str());
  }
  std::string const refused =
      std::string(VBOARD) + " " + imagePath("profile_split") + " --profile-instructions > /dev/null 2>&1";
  // Status 2 is the refusal of the options, distinct from the 0 of the run above. Its message is
  // expected and discarded.
  EXPECT_EQ(WEXITSTATUS(std::system(refused.c_str())), 2);
}

}  // namespace
