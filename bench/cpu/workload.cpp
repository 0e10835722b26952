#include "workload.h"

#include <array>
#include <cstddef>

namespace cpu_bench {
namespace {

// Inputs come from a linear congruential generator seeded by the iteration, so that every pass
// works on fresh data and no result can be folded at compile time.
class Random {
 public:
  explicit Random(uint32_t seed) : _state(seed * 2654435761u + 1) {}
  uint32_t Next() {
    _state = _state * 1664525u + 1013904223u;
    return _state >> 8;  // the low bits of an LCG cycle fast
  }
  // A value in [low, low + span).
  int32_t Between(int32_t low, uint32_t span) { return low + static_cast<int32_t>(Next() % span); }

 private:
  uint32_t _state;
};

uint32_t Fold(uint32_t digest, uint32_t value) { return ((digest << 5) | (digest >> 27)) ^ value; }

// --- Linked list: build, reverse, merge sort, filter -------------------------------------------

struct Node {
  Node* next;
  int32_t value;
};

constexpr unsigned kListLength = 64;
Node g_nodes[kListLength];

Node* Reverse(Node* list) {
  Node* reversed = nullptr;
  while (list != nullptr) {
    Node* const next = list->next;
    list->next = reversed;
    reversed = list;
    list = next;
  }
  return reversed;
}

Node* Merge(Node* a, Node* b) {
  Node head{nullptr, 0};
  Node* tail = &head;
  while (a != nullptr && b != nullptr) {
    Node*& smaller = a->value <= b->value ? a : b;
    tail->next = smaller;
    tail = smaller;
    smaller = smaller->next;
  }
  tail->next = a != nullptr ? a : b;
  return head.next;
}

// Sorts the first `length` nodes of `list`, which has at least that many.
Node* Sort(Node* list, unsigned length) {
  if (length < 2) {
    if (list != nullptr) list->next = nullptr;
    return list;
  }
  unsigned const half = length / 2;
  Node* last = list;
  for (unsigned i = 1; i < half; ++i) last = last->next;
  Node* const second = last->next;
  last->next = nullptr;
  return Merge(Sort(list, half), Sort(second, length - half));
}

bool ListKernel(Random& random, uint32_t& digest) {
  int32_t sum = 0;
  for (unsigned i = 0; i < kListLength; ++i) {
    g_nodes[i].value = random.Between(-1000, 2001);
    g_nodes[i].next = i + 1 < kListLength ? &g_nodes[i + 1] : nullptr;
    sum += g_nodes[i].value;
  }
  Node* list = Reverse(&g_nodes[0]);
  if (list != &g_nodes[kListLength - 1]) return false;
  list = Sort(list, kListLength);

  // Unlink the multiples of three; what stays must be sorted, and the two parts must add up.
  unsigned kept = 0;
  unsigned removed = 0;
  int32_t keptSum = 0;
  int32_t removedSum = 0;
  Node** link = &list;
  int32_t previous = INT32_MIN;
  while (*link != nullptr) {
    Node* const node = *link;
    if (node->value < previous) return false;
    previous = node->value;
    if (node->value % 3 == 0) {
      *link = node->next;
      ++removed;
      removedSum += node->value;
    } else {
      link = &node->next;
      ++kept;
      keptSum += node->value;
    }
  }
  if (kept + removed != kListLength || keptSum + removedSum != sum) return false;
  digest = Fold(digest, kept);
  digest = Fold(digest, static_cast<uint32_t>(list != nullptr ? list->value : 0));
  return true;
}

// --- Matrix product, checked by Freivalds' identity C x = A (B x) -----------------------------

constexpr unsigned kOrder = 10;
using Matrix = std::array<std::array<int32_t, kOrder>, kOrder>;
using Vector = std::array<int32_t, kOrder>;
Matrix g_a, g_b, g_c;

Vector Times(Matrix const& m, Vector const& v) {
  Vector result{};
  for (unsigned i = 0; i < kOrder; ++i) {
    int32_t sum = 0;
    for (unsigned j = 0; j < kOrder; ++j) sum += m[i][j] * v[j];
    result[i] = sum;
  }
  return result;
}

bool MatrixKernel(Random& random, uint32_t& digest) {
  for (unsigned i = 0; i < kOrder; ++i) {
    for (unsigned j = 0; j < kOrder; ++j) {
      g_a[i][j] = random.Between(-64, 128);
      g_b[i][j] = random.Between(-64, 128);
    }
  }
  for (unsigned i = 0; i < kOrder; ++i) {
    for (unsigned j = 0; j < kOrder; ++j) {
      int32_t sum = 0;
      for (unsigned k = 0; k < kOrder; ++k) sum += g_a[i][k] * g_b[k][j];
      g_c[i][j] = sum;
    }
  }
  Vector x{};
  for (unsigned i = 0; i < kOrder; ++i) x[i] = static_cast<int32_t>(i) + 1;
  if (Times(g_c, x) != Times(g_a, Times(g_b, x))) return false;
  uint32_t trace = 0;
  for (unsigned i = 0; i < kOrder; ++i) trace += static_cast<uint32_t>(g_c[i][i]);
  digest = Fold(digest, trace);
  return true;
}

// --- Text scanner: numbers in decimal and hex between separators, malformed ones counted --------

enum CharClass : uint8_t { kZero, kDigit, kHexLetter, kX, kSeparator, kOther };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c == '0') {
      classes[c] = kZero;
    } else if (c >= '1' && c <= '9') {
      classes[c] = kDigit;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      classes[c] = kHexLetter;
    } else if (c == 'x' || c == 'X') {
      classes[c] = kX;
    } else if (c == ',' || c == ';' || c == ' ' || c == '\n') {
      classes[c] = kSeparator;
    } else {
      classes[c] = kOther;
    }
  }
  return classes;
}
// In flash, like the lookup tables of real firmware.
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

