#pragma once
// Cooperative threads without stacks.
//
// A thread is an object derived from Continuation whose Run() is called again and again from the
// main loop. Each call resumes the body where the previous call left it, runs until the body must
// wait, records where to resume in _cnLine and returns true. The record is the source line of the
// wait point (a "resume point"): BEGIN() switches on it and jumps straight to that point.
//
// Rules that follow from the jump:
// - Locals of Run() do not survive a wait: every call enters the body afresh. State that must
//   outlive a call lives in members of the thread.
// - No two wait or yield points of one body on the same line, none on line 0.
// - A wait may stand inside loops and if-blocks of the body, but not inside a switch of its own,
//   and no local declared before a wait point may be used after it.
// - An unknown resume point (corrupted memory) lands at END(): the thread stops.
//
// Example: a thread that blinks a pin every 500 ms.
//
//   class Blinker : public Continuation {
//    public:
//     bool Run(bool) override {
//       BEGIN();
//       for (;;) {
//         _pin = _pin ^ 1;
//         _timer.Start(500);
//         WAIT_UNTIL(_timer.Expired());
//       }
//       END();
//     }
//    private:
//     Timer _timer;
//     Out<PA_5> _pin;
//   };

#include <cstdint>

class Continuation {
 public:
  typedef uint16_t LineNumber;

  Continuation() : _cnLine(0) {}

  // The next Run does nothing and returns false.
  void Stop() { _cnLine = LineNumberInvalid; }
  // The next Run starts the body from the top.
  void Restart() { _cnLine = 0; }
  bool IsRunning() { return _cnLine != LineNumberInvalid; }

  // One step of the thread: true while it has more to do.
  virtual bool Run(bool) = 0;

 protected:
  static const LineNumber LineNumberInvalid = static_cast<LineNumber>(-1);

  LineNumber _cnLine;
};

// The fallthrough attributes tell the compiler that entering a resume point from above is meant.
#define CN_RESUME_POINT_()       \
  _cnLine = __LINE__;            \
  [[fallthrough]];               \
  case __LINE__:

#define BEGIN()              \
  bool _cnYielded = true;    \
  (void)_cnYielded;          \
  switch (_cnLine) {         \
    case 0:

#define END() \
  }           \
  Stop();     \
  return false

#define WAIT_UNTIL(condition)  \
  do {                         \
    CN_RESUME_POINT_()         \
    if (!(condition)) {        \
      return true;             \
    }                          \
  } while (0)

#define WAIT_WHILE(condition) WAIT_UNTIL(!(condition))

#define WAIT_THREAD(child) WAIT_WHILE((child).Run(false))

#define SPAWN(child)     \
  do {                   \
    (child).Restart();   \
    WAIT_THREAD(child);  \
  } while (0)

#define RESTART()  \
  do {             \
    Restart();     \
    return true;   \
  } while (0)

#define EXIT()    \
  do {            \
    Stop();       \
    return false; \
  } while (0)

#define YIELD()              \
  do {                       \
    _cnYielded = false;      \
    CN_RESUME_POINT_()       \
    if (!_cnYielded) {       \
      return true;           \
    }                        \
  } while (0)

#define YIELD_UNTIL(condition)            \
  do {                                    \
    _cnYielded = false;                   \
    CN_RESUME_POINT_()                    \
    if (!_cnYielded || !(condition)) {    \
      return true;                        \
    }                                     \
  } while (0)
