// The vboard command: exit statuses, one-line errors, output files, and runs that repeat byte for
// byte.

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "images.h"

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

std::string slurp(std::string const& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// ctest runs these tests side by side: each process keeps its output files apart by its pid.
Outcome runVboard(std::string const& arguments) {
  std::string const base = ::testing::TempDir() + "/vboard-" + std::to_string(getpid());
  std::string const command = std::string(VBOARD) + " " + arguments + " > " + base + ".out 2> " + base + ".err";
  int const raw = std::system(command.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(base + ".out"), slurp(base + ".err")};
}

}  // namespace

TEST(Vboard, ExitStatusTellsHowTheRunEnded) {
  struct Case {
    std::string arguments;
    int status;
    std::string seen;  // on stdout
  };
  for (Case const& c : {
           Case{imagePath("idle") + " --time 2ms", 0, "ended:         time limit after 2.000000 ms"},
           Case{imagePath("bus_fault_forced") + " --time 2ms", 1, "TRAP: HardFault_Handler entered: hard fault"},
           Case{imagePath("semihosting_io") + " --time 2ms", 3, "semihosting exit, status 3"},
           Case{imagePath("assert_exit") + " --time 2ms --keep-running", 1, "TRAP: _exit(1)"},
       }) {
    Outcome const r = runVboard(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments;
    EXPECT_NE(r.out.find(c.seen), std::string::npos) << c.arguments << "\n" << r.out;
  }
}

TEST(Vboard, BadInputGetsOneLineAndStatus2) {
  for (std::string const& arguments :
       {std::string("/nonexistent.elf"), std::string("/proc/self/exe"), imagePath("idle") + " --bogus",
        imagePath("idle") + " --fault warm-hse", imagePath("idle") + " --stuck RCC.CR:40=1",
        imagePath("idle") + " --time 3", std::string("")}) {
    Outcome const r = runVboard(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_EQ(r.out, "") << arguments;
    ASSERT_FALSE(r.err.empty()) << arguments;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << arguments << ": " << r.err;
  }
}

TEST(Vboard, OutputsRepeatByteForByte) {
  std::string const dir = ::testing::TempDir();
  std::string outputs[2];
  for (int i = 0; i < 2; ++i) {
    std::string const base = dir + "/run-" + std::to_string(getpid()) + "-" + std::to_string(i);
    Outcome const r = runVboard(imagePath("busy_loop") + " --time 200ms --vcd " + base + ".vcd --svg " + base +
                         ".svg --json " + base + ".json --trace-mmio " + base + ".trace");
    ASSERT_EQ(r.status, 0) << r.err;
    outputs[i] = r.out;
    for (char const* extension : {".vcd", ".svg", ".json", ".trace"}) {
      outputs[i] += slurp(base + extension);
    }
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("$var wire 1 ! PF6 $end"), std::string::npos);
  EXPECT_NE(outputs[0].find("<svg"), std::string::npos);
  EXPECT_NE(outputs[0].find("\"hclk_hz\": 80000000"), std::string::npos);
  EXPECT_NE(outputs[0].find("W 0x40023800 RCC.CR"), std::string::npos);
  EXPECT_NE(outputs[0].find("PF7:          4 edges, high 50.000 ms, low 50.000 ms, period 100.000 ms"),
            std::string::npos)
      << outputs[0];
}
