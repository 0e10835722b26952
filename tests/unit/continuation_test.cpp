/*
 * Checks the macros that let a Run body return in the middle and go on from there at the next
 * call. Small probe threads record their progress as letters, and a table gives, call by call, the
 * input, the expected result and the trace so far. One parameterized test replays each row on a
 * fresh thread. The tests after it look at the resume point directly, through stopping, restarting
 * and an invalid value. Run returns true while the thread has more to do and false once it has
 * ended.
 */
#include "continuation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every probe thread appends a letter to its trace for each statement it runs, so a case can check
// exactly which parts of the body one call executed. `condition` is the input its waits look at.
class Probe : public Continuation {
 public:
  // Lives in the thread object because locals of Run do not survive the return at a wait.
  std::string trace;
  bool condition = false;

  LineNumber ResumePoint() const { return _cnLine; }
  // Puts in a resume point that the body never stored, to test how BEGIN and END treat it.
  void Corrupt(LineNumber line) { _cnLine = line; }
};

class WaitUntilProbe : public Probe {
 public:
  bool Run(bool) override {
    BEGIN();
    trace += 'a';
    // A false condition returns true from Run. The next call tests the condition again without
    // repeating the 'a' above.
    WAIT_UNTIL(condition);
    trace += 'b';
    END();
  }
};

class WaitWhileProbe : public Probe {
 public:
  bool Run(bool) override {
    BEGIN();
    trace += 'a';
    WAIT_WHILE(condition);
    trace += 'b';
    END();
  }
};

class YieldProbe : public Probe {
 public:
  bool Run(bool) override {
    BEGIN();
    // The loop has no exit, so Run returns true on each call until the thread is stopped from
    // outside. A call after the first resumes behind YIELD, adds 'b', goes round and adds 'a'.
    for (;;) {
      trace += 'a';
      YIELD();
      trace += 'b';
    }
    END();
  }
};

class YieldUntilProbe : public Probe {
 public:
  bool Run(bool) override {
    BEGIN();
    trace += 'a';
    // Returns once before it looks at the condition, unlike WAIT_UNTIL, which passes straight
    // through when the condition already holds.
    YIELD_UNTIL(condition);
    trace += 'b';
    END();
  }
};

class RestartProbe : public Probe {
 public:
  bool Run(bool) override {
    BEGIN();
    trace += 'a';
    if (condition) {
      // Leaves Run with true and sets the thread back to the top, so 'b' is not reached in this
      // call.
      RESTART();
    }
    trace += 'b';
    // Ends the thread for good: Run returns false now and on later calls.
    EXIT();
    trace += 'x';  // never reached
    END();
  }
};

// A child that takes three calls to finish: it yields twice, then ends. It writes into its
// parent's trace, so the order of the parent's and the child's work shows.
class ChildProbe : public Continuation {
 public:
  // Keeps a reference, so the string must outlive the child.
  explicit ChildProbe(std::string& trace) : _trace(trace) {}
  bool Run(bool) override {
    BEGIN();
    _trace += '1';
    YIELD();
    _trace += '2';
    YIELD();
    _trace += '3';
    END();
  }

 private:
  std::string& _trace;
};

class WaitThreadProbe : public Probe {
 public:
  // The trace is a member of the base class, so it is constructed before the child that refers to
  // it and destroyed after it.
  ChildProbe child{trace};
  bool Run(bool) override {
    BEGIN();
    trace += 'a';
    // Steps the child once per call and goes on in the same call in which the child ends, so the
    // third call adds both '3' and 'b'.
    WAIT_THREAD(child);
    trace += 'b';
    END();
  }
};

class SpawnProbe : public Probe {
 public:
  ChildProbe child{trace};
  bool Run(bool) override {
    BEGIN();
    for (;;) {
      trace += 'a';
      // Sets the child back to its beginning before waiting for it. With WAIT_THREAD, the finished
      // child would add nothing on the second round.
      SPAWN(child);
      trace += 'b';
      WAIT_UNTIL(condition);
    }
    END();
  }
};

struct Call {
  bool condition;      // input before the call
  bool result;         // what Run returns
  // The trace accumulates, so a statement run twice or skipped shows up in the call where it
  // happens.
  std::string trace;   // the whole trace after the call
};

struct Case {
  const char* name;
  // Builds a new thread for each test, so no resume point carries over between rows.
  std::function<std::shared_ptr<Probe>()> make;
  std::vector<Call> calls;
};

// shared_ptr deletes the thread as a T: threads have no virtual destructor.
template <typename T>
std::function<std::shared_ptr<Probe>()> Make() {
  return [] { return std::make_shared<T>(); };
}

