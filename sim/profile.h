#pragma once
// The board's profiler: it follows the call stack of the running image from the blocks the core
// runs (calls through BL and BLX, returns to a caller's return address through BX, POP or LDM with
// PC, tail calls and jumps into another function, exceptions as frames of their own such as
// "[SysTick]") and charges every modelled cycle and instruction to the stack that spent it. What it
// records serves the profile formats (profile_output.cpp) and source coverage (coverage.cpp).
//
// Everything the clock counts between two block starts belongs to the first block and its stack:
// its instructions, flash waits, bus waits and the refill of its branch. Exception entry, tail-chain
// and return cycles belong to the exception's frame. So the cycles of a profile sum to the run's.
// A reset, or a snapshot restored to an earlier time, starts the call stack afresh; what was
// recorded before stays.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "board.h"
#include "execution_observer.h"
#include "thumb_flow.h"

namespace vboard {

class Profiler : public ExecutionObserver {
 public:
  struct Function {
    std::string name;     // demangled, "[SysTick]" for an exception, "0x20000100" for unknown code
    std::string rawName;  // as in the ELF (the name otherwise)
    uint32_t address = 0;
    bool exception = false;
    uint64_t looseCycles = 0;  // charged outside any block: exception entry and return
  };
  // A node of the call tree: one function called through the path of its parents.
  struct Node {
    uint32_t function = 0;
    uint32_t parent = 0;
    uint64_t cycles = 0, instructions = 0;  // exclusive
    std::vector<uint32_t> children;
  };
  // A translated block with what it cost over the run (what every run touches first).
  struct Block {
    uint32_t pc = 0, size = 0;
    uint32_t instructions = 0;
    uint32_t function = 0;
    thumb::Flow flow = thumb::Flow::Other;  // of its last instruction
    uint64_t cycles = 0;
    uint64_t whole = 0;                // runs to its end
    uint64_t taken = 0, notTaken = 0;  // its final conditional branch, in the runs that reached it
    std::vector<uint64_t> partial;     // partial[k]: runs that stopped after its first k instructions
    std::vector<uint32_t> offsets;     // of its instructions
    std::vector<uint8_t> code;
    uint32_t last() const { return pc + offsets.back(); }
    uint32_t end() const { return pc + size; }
    // The times each of its instructions ran.
    std::vector<uint64_t> instructionRuns() const;
  };
  // Calls from one call site to one function (an exception: from the instruction it interrupted).
  struct Call {
    uint32_t caller = 0, callee = 0, site = 0;
    uint64_t count = 0, cycles = 0, instructions = 0;  // inclusive of the callee's calls
  };

  explicit Profiler(Board const& board);

  void blockStarted(uint32_t pc, uint32_t size, uint64_t cycles, uint64_t instructions) override;
  void exceptionEntered(unsigned exception, uint32_t returnAddress) override;
  void exceptionReturned() override;

  // Charges what ran since the last block start to it; call once the run has ended, before reading.
  void settle();

  std::vector<Function> const& functions() const { return functions_; }
  // Node 0 is the root, above the first frame and above nothing else; its cost is what ran before any block.
  std::vector<Node> const& nodes() const { return nodes_; }
  std::vector<Block const*> blocks() const;
  // Every call site's calls, those still running counted up to now.
  std::vector<Call> calls() const;
  uint64_t totalCycles() const { return totalCycles_; }
  uint64_t totalInstructions() const { return totalInstructions_; }
  // Inclusive figures per function (a function that calls itself counted once per outermost call).
  std::vector<uint64_t> inclusiveCycles() const;
  // The times each instruction that ran was executed, by address.
  std::map<uint32_t, uint64_t> instructionRuns() const;

 private:
  struct Frame {
    uint32_t node = 0, function = 0;
    uint32_t site = 0;           // the call's instruction (an exception: the one it interrupted)
    uint32_t returnAddress = 0;  // where its caller goes on (none for an exception or a root)
    bool returns = false;
    bool exception = false;
    Call* call = nullptr;  // what its caller's call site records (none for a root)
    uint64_t startCycles = 0, startInstructions = 0;
  };

  void index();
  std::optional<uint32_t> symbolAt(uint32_t pc) const;  // the function whose symbol holds pc
  uint32_t functionAt(uint32_t pc);
  uint32_t childOf(uint32_t parent, uint32_t function);
  Block& blockAt(uint32_t pc, uint32_t size, uint32_t fallback);
  void charge(uint64_t cycles, uint64_t instructions);
  void closeBlock(bool known, uint32_t next);
  void push(uint32_t function, uint32_t site, bool exception, bool returns, uint32_t returnAddress);
  // A frame's call from its caller's site begins, and ends.
  void beginCall(Frame& frame, uint32_t caller);
  void endCall(Frame const& frame);
  void pop();
  void finishExceptionReturn();

  Board const& board_;
  bool indexed_ = false;
  struct Range {
    uint32_t address, size, function;
  };
  std::vector<Range> ranges_;                       // function symbols by address
  std::unordered_map<uint32_t, uint32_t> unknown_;  // unknown code by entry address, and exceptions by number
  std::vector<Function> functions_;
  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> children_;
  std::unordered_map<uint64_t, Block> blocks_;
  std::vector<Block*> recent_;                                      // the last block seen at each hash of the address
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Call> calls_;  // by caller, site, callee
  std::vector<Frame> frames_;
  Block* running_ = nullptr;   // the block that ran last, its exit not yet followed
  uint64_t runningStart_ = 0;  // instructions before it
  bool returning_ = false;     // an exception frame whose return cycles are being charged
  bool started_ = false;
  uint64_t lastCycles_ = 0, lastInstructions_ = 0;  // the clock when last looked at
  uint64_t totalCycles_ = 0, totalInstructions_ = 0;
};

}  // namespace vboard
