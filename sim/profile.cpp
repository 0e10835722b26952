#include "profile.h"

#include <algorithm>

#include "exceptions.h"
#include "guest_memory.h"
#include "services.h"

namespace vboard {

namespace {

constexpr size_t kRecent = 4096;
// Deeper than this, calls are not being matched by returns (a context switch, a longjmp): the stack
// starts afresh, so that it cannot grow without bound.
constexpr size_t kDepthLimit = 1000;
constexpr uint32_t kExceptionKey = 0xFFFFFF00;  // exceptions among unknown_'s entry addresses

}  // namespace

Profiler::Profiler(Board const& board) : board_(board), recent_(kRecent, nullptr) { nodes_.push_back(Node{}); }

void Profiler::index() {
  indexed_ = true;
  for (Symbol const& s : board_.symbols()) {
    if (s.function && s.size > 0) {
      ranges_.push_back(Range{s.address, s.size, static_cast<uint32_t>(functions_.size())});
      functions_.push_back(Function{s.name, s.rawName, s.address, false, 0});
    }
  }
  std::sort(ranges_.begin(), ranges_.end(), [](Range const& a, Range const& b) { return a.address < b.address; });
}

std::optional<uint32_t> Profiler::symbolAt(uint32_t pc) const {
  auto const after = std::upper_bound(ranges_.begin(), ranges_.end(), pc,
                                      [](uint32_t address, Range const& r) { return address < r.address; });
  if (after != ranges_.begin() && pc - (after - 1)->address < (after - 1)->size) {
    return (after - 1)->function;
  }
  return std::nullopt;
}

// The function whose symbol holds `pc`; code outside every symbol is named by its address.
uint32_t Profiler::functionAt(uint32_t pc) {
  if (auto const named = symbolAt(pc)) {
    return *named;
  }
  auto const [known, added] = unknown_.try_emplace(pc, static_cast<uint32_t>(functions_.size()));
  if (added) {
    functions_.push_back(Function{hex32(pc), hex32(pc), pc, false, 0});
  }
  return known->second;
}

uint32_t Profiler::childOf(uint32_t parent, uint32_t function) {
  auto const [child, added] =
      children_.try_emplace((uint64_t{parent} << 32) | function, static_cast<uint32_t>(nodes_.size()));
  if (added) {
    nodes_.push_back(Node{function, parent, 0, 0, {}});
    nodes_[parent].children.push_back(child->second);
  }
  return child->second;
}

Profiler::Block& Profiler::blockAt(uint32_t pc, uint32_t size, uint32_t fallback) {
  Block*& recent = recent_[(pc >> 1) % kRecent];
  if (recent && recent->pc == pc && recent->size == size && pc < kCcmBase) {
    return *recent;
  }
  Block& block = blocks_[(uint64_t{pc} << 32) | size];
  std::vector<uint8_t> code = board_.readMemory(pc, size);
  if (block.offsets.empty() || code != block.code) {  // new, or code in RAM that changed
    block.pc = pc;
    block.size = size;
    block.code = std::move(code);
    block.offsets.clear();
    for (uint32_t offset = 0; offset + 1 < size;) {
      block.offsets.push_back(offset);
      offset += thumb::isWide(static_cast<uint16_t>(block.code[offset] | (block.code[offset + 1] << 8))) ? 4 : 2;
    }
    uint32_t const last = block.offsets.back();
    uint8_t padded[4] = {block.code[last], block.code[last + 1], 0, 0};
    if (last + 3 < size) {
      padded[2] = block.code[last + 2];
      padded[3] = block.code[last + 3];
    }
    block.flow = thumb::flowOf(padded);
    block.function = symbolAt(pc).value_or(fallback);
    block.instructions = static_cast<uint32_t>(block.offsets.size());
    block.partial.resize(block.instructions);
  }
  recent = &block;
  return block;
}

// What the clock counted since the last look belongs to the running block and the top frame.
void Profiler::charge(uint64_t cycles, uint64_t instructions) {
  if (cycles < lastCycles_ || instructions < lastInstructions_) {  // a power-on, or a snapshot restored
    frames_.clear();
    running_ = nullptr;
    returning_ = false;
    lastCycles_ = cycles;
    lastInstructions_ = instructions;
  }
  uint64_t const spent = cycles - lastCycles_;
  uint64_t const executed = instructions - lastInstructions_;
  lastCycles_ = cycles;
  lastInstructions_ = instructions;
  totalCycles_ += spent;
  totalInstructions_ += executed;
  Node& node = nodes_[frames_.empty() ? 0 : frames_.back().node];
  node.cycles += spent;
  node.instructions += executed;
  if (running_) {
    running_->cycles += spent;
  } else if (!frames_.empty()) {
    functions_[frames_.back().function].looseCycles += spent;
  }
}

// The running block has ended; `next` is where the core goes on, when `known`.
void Profiler::closeBlock(bool known, uint32_t next) {
  Block* const block = std::exchange(running_, nullptr);
  if (!block) {
    return;
  }
  uint64_t const ran = lastInstructions_ - runningStart_;
  if (ran < block->instructions) {
    ++block->partial[ran];
    return;  // its last instruction did not run
  }
  ++block->whole;
  if (!known) {
    return;  // it left through an exception return
  }
  switch (block->flow) {
    case thumb::Flow::Call:
      if (next != block->end()) {  // not a call skipped in an IT block
        push(functionAt(next), block->last(), false, true, block->end());
      }
      break;
    case thumb::Flow::Return: {
      // To the innermost caller that goes on at `next`; none: a jump, or a tail call through a register.
      auto const returning = std::find_if(frames_.rbegin(), frames_.rend(), [&](Frame const& frame) {
        return frame.exception || (frame.returns && frame.returnAddress == next);
      });
      if (returning != frames_.rend() && !returning->exception) {
        for (auto popped = returning - frames_.rbegin() + 1; popped > 0; --popped) {
          pop();
        }
      }
      break;
    }
    case thumb::Flow::Conditional:
      ++(next == block->end() ? block->notTaken : block->taken);
      break;
    case thumb::Flow::Other:
      break;
  }
}

void Profiler::push(uint32_t function, uint32_t site, bool exception, bool returns, uint32_t returnAddress) {
  if (frames_.size() >= kDepthLimit) {
    frames_.clear();
  }
  Frame frame;
  frame.node = childOf(frames_.empty() ? 0 : frames_.back().node, function);
  frame.function = function;
  frame.site = site;
  frame.returnAddress = returnAddress;
  frame.returns = returns;
  frame.exception = exception;
  if (!frames_.empty()) {
    beginCall(frame, frames_.back().function);
  }
  frames_.push_back(frame);
}

void Profiler::beginCall(Frame& frame, uint32_t caller) {
  Call& call = calls_[{caller, frame.site, frame.function}];
  call.caller = caller;
  call.callee = frame.function;
  call.site = frame.site;
  ++call.count;
  frame.call = &call;
  frame.startCycles = lastCycles_;
  frame.startInstructions = lastInstructions_;
}

void Profiler::endCall(Frame const& frame) {
  if (frame.call) {
    frame.call->cycles += lastCycles_ - frame.startCycles;
    frame.call->instructions += lastInstructions_ - frame.startInstructions;
  }
}

void Profiler::pop() {
  endCall(frames_.back());
  frames_.pop_back();
}

void Profiler::finishExceptionReturn() {
  if (std::exchange(returning_, false) && !frames_.empty()) {
    pop();
  }
}

void Profiler::blockStarted(uint32_t pc, uint32_t size, uint64_t cycles, uint64_t instructions) {
  if (!indexed_) {
    index();
  }
  if (!started_) {
    started_ = true;
    lastCycles_ = cycles;
    lastInstructions_ = instructions;
  }
  charge(cycles, instructions);
  finishExceptionReturn();
  closeBlock(true, pc);
  if (frames_.empty() || frames_.back().exception) {
    push(functionAt(pc), 0, false, false, 0);  // a root, or the handler of an exception frame
  }
  Block& block = blockAt(pc, size, frames_.back().function);
  Frame& top = frames_.back();
  if (top.function != block.function) {
    // A tail call or a jump into another function: the frame goes on in it, as if its caller
    // had called it from the same site.
    endCall(top);
    top.function = block.function;
    top.node = childOf(nodes_[top.node].parent, block.function);
    if (top.call) {
      beginCall(top, frames_[frames_.size() - 2].function);
    }
  }
  running_ = &block;
  runningStart_ = instructions;
}

void Profiler::exceptionEntered(unsigned exception, uint32_t returnAddress) {
  if (!started_) {
    return;
  }
  charge(board_.cycles(), board_.instructions());
  finishExceptionReturn();  // a tail chain: the return part was the previous exception's
  closeBlock(true, returnAddress);
  auto const [known, added] = unknown_.try_emplace(kExceptionKey | exception, static_cast<uint32_t>(functions_.size()));
  if (added) {
    std::string const name = "[" + exceptionName(exception) + "]";
    functions_.push_back(Function{name, name, 0, true, 0});
  }
  push(known->second, returnAddress, true, false, 0);
}

void Profiler::exceptionReturned() {
  if (!started_) {
    return;
  }
  charge(board_.cycles(), board_.instructions());
  closeBlock(false, 0);
  while (!frames_.empty() && !frames_.back().exception) {
    pop();
  }
  returning_ = !frames_.empty();  // the unstacking that follows is the exception's
}

void Profiler::settle() {
  if (started_) {
    charge(board_.cycles(), board_.instructions());
    closeBlock(false, 0);
  }
}

std::vector<Profiler::Block const*> Profiler::blocks() const {
  std::vector<Block const*> list;
  for (auto const& entry : blocks_) {
    list.push_back(&entry.second);
  }
  std::sort(list.begin(), list.end(),
            [](Block const* a, Block const* b) { return a->pc != b->pc ? a->pc < b->pc : a->size < b->size; });
  return list;
}

std::vector<Profiler::Call> Profiler::calls() const {
  std::map<Call const*, Call> running;
  for (Frame const& frame : frames_) {
    if (frame.call) {
      Call& call = running.try_emplace(frame.call, Call{}).first->second;
      call.cycles += lastCycles_ - frame.startCycles;
      call.instructions += lastInstructions_ - frame.startInstructions;
    }
  }
  std::vector<Call> list;
  for (auto const& entry : calls_) {
    Call call = entry.second;
    if (auto const open = running.find(&entry.second); open != running.end()) {
      call.cycles += open->second.cycles;
      call.instructions += open->second.instructions;
    }
    list.push_back(call);
  }
  return list;
}

std::vector<uint64_t> Profiler::Block::instructionRuns() const {
  std::vector<uint64_t> counts(offsets.size());
  uint64_t reached = whole;
  for (size_t i = offsets.size(); i-- > 0;) {
    counts[i] = reached;
    reached += partial[i];  // the runs that stopped before instruction i reached the ones before it
  }
  return counts;
}

std::map<uint32_t, uint64_t> Profiler::instructionRuns() const {
  std::map<uint32_t, uint64_t> runs;
  for (auto const& [key, block] : blocks_) {
    std::vector<uint64_t> const counts = block.instructionRuns();
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i]) {
        runs[block.pc + block.offsets[i]] += counts[i];
      }
    }
  }
  return runs;
}

