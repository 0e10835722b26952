// The vboard command: exit statuses, one-line errors, output files, and runs that repeat byte for
// byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "images.h"
#include "options.h"
#include "report.h"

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
           Case{imagePath("exit_wide") + " --time=2ms", 1, "semihosting exit, status 256 (does not fit an exit status"},
           // A stall ends the run and fails it; --stop-at-stall says so, --run-on-stall runs on.
           Case{std::string(FIRMWARE_ELF) + " --fault hse-dead --time 1s", 4, "ended:         stall after 100.5"},
           Case{std::string(FIRMWARE_ELF) + " --fault hse-dead --time 1s --stop-at-stall", 4, "STALL: stalled since"},
           Case{std::string(FIRMWARE_ELF) + " --fault hse-dead --time 150ms --run-on-stall", 0,
                "  stall:         stalled since"},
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
        imagePath("idle") + " --stuck GPIOF.ODR:16=1", imagePath("idle") + " --stuck SCB.VTOR:0=1",
        imagePath("idle") + " --time 3", imagePath("idle") + " --time nans", imagePath("idle") + " --time 0x10ms",
        imagePath("idle") + " --time 1e-15s", imagePath("idle") + " --time=-2ms",
        imagePath("idle") + " --vcd-timescale 3us", imagePath("idle") + " --quiet=1", std::string("")}) {
    Outcome const r = runVboard(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_EQ(r.out, "") << arguments;
    ASSERT_FALSE(r.err.empty()) << arguments;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << arguments << ": " << r.err;
  }
}

// What a refusal says: the option, the value and why, with the valid names where there are some.
TEST(Vboard, RefusalsNameTheOptionAndTheReason) {
  struct Case {
    std::string options, error;
  };
  std::string const help = " (vboard --help lists the options)\n";
  for (Case const& c : {
           Case{"--time 1e400s", "--time 1e400s: longer than the board runs (at most 1000000 s)" + help},
           Case{"--time 0s", "--time 0s: a run must last longer than 0" + help},
           Case{"--time 0.1ps", "--time 0.1ps: shorter than the board's time step of 1 ps" + help},
           Case{"--time 1s --time=2s", "--time given twice (1s, then 2s): give it once" + help},
           Case{"--quiet --quiet", "--quiet given twice: give it once" + help},
           Case{"--stop-at-stall --run-on-stall",
                "--stop-at-stall and --run-on-stall contradict each other: give one" + help},
           Case{"--stuck RCC.CR:17=0 --stuck RCC.CR:17=1",
                "--stuck RCC.CR:17=0 and RCC.CR:17=1 contradict each other: a bit is held at one level" + help},
           Case{"--stuck RCC.CR:17=0 --stuck RCC.CR:17=0", "--stuck RCC.CR:17 given twice: give it once" + help},
           Case{"--stuck RCC.XX:1=0", "--stuck RCC.XX:1=0: RCC has no register XX (CR, PLLCFGR, CFGR, CIR, AHB1RSTR"},
           Case{"--stuck XX.CR:1=0", "--stuck XX.CR:1=0: no peripheral XX (DBGMCU, DEBUG, DWT, FLASH, FPB, FPU, GPIOA"},
           Case{"--serial-in /nonexistent", "--serial-in /nonexistent: No such file or directory\n"},
           Case{"--json - --vcd -", "--vcd and --json both name standard output (-): at most one output can go there"},
           Case{"--serial - --svg -", "--svg and --serial both name standard output (-)"},
       }) {
    Outcome const r = runVboard(imagePath("idle") + " " + c.options);
    EXPECT_EQ(r.status, 2) << c.options;
    EXPECT_EQ(r.err.find("vboard: " + c.error), 0u) << c.options << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.options << ": " << r.err;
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
    // The JSON names its own paths among the options: they differ.
    outputs[i] = std::regex_replace(outputs[i], std::regex(base), "BASE");
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("$var wire 1 ! PF6 $end"), std::string::npos);
  EXPECT_NE(outputs[0].find("<svg"), std::string::npos);
  EXPECT_NE(outputs[0].find("\"hclk_hz\": 80000000"), std::string::npos);
  EXPECT_NE(outputs[0].find("W 0x40023800 RCC.CR"), std::string::npos);
  // PF7 toggles at the first pass of the loop after its tick: a pass of the loop's modelled cycles late.
  EXPECT_NE(outputs[0].find("PF7:          4 edges, high 50.00"), std::string::npos)
      << outputs[0];
}