struct Scan {
  uint32_t numbers;
  uint32_t sum;
  uint32_t malformed;
};

uint32_t HexValue(char c) {
  if (c <= '9') return static_cast<uint32_t>(c - '0');
  return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

Scan ScanText(char const* text, size_t length) {
  enum class State { kBetween, kLeadingZero, kHexStart, kHex, kDecimal, kMalformed };
  Scan scan{0, 0, 0};
  State state = State::kBetween;
  uint32_t value = 0;
  // One separator past the end closes the last token.
  for (size_t i = 0; i <= length; ++i) {
    char const c = i < length ? text[i] : ' ';
    uint8_t const kind = kClasses[static_cast<uint8_t>(c)];
    bool const separator = kind == kSeparator;
    switch (state) {
      case State::kBetween:
        if (kind == kZero) {
          state = State::kLeadingZero;
          value = 0;
        } else if (kind == kDigit) {
          state = State::kDecimal;
          value = static_cast<uint32_t>(c - '0');
        } else if (!separator) {
          state = State::kMalformed;
        }
        break;
      case State::kLeadingZero:
        if (kind == kX) {
          state = State::kHexStart;
        } else if (kind == kZero || kind == kDigit) {
          state = State::kDecimal;
          value = static_cast<uint32_t>(c - '0');
        } else if (separator) {
          ++scan.numbers;
          state = State::kBetween;
        } else {
          state = State::kMalformed;
        }
        break;
      case State::kHexStart:
      case State::kHex:
        if (kind == kZero || kind == kDigit || kind == kHexLetter) {
          value = value * 16 + HexValue(c);
          state = State::kHex;
        } else if (separator && state == State::kHex) {
          ++scan.numbers;
          scan.sum += value;
          state = State::kBetween;
        } else {
          state = separator ? State::kBetween : State::kMalformed;
          if (separator) ++scan.malformed;
        }
        break;
      case State::kDecimal:
        if (kind == kZero || kind == kDigit) {
          value = value * 10 + static_cast<uint32_t>(c - '0');
        } else if (separator) {
          ++scan.numbers;
          scan.sum += value;
          state = State::kBetween;
        } else {
          state = State::kMalformed;
        }
        break;
      case State::kMalformed:
        if (separator) {
          ++scan.malformed;
          state = State::kBetween;
        }
        break;
    }
  }
  return scan;
}

constexpr size_t kTokens = 40;
constexpr size_t kTextCapacity = kTokens * 8;  // the longest token, "99999z" or "0xFFFF", and ", "
char g_text[kTextCapacity];

// Appends `value` in decimal.
size_t PutDecimal(char* out, uint32_t value) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

// Writes a text of numbers, some malformed, and returns its length and what a scan must find.
size_t WriteText(Random& random, Scan& expected) {
  static constexpr char kHexDigits[] = "0123456789abcdefABCDEF";
  static constexpr char const* kSeparators[] = {", ", ";", "\n", " "};
  expected = {0, 0, 0};
  size_t length = 0;
  for (size_t t = 0; t < kTokens; ++t) {
    uint32_t const kind = random.Next() % 8;
    uint32_t const value = random.Next() % 100000;
    if (kind < 4) {
      length += PutDecimal(g_text + length, value);
      ++expected.numbers;
      expected.sum += value;
    } else if (kind < 7) {
      g_text[length++] = '0';
      g_text[length++] = (kind & 1) != 0 ? 'x' : 'X';
      uint32_t const hex = value & 0xFFFF;
      for (int shift = 12; shift >= 0; shift -= 4) {
        uint32_t const nibble = (hex >> shift) & 0xF;
        // Upper- or lower-case letters, by a bit of the value.
        g_text[length++] = kHexDigits[nibble < 10 || (value & 0x10000) == 0 ? nibble : nibble + 6];
      }
      ++expected.numbers;
      expected.sum += hex;
    } else {
      length += PutDecimal(g_text + length, value);
      g_text[length++] = 'z';
      ++expected.malformed;
    }
    for (char const* s = kSeparators[random.Next() % 4]; *s != '\0'; ++s) g_text[length++] = *s;
  }
  return length;
}

bool ScanKernel(Random& random, uint32_t& digest, size_t& textLength) {
  Scan expected{};
  textLength = WriteText(random, expected);
  Scan const found = ScanText(g_text, textLength);
  if (found.numbers != expected.numbers || found.sum != expected.sum || found.malformed != expected.malformed) {
    return false;
  }
  digest = Fold(digest, found.sum);
  return true;
}

// --- CRC-32 (reflected polynomial 0xEDB88320), one table look-up per byte -----------------------

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[byte] = crc;
  }
  return table;
}
// In flash: the data reads the flash accelerator's data cache serves.
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Continues a CRC register (start at ~0; the CRC is its complement).
uint32_t CrcUpdate(uint32_t crc, uint8_t const* data, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF];
  return crc;
}

