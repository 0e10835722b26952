/*
 * Writes what a profiler recorded in three text formats: collapsed stacks, callgrind and an SVG
 * flame graph. The factory functions at the end build one sink per format around an output file
 * and a profiler that several sinks can share. When the run finishes, the common base settles the
 * profiler first, then has the format render into a string and writes that in one go. Collapsed
 * stacks and the flame graph read the call tree, while callgrind reads the per-block counts and
 * the recorded calls and needs the board to map addresses to source lines.
 */
#include "profile_output.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "xml_text.h"

namespace vboard {

namespace {

// Holds the order the formats rely on: settle, render, write. A derived class only supplies the
// rendering, which gets the profiler as const and so sees figures that no longer move.
class ProfileSink : public OutputSink {
 public:
  ProfileSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler)
      : file_(std::move(file)), profiler_(std::move(profiler)) {}
  OutputFile* file() override { return file_.get(); }
  std::optional<std::string> finish(RunSummary const&, Board const& board) override {
    // Without this the cycles since the last block start would be in no node or block. A second
    // sink on the same profiler can settle again at no cost: the clock has not moved and the
    // running block is already closed.
    profiler_->settle();
    std::ostringstream text;
    write(text, *profiler_, board);
    file_->write(text.str());
    return std::nullopt;
  }

 protected:
  virtual void write(std::ostream& out, Profiler const& profiler, Board const& board) const = 0;

 private:
  std::unique_ptr<OutputFile> file_;
  std::shared_ptr<Profiler> profiler_;
};

// The names of a node's path from the first frame down, joined by ';'.
std::string stackOf(Profiler const& profiler, uint32_t node) {
  // Pointers avoid copying each name while walking up; they stay valid because the const profiler
  // adds no functions meanwhile. The walk meets the innermost function first, hence the reverse
  // pass below. Node 0 has no name of its own and gives an empty string.
  std::vector<std::string const*> names;
  for (; node != 0; node = profiler.nodes()[node].parent) {
    names.push_back(&profiler.functions()[profiler.nodes()[node].function].name);
  }
  std::string stack;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    stack += (stack.empty() ? "" : ";") + **name;
  }
  return stack;
}

class CollapsedStacks : public ProfileSink {
 public:
  CollapsedStacks(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler, bool instructions)
      : ProfileSink(std::move(file), std::move(profiler)), instructions_(instructions) {}

 private:
  void write(std::ostream& out, Profiler const& profiler, Board const&) const override {
    std::map<std::string, std::pair<uint64_t, uint64_t>> stacks;  // sorted, and one line per distinct path
    // Starts past the root, which stands for no function and would give a line with an empty
    // stack.
    for (uint32_t i = 1; i < profiler.nodes().size(); ++i) {
      Profiler::Node const& node = profiler.nodes()[i];
      if (node.cycles || node.instructions) {
        // Two functions can share a display name, so distinct nodes may give the same text; their
        // costs are added into one line.
        auto& [cycles, instructions] = stacks[stackOf(profiler, i)];
        cycles += node.cycles;
        instructions += node.instructions;
      }
    }
    for (auto const& [stack, cost] : stacks) {
      out << stack << ' ' << cost.first;
      if (instructions_) {
        out << ' ' << cost.second;
      }
      out << '\n';
    }
  }
  bool instructions_;
};

// Cycles and instructions at one source line.
struct Cost {
  uint64_t cycles = 0, instructions = 0;
};
using Lines = std::map<std::pair<std::string, unsigned>, Cost>;  // by file and line

// Each block's cycles over the lines of its instructions: each instruction's own price at zero
// wait states times the runs that reached it, and the block's dynamic rest (flash and bus waits,
// the refill of its branch) on the line of its last instruction.
std::map<uint32_t, Lines> exclusiveLines(Profiler const& profiler, Board const& board) {
  // Keyed by function index, so a function's blocks, inlined files included, gather under one
  // entry.
  std::map<uint32_t, Lines> functions;
  for (Profiler::Block const* block : profiler.blocks()) {
    Lines& lines = functions[block->function];
    std::vector<uint64_t> const reached = block->instructionRuns();
    uint64_t priced = 0;
    std::vector<std::pair<std::string, unsigned>> places;
    std::vector<Cost> costs;
    for (size_t i = 0; i < block->offsets.size(); ++i) {
      CodeLocation const where = board.codeLocation(block->pc + block->offsets[i]);
      // The price of instruction i is the difference between the static cost of the first i + 1
      // instructions and that of the first i.
      uint32_t const price = board.staticCycles(block->pc, static_cast<uint32_t>(i + 1)) -
                             board.staticCycles(block->pc, static_cast<uint32_t>(i));
      places.emplace_back(where.file.empty() ? "???" : where.file, where.line);
      costs.push_back(Cost{price * reached[i], reached[i]});
      priced += price * reached[i];
    }
    if (priced > block->cycles) {  // cannot happen while the cycle model charges what it prices
      costs.assign(costs.size(), Cost{});
      costs.front().cycles = block->cycles;
    } else {
      // For example, prices 1, 2, 1 reached 10, 10 and 9 times make 39 priced cycles; if the block
      // cost 50, the last instruction gets 9 + 11 = 20. The check above keeps this unsigned
      // subtraction from wrapping.
      costs.back().cycles += block->cycles - priced;
    }
    for (size_t i = 0; i < costs.size(); ++i) {
      lines[places[i]].cycles += costs[i].cycles;
      lines[places[i]].instructions += costs[i].instructions;
    }
  }
  for (uint32_t f = 0; f < profiler.functions().size(); ++f) {
    if (profiler.functions()[f].looseCycles) {
      Lines& lines = functions[f];
      std::string const file = lines.empty() ? "???" : lines.begin()->first.first;
      lines[{file, 0}].cycles += profiler.functions()[f].looseCycles;
    }
  }
  return functions;
}