// A repeated last call checks that a finished thread does nothing more. In the spawn row, the
// third call ends the child and stops at the wait with "a123b"; the fourth has a true condition,
// so it goes round the loop and adds "a1".
const Case kCases[] = {
    {"WaitUntilReturnsWhileFalseAndContinuesOnceTrue",
     Make<WaitUntilProbe>(),
     {{false, true, "a"}, {false, true, "a"}, {true, false, "ab"}, {true, false, "ab"}}},
    {"WaitUntilThatAlreadyHoldsDoesNotReturn", Make<WaitUntilProbe>(), {{true, false, "ab"}}},
    {"WaitWhileIsTheNegation", Make<WaitWhileProbe>(), {{true, true, "a"}, {false, false, "ab"}}},
    {"YieldReturnsExactlyOnce",
     Make<YieldProbe>(),
     {{false, true, "a"}, {false, true, "aba"}, {false, true, "ababa"}}},
    {"YieldUntilReturnsAtLeastOnceEvenIfTheConditionHolds",
     Make<YieldUntilProbe>(),
     {{true, true, "a"}, {true, false, "ab"}}},
    {"YieldUntilWaitsForTheCondition",
     Make<YieldUntilProbe>(),
     {{false, true, "a"}, {false, true, "a"}, {true, false, "ab"}}},
    {"RestartStartsTheBodyAgainOnTheNextCall",
     Make<RestartProbe>(),
     {{true, true, "a"}, {true, true, "aa"}, {false, false, "aaab"}, {false, false, "aaab"}}},
    {"WaitThreadStepsTheChildOncePerCall",
     Make<WaitThreadProbe>(),
     {{false, true, "a1"}, {false, true, "a12"}, {false, false, "a123b"}, {false, false, "a123b"}}},
    {"SpawnRunsTheChildFromItsBeginningEachTime",
     Make<SpawnProbe>(),
     {{false, true, "a1"},
      {false, true, "a12"},
      {false, true, "a123b"},
      {true, true, "a123ba1"},
      {false, true, "a123ba12"},
      {false, true, "a123ba123b"}}},
};

class ContinuationMacros : public ::testing::TestWithParam<Case> {};

TEST_P(ContinuationMacros, RunsTheExpectedPartOfTheBodyOnEachCall) {
  Case const& c = GetParam();
  std::shared_ptr<Probe> thread = c.make();
  // The calls share one thread, since what they check is the state left by the call before.
  for (size_t i = 0; i < c.calls.size(); ++i) {
    thread->condition = c.calls[i].condition;
    EXPECT_EQ(thread->Run(false), c.calls[i].result) << "call " << i;
    EXPECT_EQ(thread->trace, c.calls[i].trace) << "call " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ContinuationMacros, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Continuation, ANewThreadIsRunningAndStartsAtTheTop) {
  WaitUntilProbe thread;
  EXPECT_TRUE(thread.IsRunning());
  // Resume point 0 means the top of the body; a wait replaces it with a nonzero line number.
  EXPECT_EQ(thread.ResumePoint(), 0);
  EXPECT_TRUE(thread.Run(false));
  EXPECT_EQ(thread.trace, "a");
  EXPECT_NE(thread.ResumePoint(), 0);
}

TEST(Continuation, StopMakesEveryLaterRunReturnFalseAndDoNothing) {
  YieldProbe thread;
  ASSERT_TRUE(thread.Run(false));
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(thread.Run(false));
  EXPECT_FALSE(thread.Run(false));
  EXPECT_EQ(thread.trace, "a");
  // 0xFFFF is the resume point that marks a stopped thread.
  EXPECT_EQ(thread.ResumePoint(), 0xFFFF);
}

TEST(Continuation, RestartAfterStopRunsTheBodyFromTheTop) {
  YieldProbe thread;
  ASSERT_TRUE(thread.Run(false));
  thread.Stop();
  thread.Restart();
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_TRUE(thread.Run(false));
  // A restart gives "aa"; resuming behind the YIELD would have given "aba".
  EXPECT_EQ(thread.trace, "aa");
}

TEST(Continuation, AnUnknownResumePointStopsTheThread) {
  YieldProbe thread;
  ASSERT_TRUE(thread.Run(false));
  // No wait in the body stands at 12345, so there is nowhere to resume: the call must add nothing
  // to the trace and leave the thread stopped.
  thread.Corrupt(12345);
  EXPECT_FALSE(thread.Run(false));
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.trace, "a");
}

// The condition holds from the start, so one call passes the wait and reaches END, with no call to
// Stop.
TEST(Continuation, ABodyThatRunsToItsEndStops) {
  WaitUntilProbe thread;
  thread.condition = true;
  EXPECT_FALSE(thread.Run(false));
  EXPECT_FALSE(thread.IsRunning());
}

}  // namespace
