#include "helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

struct SystemCallCase {
  const char* name;
  std::function<long()> call;
  long result;
  bool characterDevice = false;  // the status buffer reports a character device, nothing else
};

char buffer[16];
struct stat status;

const SystemCallCase kSystemCalls[] = {
    {"open", [] { return long{_open("file", 0, 0)}; }, -1},
    {"close", [] { return long{_close(3)}; }, 0},
    {"read", [] { return long{_read(0, buffer, sizeof buffer)}; }, 0},
    {"write", [] { return long{_write(1, buffer, sizeof buffer)}; }, 0},
    {"lseek", [] { return _lseek(0, 100, 0); }, 0},
    {"fstat", [] { return long{_fstat(0, &status)}; }, 0, true},
    {"isatty", [] { return long{_isatty(1)}; }, 0},
    {"getpid", [] { return long{_getpid()}; }, 0},
    {"kill", [] { return long{_kill(0, 6)}; }, 0},
    {"aeabi_atexit", [] { return long{__aeabi_atexit(buffer, nullptr, nullptr)}; }, 0},
};

class SystemCalls : public ::testing::TestWithParam<SystemCallCase> {};

// The library reads st_mode when it decides a stream's buffering: _fstat gives that field a defined
// value (a character device) and leaves the rest of the buffer as it was.
TEST_P(SystemCalls, ReportNothingDoneAndLeaveTheirBuffersAlone) {
  std::memset(buffer, 0x5A, sizeof buffer);
  std::memset(&status, 0x5A, sizeof status);
  struct stat expected;
  std::memset(&expected, 0x5A, sizeof expected);
  if (GetParam().characterDevice) {
    expected.st_mode = S_IFCHR;
  }
  EXPECT_EQ(GetParam().call(), GetParam().result);
  for (char c : buffer) {
    ASSERT_EQ(c, 0x5A);
  }
  EXPECT_EQ(status.st_mode, expected.st_mode);
  EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0);
}

INSTANTIATE_TEST_SUITE_P(All, SystemCalls, ::testing::ValuesIn(kSystemCalls),
                         [](const ::testing::TestParamInfo<SystemCallCase>& info) { return std::string(info.param.name); });

TEST(Sbrk, FailsEveryRequestIncludingZeroBytes) {
  for (int request : {0, 1, 4, 4096, -4}) {
    EXPECT_EQ(_sbrk(request), reinterpret_cast<void*>(-1)) << request;
  }
}

TEST(Exit, NeverReturns) {
  // _exit spins for ever: run it in a child process and see it still running after a while.
  EXPECT_EXIT(
      {
        alarm(1);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGALRM), "");
}

}  // namespace