class Callgrind : public ProfileSink {
 public:
  Callgrind(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler, std::string image)
      : ProfileSink(std::move(file), std::move(profiler)), image_(std::move(image)) {}

 private:
  void write(std::ostream& out, Profiler const& profiler, Board const& board) const override {
    std::map<uint32_t, Lines> const functions = exclusiveLines(profiler, board);
    // The entry address decides the file, so that the definition and every cfl= reference to a
    // function agree. Exceptions have no code address and fall through to the first file among
    // their lines.
    auto const fileOf = [&](uint32_t function) {
      Profiler::Function const& named = profiler.functions()[function];
      if (std::string entry = named.exception ? "" : board.codeLocation(named.address).file; !entry.empty()) {
        return entry;
      }
      auto const lines = functions.find(function);
      return lines == functions.end() || lines->second.empty() ? std::string("???")
                                                               : lines->second.begin()->first.first;
    };
    auto const entryLine = [&](uint32_t function) {
      Profiler::Function const& f = profiler.functions()[function];
      return f.exception ? 0u : board.codeLocation(f.address).line;
    };
    std::map<uint32_t, std::vector<Profiler::Call>> calls;
    for (Profiler::Call const& call : profiler.calls()) {
      // Call records must follow the fn= line of their caller, so they are grouped by it first.
      calls[call.caller].push_back(call);
    }
    out << "# callgrind format\nversion: 1\ncreator: vboard\ncmd: " << image_
        << "\npositions: line\nevents: Cycles Instructions\nsummary: " << profiler.totalCycles() << ' '
        << profiler.totalInstructions() << "\n";
    for (uint32_t f = 0; f < profiler.functions().size(); ++f) {
      auto const lines = functions.find(f);
      auto const called = calls.find(f);
      // The profiler lists every sized function symbol of the image; those that neither cost
      // anything nor called anything are left out.
      if (lines == functions.end() && called == calls.end()) {
        continue;
      }
      // Tracks the file the reader currently assumes. Cost lines carry only a line number, so an
      // fi= line must precede the first one from another file, as with inlined code.
      std::string file = fileOf(f);
      out << "\nfl=" << file << "\nfn=" << profiler.functions()[f].rawName << "\n";
      if (lines != functions.end()) {
        for (auto const& [place, cost] : lines->second) {
          if (place.first != file) {
            file = place.first;
            out << "fi=" << file << "\n";
          }
          out << place.second << ' ' << cost.cycles << ' ' << cost.instructions << "\n";
        }
      }
      if (called != calls.end()) {
        for (Profiler::Call const& call : called->second) {
          bool const fromException = profiler.functions()[f].exception;
          CodeLocation const site = fromException ? CodeLocation{} : board.codeLocation(call.site);
          std::string const siteFile = site.file.empty() ? fileOf(f) : site.file;
          if (siteFile != file) {
            file = siteFile;
            out << "fi=" << file << "\n";
          }
          // The line after calls= holds the call site and the callee's inclusive cost, which
          // callgrind readers keep apart from the caller's own cost. The names here must be the
          // same raw names as in the fn= lines for the two to be linked.
          out << "cfl=" << fileOf(call.callee) << "\ncfn=" << profiler.functions()[call.callee].rawName
              << "\ncalls=" << call.count << ' ' << entryLine(call.callee) << "\n"
              << site.line << ' ' << call.cycles << ' ' << call.instructions << "\n";
        }
      }
    }
    out << "\ntotals: " << profiler.totalCycles() << ' ' << profiler.totalInstructions() << "\n";
  }
  std::string image_;
};

class FlameGraph : public ProfileSink {
 public:
  using ProfileSink::ProfileSink;

 private:
  static constexpr double kWidth = 1200, kRow = 17, kMargin = 10;

