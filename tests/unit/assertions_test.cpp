/*
 * Checks that the five assertion macros evaluate their test once, let a true test pass and report
 * a false one with file and line. One table drives both parameterized tests, and a false check is
 * observed as a thrown AssertionFailed. The last part covers the helper that strips the extension
 * from a file path.
 */
#include "assertions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "assertion_double.h"

namespace {

DEFINE_THIS_FILE;

struct CheckCase {
  const char* name;
  std::function<void(bool, int&)> check;  // runs the macro over a test that counts its evaluations
  // Each table row must stay on one source line, because its own __LINE__ is compared with the
  // line the macro reports.
  unsigned line;                          // the line the macro stands on
};

// The count goes through a reference, so it survives the exception a failed check throws.
bool Counted(bool value, int& evaluations) {
  ++evaluations;
  return value;
}

// clang-format off
const CheckCase kChecks[] = {
    {"ASSERT",    [](bool v, int& n) { ASSERT(Counted(v, n)); },    __LINE__},
    {"ALLEGE",    [](bool v, int& n) { ALLEGE(Counted(v, n)); },    __LINE__},
    {"REQUIRE",   [](bool v, int& n) { REQUIRE(Counted(v, n)); },   __LINE__},
    {"ENSURE",    [](bool v, int& n) { ENSURE(Counted(v, n)); },    __LINE__},
    {"INVARIANT", [](bool v, int& n) { INVARIANT(Counted(v, n)); }, __LINE__},
};
// clang-format on

class CheckMacros : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckMacros, ATrueTestIsEvaluatedOnceAndDoesNothingMore) {
  int evaluations = 0;
  EXPECT_NO_THROW(GetParam().check(true, evaluations));
  EXPECT_EQ(evaluations, 1);
}

TEST_P(CheckMacros, AFalseTestReportsThisFileAndTheLineOfTheCheck) {
  int evaluations = 0;
  try {
    GetParam().check(false, evaluations);
    // Without this, a macro that ignored a false test would pass unnoticed, since the expectations
    // on the failure stand in the handler.
    FAIL() << "the check returned";
  } catch (AssertionFailed const& failure) {
    EXPECT_EQ(failure.file, "../tests/unit/assertions_test");
    EXPECT_EQ(failure.line, GetParam().line);
  }
  EXPECT_EQ(evaluations, 1);
}

INSTANTIATE_TEST_SUITE_P(All, CheckMacros, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// "../src/x" fills indexes 0 to 7, so index 8, where the dot stood, must hold the terminator.
static_assert(assertions::WithoutExtension("../src/x.cpp").text[8] == '\0', "the text is computed while compiling");

TEST(FileText, DropsOnlyTheExtensionOfTheLastPathElement) {
  EXPECT_STREQ(assertions::WithoutExtension("../src/sysinit.cpp").text, "../src/sysinit");
  EXPECT_STREQ(assertions::WithoutExtension("../src/heap_stress.h").text, "../src/heap_stress");
  // The only dot belongs to a directory, so nothing may be cut: a search for the last dot alone
  // would leave "../a".
  EXPECT_STREQ(assertions::WithoutExtension("../a.b/file").text, "../a.b/file");
  EXPECT_STREQ(assertions::WithoutExtension("plain").text, "plain");
}

}  // namespace