std::vector<uint64_t> Profiler::inclusiveCycles() const {
  std::vector<uint64_t> inclusive(functions_.size(), 0);
  std::vector<uint32_t> active(functions_.size(), 0);
  // Depth first, children after their parent: a node's subtree counts for its function unless
  // the function is already on the path above it.
  std::vector<uint64_t> subtree(nodes_.size(), 0);
  for (size_t i = nodes_.size(); i-- > 0;) {  // children are created after their parents
    subtree[i] += nodes_[i].cycles;
    if (i > 0) {
      subtree[nodes_[i].parent] += subtree[i];
    }
  }
  struct Visit {
    uint32_t node;
    bool leaving;
  };
  std::vector<Visit> stack = {{0, false}};
  while (!stack.empty()) {
    Visit const visit = stack.back();
    stack.pop_back();
    Node const& node = nodes_[visit.node];
    if (visit.node == 0) {
      for (uint32_t child : node.children) stack.push_back({child, false});
      continue;
    }
    if (visit.leaving) {
      --active[node.function];
      continue;
    }
    if (active[node.function]++ == 0) {
      inclusive[node.function] += subtree[visit.node];
    }
    stack.push_back({visit.node, true});
    for (uint32_t child : node.children) stack.push_back({child, false});
  }
  return inclusive;
}

}  // namespace vboard