  void write(std::ostream& out, Profiler const& profiler, Board const&) const override {
    std::vector<Profiler::Node> const& nodes = profiler.nodes();
    std::vector<uint64_t> inclusive(nodes.size(), 0);
    std::vector<unsigned> depth(nodes.size(), 0);
    unsigned deepest = 0;
    // Going backwards works because a child is created after its parent: each node's sum is
    // complete before it is added to the parent.
    for (size_t i = nodes.size(); i-- > 0;) {
      inclusive[i] += nodes[i].cycles;
      if (i > 0) {
        inclusive[nodes[i].parent] += inclusive[i];
      }
    }
    for (size_t i = 1; i < nodes.size(); ++i) {  // parents come first
      depth[i] = depth[nodes[i].parent] + 1;
      deepest = std::max(deepest, depth[i]);
    }
    // At least 1, so that an empty profile does not divide by zero below.
    uint64_t const total = std::max<uint64_t>(inclusive[0], 1);
    // Two rows more than the deepest stack leave room for the caption. With a depth of 3 the
    // height is 17 * 5 + 20 = 105, the first frames sit at y 78 and the deepest at 44.
    double const height = kRow * (deepest + 2) + 2 * kMargin;
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth + 2 * kMargin << "\" height=\"" << height
        << "\" font-family=\"monospace\" font-size=\"11\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kMargin << "\" y=\"" << kMargin + 12 << "\">" << total
        << " modelled cycles; hover over a frame for its function, cycles and share</text>\n";
    // Children left to right by name, each from where its elder siblings end.
    std::vector<double> x(nodes.size(), kMargin);
    std::vector<uint32_t> order = {0};
    // The list grows while it is walked, parents before children, so a node's left edge is known
    // before its children are placed from it.
    for (size_t next = 0; next < order.size(); ++next) {
      uint32_t const node = order[next];
      std::vector<uint32_t> children = nodes[node].children;
      std::sort(children.begin(), children.end(), [&](uint32_t a, uint32_t b) {
        return profiler.functions()[nodes[a].function].name < profiler.functions()[nodes[b].function].name;
      });
      double left = x[node];
      for (uint32_t child : children) {
        x[child] = left;
        // What the children leave free on the right is the parent's own cost. Of 1000 cycles, a
        // frame with 600 is 720 wide; children with 200 and 300 take 240 and 360, and the
        // remaining 120 are its own 100 cycles.
        left += kWidth * static_cast<double>(inclusive[child]) / static_cast<double>(total);
        order.push_back(child);
      }
    }
    for (uint32_t node : order) {
      if (node == 0 || inclusive[node] == 0) {
        continue;
      }
      Profiler::Function const& f = profiler.functions()[nodes[node].function];
      double const width = kWidth * static_cast<double>(inclusive[node]) / static_cast<double>(total);
      double const y = height - kMargin - kRow * depth[node];
      std::string const name = xmlEscaped(f.name);
      // The hue follows from the name, so a function keeps its colour wherever it appears in the
      // graph: 10 to 49 for code, and a fixed 200 sets exceptions apart.
      unsigned const hue = static_cast<unsigned>(std::hash<std::string>{}(f.name) % 40);
      out << "<g><title>" << name << ": " << inclusive[node] << " cycles, "
          << number(100.0 * static_cast<double>(inclusive[node]) / static_cast<double>(total), 2) << " %</title>"
          << "<rect x=\"" << number(x[node], 3) << "\" y=\"" << number(y, 1) << "\" width=\"" << number(width, 3)
          << "\" height=\"" << kRow - 1 << "\" fill=\"hsl(" << (f.exception ? 200 : 10 + hue) << ",80%,60%)\"/>";
      // Reckons 7 pixels per character. A bar 100 wide fits 14, so a longer name is cut to 12 and
      // two dots; below 3 there is no label, which also keeps fits - 2 positive. Escaping comes
      // after the cut, so no escape sequence is split.
      size_t const fits = static_cast<size_t>(width / 7);
      if (fits >= 3) {
        std::string label = f.name.size() <= fits ? f.name : f.name.substr(0, fits - 2) + "..";
        out << "<text x=\"" << number(x[node] + 2, 3) << "\" y=\"" << number(y + kRow - 5, 1) << "\">" << xmlEscaped(label)
            << "</text>";
      }
      out << "</g>\n";
    }
    out << "</svg>\n";
  }
};

}  // namespace

std::unique_ptr<OutputSink> collapsedStacksSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler,
                                                bool instructions) {
  return std::make_unique<CollapsedStacks>(std::move(file), std::move(profiler), instructions);
}

std::unique_ptr<OutputSink> callgrindSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler,
                                          std::string image) {
  return std::make_unique<Callgrind>(std::move(file), std::move(profiler), std::move(image));
}

std::unique_ptr<OutputSink> flameGraphSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler) {
  return std::make_unique<FlameGraph>(std::move(file), std::move(profiler));
}

}  // namespace vboard