uint32_t Crc32(uint8_t const* data, size_t length) { return ~CrcUpdate(~0u, data, length); }

bool CrcKernel(size_t textLength, uint32_t& digest) {
  // The catalogue's check value of CRC-32 proves the table.
  static constexpr uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  if (Crc32(kCheckInput, sizeof kCheckInput) != 0xCBF43926u) return false;

  auto const* const text = reinterpret_cast<uint8_t const*>(g_text);
  uint32_t const crc = Crc32(text, textLength);
  // A message followed by its CRC, least significant byte first, leaves the fixed residue.
  uint8_t const trailer[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                              static_cast<uint8_t>(crc >> 24)};
  if (~CrcUpdate(CrcUpdate(~0u, text, textLength), trailer, sizeof trailer) != 0x2144DF1Cu) return false;
  digest = Fold(digest, crc);
  return true;
}

}  // namespace

Result Run(uint32_t iterations) {
  uint32_t digest = 0;
  for (uint32_t i = 0; i < iterations; ++i) {
    Random random(i);
    size_t textLength = 0;
    if (!ListKernel(random, digest) || !MatrixKernel(random, digest) || !ScanKernel(random, digest, textLength) ||
        !CrcKernel(textLength, digest)) {
      return {false, i, digest};
    }
  }
  return {true, iterations, digest};
}

}  // namespace cpu_bench