namespace {

std::string tempPath(std::string const& name) {
  return ::testing::TempDir() + "/vboard-" + std::to_string(getpid()) + "-" + name;
}

bool exists(std::string const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

TEST(Vboard, EveryOutputIsCheckedAndTheOthersAreStillWritten) {
  std::string const json = tempPath("beside-full.json");
  Outcome const r = runVboard(imagePath("busy_loop") + " --time 20ms --quiet --vcd /dev/full --json " + json);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vboard: --vcd /dev/full: No space left on device\n");
  EXPECT_NE(slurp(json).find("\"format\": \"vboard-run\""), std::string::npos);
}

TEST(Vboard, OutputsThatCannotBeWrittenFailBeforeTheRun) {
  // A run of 1000 s would outlast the test's time limit: the refusal comes before it.
  std::string const svg = tempPath("good.svg"), json = tempPath("good.json");
  Outcome const r =
      runVboard(imagePath("busy_loop") + " --time 1000s --vcd /nonexistent/x.vcd --svg " + svg + " --json " + json);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vboard: --vcd /nonexistent/x.vcd: No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(svg));
  EXPECT_FALSE(exists(json));
}

TEST(Vboard, RefusesTwoOutputsOnOneFileAndAnOutputOnTheImage) {
  std::string const victim = tempPath("victim.elf"), same = tempPath("same.out"), input = tempPath("serial.in");
  std::string const dangling = tempPath("dangling.vcd");
  ASSERT_EQ(std::system(("cp " + imagePath("idle") + " " + victim).c_str()), 0);
  std::ofstream(input) << "typed\n";
  unlink(dangling.c_str());
  ASSERT_EQ(symlink(same.c_str(), dangling.c_str()), 0);  // to a file that does not exist yet
  std::string const image = slurp(victim);
  struct Case {
    std::string arguments, error;
  };
  for (Case const& c : {
           Case{victim + " --vcd " + victim, "--vcd " + victim + ": that is the input image"},
           Case{victim + " --vcd " + same + " --json=" + same, "--vcd and --json name the same file " + same},
           Case{victim + " --vcd " + dangling + " --json " + same, "--vcd and --json name the same file " + same},
           Case{victim + " --serial-in " + input + " --json " + input,
                "--json " + input + ": that is the --serial-in input"},
       }) {
    Outcome const r = runVboard(c.arguments + " --time 1ms");
    EXPECT_EQ(r.status, 2) << c.arguments;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_EQ(slurp(victim), image);
  EXPECT_EQ(slurp(input), "typed\n");
  EXPECT_FALSE(exists(same));
}

// An output FIFO that nobody reads would block the run before it starts: it is waited for a few
// seconds, then refused.
TEST(Vboard, AnOutputFifoWithoutReaderIsRefused) {
  std::string const fifo = tempPath("unread.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Outcome const r = runVboard(imagePath("idle") + " --time 1ms --json " + fifo);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vboard: --json " + fifo + ": a FIFO that no process opened for reading within 5 s\n");
}

// `-` is standard output for any output; the timeline and the summary then go to stderr.
TEST(Vboard, DashWritesAnOutputToStdout) {
  struct Case {
    std::string option, starts;
  };
  for (Case const& c : {
           Case{"--json -", "{\n  \"format\": \"vboard-run\""},
           Case{"--vcd -", "$version vboard $end\n"},
           Case{"--svg -", "<svg "},
           Case{"--trace-mmio -", "# "},
       }) {
    Outcome const r = runVboard(imagePath("busy_loop") + " --time 2ms " + c.option);
    EXPECT_EQ(r.status, 0) << c.option << ": " << r.err;
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << c.option << ": " << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find("summary of "), std::string::npos) << c.option;
    EXPECT_NE(r.err.find("summary of "), std::string::npos) << c.option;
  }
}

TEST(Vboard, CommandLineTellsItsVersionAndUsage) {
  Outcome const version = runVboard("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("vboard [0-9.]+ \\(JSON layout version 1\\)\n"))) << version.out;
  Outcome const help = runVboard("-h");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--vcd-timescale UNIT"), std::string::npos);
  EXPECT_NE(help.out.find("Default: the coarsest"), std::string::npos);
  EXPECT_NE(help.out.find("a 3 s run is 3e9 steps at 1ns, 3e6 at 1us"), std::string::npos);
}

TEST(Vboard, VcdTakesTheChosenTimescale) {
  std::string const vcd = tempPath("us.vcd");
  Outcome const r = runVboard(imagePath("busy_loop") + " --time=120ms --quiet --vcd-timescale=1us --vcd " + vcd);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string const dump = slurp(vcd);
  EXPECT_NE(dump.find("$timescale 1us $end"), std::string::npos);
  EXPECT_NE(dump.find("$var wire 1 ! PF6 $end\n$var wire 1 \" PF7 $end"), std::string::npos) << dump;
  // PF7 becomes an output about 1.1 ms after reset and rises 50 ms later: in microseconds.
  std::smatch rise;
  ASSERT_TRUE(std::regex_search(dump, rise, std::regex("#([0-9]+)\n1\"")));
  EXPECT_GE(std::stoul(rise[1]), 51000u);
  EXPECT_LT(std::stoul(rise[1]), 52000u);
  EXPECT_EQ(dump.substr(dump.size() - 8), "#120000\n");
}

// Without --vcd-timescale the unit is the coarsest up to 1 us that keeps every two edges at
// different times apart: the firmware's 125 ns glitch needs 100 ns, busy_loop's edges 1 us.
TEST(Vboard, VcdTimescaleFollowsWhatThePinsNeed) {
  struct Case {
    std::string arguments, timescale;
  };
  for (Case const& c : {
           Case{std::string(FIRMWARE_ELF) + " --time 60ms", "100ns"},
           Case{imagePath("busy_loop") + " --time 120ms", "1us"},
           Case{imagePath("busy_loop") + " --time 120ms --vcd-timescale 1ns", "1ns"},
       }) {
    std::string const vcd = tempPath("auto.vcd");
    Outcome const r = runVboard(c.arguments + " --quiet --vcd " + vcd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(vcd).find("$timescale " + c.timescale + " $end"), std::string::npos) << c.arguments;
  }
}

// --window shows a stretch of the run: the VCD starts with the levels where it opens and ends
// where it closes; the SVG is titled with it and draws only what lies in it.
TEST(Vboard, WindowLimitsTheVcdAndTheSvg) {
  std::string const base = tempPath("window");
  Outcome const r = runVboard(imagePath("busy_loop") + " --time 200ms --quiet --window 60ms:120ms --vcd " + base +
                              ".vcd --svg " + base + ".svg");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string const vcd = slurp(base + ".vcd");
  EXPECT_NE(vcd.find("$enddefinitions $end\n#60000\n$dumpvars\n0!\n1\"\n$end\n#101111\n0\"\n#120000\n"),
            std::string::npos)
      << vcd;
  std::string const svg = slurp(base + ".svg");
  EXPECT_NE(svg.find("<title>" + imagePath("busy_loop") + ", 60.000000 ms to 120.000000 ms of 200.000187 ms</title>"),
            std::string::npos)
      << svg.substr(0, 400);
  // PF7: high where the window opens, one fall at 101.1 ms, then low to its end.
  EXPECT_NE(svg.find("points=\"70,105 686.677,105 686.677,135 970,135\""), std::string::npos) << svg;
  for (std::string const window : {"120ms:60ms", "1s", "x:2s"}) {
    Outcome const refused = runVboard(imagePath("busy_loop") + " --window " + window);
    EXPECT_EQ(refused.status, 2) << window;
    EXPECT_EQ(refused.err.rfind("vboard: --window " + window + ": ", 0), 0u) << refused.err;
  }
}

// The SVG labels each pin with its period and phases and marks its glitches.
TEST(Vboard, SvgLabelsPeriodsAndMarksGlitches) {
  std::string const svg = tempPath("labels.svg");
  Outcome const r = runVboard(std::string(FIRMWARE_ELF) + " --time 2100ms --quiet --svg " + svg);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string const picture = slurp(svg);
  EXPECT_TRUE(std::regex_search(picture, std::regex(">period 10[0-9]{2}\\.[0-9]{3} ms, high 9[0-9]{2}\\.[0-9]{3} ms, "
                                                    "low [0-9.]+ ms, [0-9]+ glitch(es)?</text>")))
      << picture.substr(0, 2000);
  EXPECT_TRUE(std::regex_search(picture, std::regex("stroke=\"red\" stroke-width=\"2\"><title>glitch: [0-9]+ ns "
                                                    "(high|low) at [0-9.]+ ms</title>")))
      << picture.substr(0, 2000);
}

namespace {

// vboard in the background, its stdout and stderr in `base`.out: started, then signalled.
pid_t startVboard(std::string const& arguments, std::string const& base) {
  pid_t const child = fork();
  if (child == 0) {
    std::string const command = std::string("exec ") + VBOARD + " " + arguments + " > " + base + ".out 2>&1";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// Waits until the output shows `text` (false after 5 s).
bool waitForOutput(std::string const& base, std::string const& text) {
  for (int i = 0; i < 250; ++i) {
    if (slurp(base + ".out").find(text) != std::string::npos) {
      return true;
    }
    usleep(20000);
  }
  return false;
}

// The exit status, or -1 if it did not end on its own within 10 s (it is then killed).
int waitForExit(pid_t child) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(20000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

}  // namespace

// A debugger on the board whose log is `log`: it asks why the board stopped, then lets it run.
// The connection, -1 if there was none.
int attachDebugger(std::string const& log) {
  std::smatch port;
  if (!std::regex_search(log, port, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) {
    return -1;
  }
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char reply[256];
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || write(fd, "$?#3f", 5) != 5 ||
      read(fd, reply, sizeof reply) <= 0 || write(fd, "+$c#63", 6) != 6) {
    close(fd);
    return -1;
  }
  return fd;
}

// SIGINT (Ctrl-C, also twice), SIGTERM and SIGHUP end the run where it is, running, waiting for a
// debugger or serving one, and every file is written whole: exit status 128 + the signal.
TEST(Vboard, EndingSignalsEndTheRunAndWriteEverything) {
  struct Case {
    std::string options, started;  // started: what the output shows once the run is under way
    std::vector<int> signals;
    bool debugger = false;  // a debugger is attached and has the board running
  };
  std::string const run = " --time 1000s";
  int runs = 0;
  for (Case const& c : {
           Case{run, "PF7", {SIGINT}},
           Case{run, "PF7", {SIGINT, SIGINT}},
           Case{run, "PF7", {SIGTERM}},
           Case{run, "PF7", {SIGHUP}},
           Case{" --gdb 0", "waiting for GDB", {SIGTERM}},
           Case{" --gdb 0 --gdb-no-wait" + run, "PF7", {SIGINT}},
           Case{" --gdb 0", "waiting for GDB", {SIGTERM}, true},
       }) {
    std::string const base = tempPath("signalled-" + std::to_string(++runs));
    std::string const name = std::string("SIG") + sigabbrev_np(c.signals[0]);
    SCOPED_TRACE(c.options + " " + name);
    for (char const* extension : {".json", ".vcd", ".trace"}) {
      std::ofstream(base + extension) << "from before\n";
    }
    pid_t const child = startVboard(imagePath("busy_loop") + c.options + " --vcd " + base + ".vcd --json " + base +
                                        ".json --trace-mmio " + base + ".trace",
                                    base);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(waitForOutput(base, c.started)) << slurp(base + ".out");
    int const debugger = c.debugger ? attachDebugger(slurp(base + ".out")) : -1;
    if (c.debugger) {
      ASSERT_GE(debugger, 0) << slurp(base + ".out");
      ASSERT_TRUE(waitForOutput(base, "PF7")) << slurp(base + ".out");
    }
    for (int const signal : c.signals) {
      kill(child, signal);
      usleep(50000);
    }
    EXPECT_EQ(waitForExit(child), 128 + c.signals[0]) << slurp(base + ".out");
    if (debugger >= 0) {
      close(debugger);
    }
    EXPECT_NE(slurp(base + ".out").find("ended:         interrupted (" + name + ") after"), std::string::npos);
    std::string const json = slurp(base + ".json");
    EXPECT_NE(json.find("\"ended\": {\"reason\": \"interrupted\", \"text\": \"interrupted (" + name +
                        ")\", \"signal\": \"" + name + "\"}"),
              std::string::npos);
    EXPECT_EQ(json.substr(json.size() - 4), "]\n}\n");
    EXPECT_NE(slurp(base + ".vcd").find("$enddefinitions $end"), std::string::npos);
    std::string const trace = slurp(base + ".trace");
    EXPECT_EQ(trace.rfind("# ", 0), 0u);
    EXPECT_EQ(trace.back(), '\n');
  }
}

// SIGPIPE from a reader that went away (| head -1) ends the run as the other signals do.
TEST(Vboard, BrokenPipeEndsTheRunAndWritesEverything) {
  std::string const json = tempPath("piped.json");
  std::string const command = "bash -c '" + std::string(VBOARD) + " " + imagePath("busy_loop") +
                              " --time 1000s --json " + json +
                              " | head -1 >/dev/null; exit ${PIPESTATUS[0]}' 2>/dev/null";
  int const raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 128 + SIGPIPE);
  EXPECT_NE(slurp(json).find("\"signal\": \"SIGPIPE\""), std::string::npos);
}

// A run that is killed outright leaves what the files held before, not an empty or cut file.
TEST(Vboard, AKilledRunLeavesTheFilesAsTheyWere) {
  std::string const base = tempPath("killed");
  for (char const* extension : {".json", ".svg", ".trace"}) {
    std::ofstream(base + extension) << "from before\n";
  }
  pid_t const child = startVboard(imagePath("busy_loop") + " --time 1000s --svg " + base + ".svg --json " + base +
                                      ".json --trace-mmio " + base + ".trace",
                                  base);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(waitForOutput(base, "PF7"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (char const* extension : {".json", ".svg", ".trace"}) {
    EXPECT_EQ(slurp(base + extension), "from before\n") << extension;
  }
}

TEST(Vboard, RepeatedEventsAreCountedOnce) {
  std::string const json = tempPath("flash.json");
  Outcome const r = runVboard(imagePath("flood_flash") + " --time 5ms --json " + json);
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch repeat;
  ASSERT_TRUE(std::regex_search(r.out, repeat,
                                std::regex("\\(repeated ([0-9]+) more times since [0-9.]+ ms\\) store of 0x[0-9A-F]+ "
                                           "into flash at 0x08010000")))
      << r.out.substr(0, 2000);
  EXPECT_GT(std::stoul(repeat[1]), 1000u);
  std::string const events = slurp(json);
  // Once when it first happens, once with the count at the end.
  size_t stores = 0;
  for (size_t at = r.out.find("into flash at 0x08010000"); at != std::string::npos;
       at = r.out.find("into flash at 0x08010000", at + 1)) {
    ++stores;
  }
  EXPECT_EQ(stores, 2u) << r.out.substr(0, 2000);
  EXPECT_NE(events.find("\"kind\": \"flash_store\""), std::string::npos);
  EXPECT_NE(events.find("\"repeats\": " + std::string(repeat[1])), std::string::npos);
}

TEST(Vboard, PinPhasesAndGlitchesOfTheFirmware) {
  Outcome const r = runVboard(std::string(FIRMWARE_ELF) + " --time 3s");
  ASSERT_EQ(r.status, 0) << r.err;
  // The LED's lows are about 100 ms each, its highs 900 ms; the reconfiguration at start-up
  // shows as glitches, not as a phase.
  std::smatch pf6;
  ASSERT_TRUE(std::regex_search(r.out, pf6,
                                std::regex("PF6: +[0-9]+ edges, high ([0-9.]+)/[0-9.]+/([0-9.]+) ms, low ([0-9.]+)/"
                                           "[0-9.]+/([0-9.]+) ms, period ([0-9.]+) ms, now low\n +([0-9]+) glitch"
                                           "(?:es)?: ([^\n]*)\n")))
      << r.out;
  for (int i : {1, 2}) {
    EXPECT_NEAR(std::stod(pf6[i]), 900, 1) << pf6[0];
  }
  for (int i : {3, 4}) {
    EXPECT_NEAR(std::stod(pf6[i]), 100, 1) << pf6[0];
  }
  EXPECT_NEAR(std::stod(pf6[5]), 1000, 1) << pf6[0];
  // Every glitch comes from the pin's set-up in bring-up: before the tick starts.
  std::smatch tick;
  ASSERT_TRUE(std::regex_search(r.out, tick, std::regex("\\[ *([0-9.]+) ms\\] SysTick started"))) << r.out;
  std::string const glitches = pf6[7];
  EXPECT_TRUE(std::regex_match(glitches, std::regex("([0-9]+ ns (low|high) at [0-9.]+ ms(, )?)+"))) << glitches;
  std::regex const at(" at ([0-9.]+) ms");
  for (auto g = std::sregex_iterator(glitches.begin(), glitches.end(), at); g != std::sregex_iterator(); ++g) {
    EXPECT_LT(std::stod((*g)[1]), std::stod(tick[1])) << glitches;
  }
}

TEST(Vboard, TrapLinesNameTheSourceLineAndDecodeTheFault) {
  struct Case {
    std::string arguments, details;  // a pattern of the trap's lines; paths are relative to the working directory
  };
  for (Case const& c : {
           Case{std::string(FIRMWARE_ELF) + " --stuck RCC.CFGR:11=1 --time 20ms",
                "TRAP: AssertionFailure\\(\"\\.\\./src/sysinit\", 139\\)\n"
                " +called from SetupClocks\\(\\) at (.*/)?src/sysinit\\.cpp:139\n"},
           Case{imagePath("bus_fault_forced") + " --time 2ms",
                "TRAP: HardFault_Handler entered: [^\n]*\n"
                " +return address 0x[0-9A-F]{8} in ReadUnmapped at (.*/)?tests/board/images/bus_fault\\.cpp:[0-9]+\n"
                " +CFSR 0x00008200: bus fault, PRECISERR \\(precise data bus error\\), BFARVALID [^\n]*\n"
                " +HFSR 0x40000000: FORCED [^\n]*\n"
                " +faulting address 0x60000000\n"},
       }) {
    Outcome const r = runVboard(c.arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.details))) << r.out;
  }
}

TEST(Vboard, JsonStringsAreValidUtf8) {
  struct Case {
    std::string text, json;
  };
  for (Case const& c : {
           Case{"plain \"quoted\" \\", "\"plain \\\"quoted\\\" \\\\\""},
           Case{"tab\there\x01", "\"tab\\u0009here\\u0001\""},
           Case{"\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x98\x80\""},
           Case{"\xFF\xFE", "\"\\ufffd\\ufffd\""},
           Case{"cut \xE2\x82", "\"cut \\ufffd\\ufffd\""},
           Case{"overlong \xC0\xAF, surrogate \xED\xA0\x80",
                "\"overlong \\ufffd\\ufffd, surrogate \\ufffd\\ufffd\\ufffd\""},
       }) {
    EXPECT_EQ(vboard::jsonString(c.text), c.json) << c.text;
  }
}

// What the firmware sends on USART6, into a file or onto stdout within the timeline; what it
// receives, from a file or stdin.
TEST(Vboard, SerialShowsWhatTheFirmwareSendsAndFeedsWhatItReceives) {
  std::string const base = ::testing::TempDir() + "/serial-" + std::to_string(getpid());
  std::ofstream(base + ".in", std::ios::binary) << "echo me\n";
  std::string const echo = imagePath("usart_echo") + " --time 5ms";

  Outcome const toFile = runVboard(echo + " --serial " + base + ".out --serial-in " + base + ".in");
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(slurp(base + ".out"), "hello, board\r\necho me\n");
  EXPECT_EQ(toFile.out.find("hello, board"), std::string::npos) << "the serial bytes went to the file";

  Outcome const toStdout = runVboard(echo + " --serial - --serial-in - < " + base + ".in");
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  // Between the timeline's lines, as the run goes: after the reset, before the summary.
  size_t const sent = toStdout.out.find("\nhello, board\r\necho me\n");
  EXPECT_NE(sent, std::string::npos) << toStdout.out;
  EXPECT_LT(toStdout.out.find("reset: "), sent) << toStdout.out;
  EXPECT_GT(toStdout.out.find("summary of "), sent) << toStdout.out;

  Outcome const missing = runVboard(echo + " --serial-in " + base + ".none");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "vboard: --serial-in " + base + ".none: No such file or directory\n");
}

// The JSON says which board ran what, with which options, and what the firmware sent.
TEST(Vboard, JsonCarriesTheBoardTheOptionsAndTheSerialBytes) {
  std::string const base = tempPath("carried");
  std::ofstream(base + ".in", std::ios::binary) << "echo me\n";
  Outcome const r = runVboard(imagePath("usart_echo") + " --time 5ms --quiet --stuck GPIOF.ODR:3=1 --serial-in " +
                              base + ".in --json " + base + ".json");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string const json = slurp(base + ".json");
  EXPECT_TRUE(std::regex_search(json, std::regex("\n  \"board_version\": \"[0-9.]+\",\n"))) << json.substr(0, 400);
  EXPECT_NE(json.find("\"arguments\": [\"" + imagePath("usart_echo") + "\", \"--time\", \"5ms\", \"--quiet\""),
            std::string::npos)
      << json.substr(0, 800);
  EXPECT_NE(json.find("\"time_ns\": 5000000,\n    \"faults\": [],\n    \"stuck\": [\"GPIOF.ODR:3=1\"],\n"
                      "    \"keep_running\": false,\n    \"stop_at_stall\": true\n"),
            std::string::npos)
      << json.substr(0, 800);
  EXPECT_NE(json.find("\"serial\": {\n    \"bytes\": 22,\n    \"bytes_not_recorded\": 0,\n"
                      "    \"text\": \"hello, board\\u000d\\u000aecho me\\u000a\",\n"
                      "    \"hex\": \"68656c6c6f2c20626f6172640d0a6563686f206d650a\"\n  }"),
            std::string::npos)
      << json;
}

// The access trace's header names its columns in the order its lines give them.
TEST(Vboard, AccessTraceHeaderMatchesItsLines) {
  std::string const trace = tempPath("columns.trace");
  Outcome const r = runVboard(imagePath("busy_loop") + " --time 2ms --quiet --trace-mmio " + trace);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(slurp(trace));
  std::string header, line;
  std::getline(lines, header);
  EXPECT_EQ(header, "# [time ms] R|W ADDRESS REGISTER VALUE SIZE pc INSTRUCTION");
  int seen = 0;
  while (std::getline(lines, line)) {
    ++seen;
    EXPECT_TRUE(std::regex_match(line, std::regex("\\[ *[0-9]+\\.[0-9]{6} ms\\] [RW] 0x[0-9A-F]{8} [A-Z0-9_.-]+ "
                                                  "0x[0-9A-F]{8} [124] pc 0x[0-9A-F]{8}")))
        << line;
  }
  EXPECT_GT(seen, 10);
}

// The README shows the synopsis the option table gives, option for option.
TEST(Vboard, ReadmeSynopsisIsTheOptionTables) {
  std::string const readme = slurp(std::string(SOURCE_DIR) + "/README.md");
  std::string const start = "```sh\nbuild/sim/vboard FIRMWARE.elf";
  size_t const at = readme.find(start);
  ASSERT_NE(at, std::string::npos);
  size_t const end = readme.find("```", at + 5);
  EXPECT_EQ(readme.substr(at + 6, end - at - 6), vboard::synopsis());
}

// The writer lays out members one per line or inline, writes empty lists as [], escapes strings
// and writes null for a number JSON cannot hold.
TEST(Vboard, JsonWriterLaysOutMembersAndWritesOnlyJson) {
  using Layout = vboard::JsonWriter::Layout;
  std::ostringstream out;
  {
    vboard::JsonWriter w(out);
    w.beginObject(Layout::Lines);
    w.member("a", 1);
    w.key("empty");
    w.beginArray(Layout::Lines);
    w.endArray();
    w.key("list");
    w.beginArray(Layout::Lines);
    for (double rate : {2.5, std::nan(""), HUGE_VAL}) {
      w.beginObject();
      w.member("text", "say \"hi\"\n");
      w.key("rate");
      w.value(rate, 1);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  EXPECT_EQ(out.str(),
            "{\n  \"a\": 1,\n  \"empty\": [],\n  \"list\": [\n"
            "    {\"text\": \"say \\\"hi\\\"\\u000a\", \"rate\": 2.5},\n"
            "    {\"text\": \"say \\\"hi\\\"\\u000a\", \"rate\": null},\n"
            "    {\"text\": \"say \\\"hi\\\"\\u000a\", \"rate\": null}\n  ]\n}\n");
}
