// Source coverage: an image with a function that never runs and a branch taken only one way, as
// lcov's tracefile shows them, and genhtml's verdict on the file.

#include "coverage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "images.h"

namespace {

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string slurp(std::string const& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The line of the image's source that holds `text`, the first one after line `after`.
unsigned lineOf(std::string const& source, std::string const& text, unsigned after = 0) {
  std::istringstream lines(source);
  unsigned number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // Numbers start at 1, as in the tracefile, so 0 can stand for "not found". The comparison is
    // strict: a match on line `after` itself does not count.
    if (number > after && line.find(text) != std::string::npos) {
      return number;
    }
  }
  ADD_FAILURE() << text;
  return 0;
}

// One file's record of a tracefile.
struct Record {
  std::map<std::string, uint64_t> functions;              // FNDA
  std::map<unsigned, uint64_t> lines;                     // DA
  // "-" means the test itself was never executed; "0" means it was executed but never went this
  // way.
  std::map<unsigned, std::vector<std::string>> branches;  // BRDA: each outcome's count or "-"
  std::map<std::string, unsigned> totals;                 // FNF, FNH, BRF, BRH, LF, LH
};

Record recordOf(std::string const& tracefile, std::string const& source) {
  Record record;
  // The newline makes the whole path match, not just the start of a longer one.
  size_t const start = tracefile.find("SF:" + source + "\n");
  EXPECT_NE(start, std::string::npos) << source;
  std::istringstream lines(tracefile.substr(start, tracefile.find("end_of_record", start) - start));
  std::smatch parts;
  for (std::string line; std::getline(lines, line);) {
    // regex_match has to cover the whole line, so the DA pattern cannot take an FNDA or BRDA line
    // and the order of the cases is free. Lines that fit no pattern are skipped.
    if (std::regex_match(line, parts, std::regex(R"(FNDA:(\d+),(.+))"))) {
      record.functions[parts[2]] = std::stoull(parts[1]);
    } else if (std::regex_match(line, parts, std::regex(R"(DA:(\d+),(\d+))"))) {
      record.lines[std::stoul(parts[1])] = std::stoull(parts[2]);
    } else if (std::regex_match(line, parts, std::regex(R"(BRDA:(\d+),\d+,\d+,(\d+|-))"))) {
      // A source line has one BRDA entry per outcome, so they are appended in file order, where
      // the other kinds are stored under their key.
      record.branches[std::stoul(parts[1])].push_back(parts[2]);
    } else if (std::regex_match(line, parts, std::regex(R"((FNF|FNH|BRF|BRH|LF|LH):(\d+))"))) {
      record.totals[parts[1]] = std::stoul(parts[2]);
    }
  }
  return record;
}

// Every test gets a fresh run of the image. Only the tracefile's text outlives SetUp; the board
// and the profiler are gone before the test body starts.
class Coverage : public ::testing::Test {
 protected:
  void SetUp() override {
    vboard::Board board;
    auto const profiler = std::make_shared<vboard::Profiler>(board);
    // Attached before the load and the run, so that no execution goes by unobserved.
    board.observe(profiler.get());
    board.load(imagePath("coverage_probe"));
    board.runFor(vboard::milliseconds(10));
    // A fatal failure here keeps gtest from running the test body, so counts of a run that did not
    // end with status 0 are never judged.
    ASSERT_EQ(board.exitStatus(), 0);
    profiler->settle();
    std::ostringstream text;
    vboard::writeCoverage(text, *profiler, board, imagePath("coverage_probe"));
    tracefile = text.str();
  }
  std::string tracefile;
  // recordOf searches for exactly this spelling of the path, so SOURCE_DIR must be spelled as in
  // the tracefile.
  std::string const source = std::string(SOURCE_DIR) + "/tests/board/images/coverage_probe.cpp";
};

TEST_F(Coverage, NeverRunFunctionAndOneWayBranch) {
  std::string const text = slurp(source);
  Record const record = recordOf(tracefile, source);
  // Whole maps are compared, so an unexpected extra function fails too. Three of the five counts
  // are above zero, hence FNH 3 below.
  EXPECT_EQ(record.functions, (std::map<std::string, uint64_t>{
                                  {"never_called", 0}, {"small", 0}, {"large", 1}, {"classify", 1}, {"main", 1}}));
  EXPECT_EQ(record.totals.at("FNF"), 5u);
  EXPECT_EQ(record.totals.at("FNH"), 3u);
  // classify's test ran once and went one way, and so did main's guard of never_called: one
  // outcome once, the other never. never_called's test never ran: neither outcome was reached.
  unsigned const classify = lineOf(text, "void classify");
  for (unsigned const test : {lineOf(text, "if (value > 5)"), lineOf(text, "if (stackTop == 0)")}) {
    ASSERT_EQ(record.branches.count(test), 1u) << test;
    std::vector<std::string> outcomes = record.branches.at(test);
    // Which outcome is listed first does not matter, only that one ran and the other did not.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0", "1"})) << test;
  }
  EXPECT_EQ(record.branches.at(lineOf(text, "if (value & 1)")), (std::vector<std::string>{"-", "-"}));
  // Three tests with two outcomes each make 6; classify's and main's contribute one reached
  // outcome apiece, never_called's none.
  EXPECT_EQ(record.totals.at("BRF"), 6u);
  EXPECT_EQ(record.totals.at("BRH"), 2u);
  struct Line {
    unsigned line;
    uint64_t runs;
  };
  for (Line const& l : {
           // Both functions contain these calls, never_called's first; starting after classify's
           // own line finds the later pair.
           Line{lineOf(text, "large();", classify), 1},
           Line{lineOf(text, "small();", classify), 0},
           Line{lineOf(text, "void never_called"), 0},
           Line{lineOf(text, "if (value & 1)"), 0},
           Line{lineOf(text, "large();"), 0},  // never_called's arms
           Line{lineOf(text, "small();"), 0},
           Line{lineOf(text, "void large"), 1},
           Line{lineOf(text, "void small"), 0},
           Line{lineOf(text, "never_called(stackTop)"), 0},
           Line{lineOf(text, "classify(stackTop"), 1},
       }) {
    ASSERT_EQ(record.lines.count(l.line), 1u) << "line " << l.line;
    EXPECT_EQ(record.lines.at(l.line), l.runs) << "line " << l.line;
  }
  EXPECT_EQ(record.totals.at("LF"), record.lines.size());
}

TEST_F(Coverage, GenhtmlTakesTheFileWithoutWarnings) {
  // The process id keeps test runs going on at the same time out of each other's files.
  std::string const base = ::testing::TempDir() + "/coverage-" + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // genhtml reads it.
  std::ofstream(base + ".info") << tracefile;
  std::string const command =
      "genhtml --branch-coverage --demangle-cpp -q -o " + base + ".html " + base + ".info > " + base + ".out 2>&1";
  int const status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "genhtml (Debian's lcov) failed";
  // With -q and both streams redirected here, a single warning is enough to make this text
  // non-empty.
  EXPECT_EQ(slurp(base + ".out"), "");
  // The checks above are not fatal, so the files are removed even after a failure.
  EXPECT_EQ(std::system(("rm -rf " + base + ".info " + base + ".out " + base + ".html").c_str()), 0);
}

}  // namespace
