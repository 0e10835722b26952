// Allocator benchmark: our TLSF against the C library's malloc/free on the same 32 KB region, every
// operation timed in DWT CYCCNT cycles, results printed through semihosting.
//
// The image is linked twice, once with newlib-nano and once with full newlib (BENCH_LIBC names the
// library); the TLSF runs are the same code in both. TLSF runs first, on pools it creates over the
// region; the library's malloc takes the region afterwards through the _sbrk of bench_syscalls.cpp,
// so the two never share it. Every workload releases what it holds before the next one starts.
//
// Output, one line each (read by bench/host/alloc_report):
//   row alloc=A workload=W op=O count=N min=.. median=.. p99=.. max=..
// O is malloc, free, memalign or realloc for the requests that were served, and malloc-null,
// memalign-null or realloc-null for those that returned null.
//   end alloc=A workload=b largest=BYTES peak_live=BYTES first_failure=OPERATION|none
// Cycle figures are net of the cost of reading the counter twice (a back-to-back pair of reads,
// measured at start and printed as counter_overhead). Below 1024 cycles they are exact;
// above, median and 99th percentile are the upper end of a bucket 1/32 of an octave wide (min and
// max are always exact).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <malloc.h>

#include "bench_region.h"
#include "semihosting.h"
#include "tlsf.h"

#ifndef BENCH_LIBC
#error "BENCH_LIBC names the C library the image is linked with"
#endif

namespace {

// Debug exception and monitor control; the DWT's control register and cycle counter.
volatile uint32_t& DEMCR = *reinterpret_cast<volatile uint32_t*>(0xE000EDFC);
volatile uint32_t& DWT_CTRL = *reinterpret_cast<volatile uint32_t*>(0xE0001000);
volatile uint32_t& DWT_CYCCNT = *reinterpret_cast<volatile uint32_t*>(0xE0001004);
constexpr uint32_t DEMCR_TRCENA = 1u << 24;
constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;

// Out of line on purpose: a call starts a new translated block on the virtual board, which counts
// cycles per block, so the read lands at a block's start and the figures are exact there; on a chip
// the call costs a few cycles, which the calibration takes off again.
__attribute__((noinline)) uint32_t Now() { return DWT_CYCCNT; }

// Exact counts below 1024 cycles, then 32 buckets per octave up to 2^32.
class Histogram {
 public:
  void Clear() {
    for (auto& b : _bins) b = 0;
    _count = 0;
    _min = UINT32_MAX;
    _max = 0;
  }

  void Add(uint32_t cycles) {
    ++_bins[Bin(cycles)];
    ++_count;
    if (cycles < _min) _min = cycles;
    if (cycles > _max) _max = cycles;
  }

  uint32_t Count() const { return _count; }
  uint32_t Min() const { return _min; }
  uint32_t Max() const { return _max; }

  // The smallest figure that at least per_mille / 1000 of the samples do not exceed.
  uint32_t Quantile(uint32_t per_mille) const {
    uint32_t const rank = static_cast<uint32_t>((static_cast<uint64_t>(_count) * per_mille + 999) / 1000);
    uint32_t seen = 0;
    for (unsigned bin = 0; bin < kBins; ++bin) {
      seen += _bins[bin];
      if (seen >= rank && seen > 0) {
        uint32_t const top = UpperEnd(bin);
        return top < _max ? top : _max;
      }
    }
    return _max;
  }

 private:
  static constexpr unsigned kExact = 1024;
  static constexpr unsigned kFirstOctave = 10;  // 2^10 = kExact
  static constexpr unsigned kSubBuckets = 32;
  static constexpr unsigned kBins = kExact + (32 - kFirstOctave) * kSubBuckets;

  static unsigned Bin(uint32_t cycles) {
    if (cycles < kExact) return cycles;
    unsigned const octave = 31u - static_cast<unsigned>(__builtin_clz(cycles));
    unsigned const sub = (cycles >> (octave - 5)) & (kSubBuckets - 1);
    return kExact + (octave - kFirstOctave) * kSubBuckets + sub;
  }

  static uint32_t UpperEnd(unsigned bin) {
    if (bin < kExact) return bin;
    unsigned const octave = kFirstOctave + (bin - kExact) / kSubBuckets;
    uint64_t const sub = (bin - kExact) % kSubBuckets;
    return static_cast<uint32_t>(((kSubBuckets + sub + 1) << (octave - 5)) - 1);
  }

  uint32_t _bins[kBins];
  uint32_t _count;
  uint32_t _min;
  uint32_t _max;
};

// Requests that return null are timed apart from those that are served.
enum Op { kMalloc, kFree, kMemalign, kRealloc, kMallocNull, kMemalignNull, kReallocNull, kOps };
char const* const kOpNames[kOps] = {"malloc", "free", "memalign", "realloc", "malloc-null", "memalign-null", "realloc-null"};

Histogram g_histograms[kOps];
uint32_t g_overhead;  // cycles of two back-to-back counter reads

void Record(Op op, uint32_t start, uint32_t end) { g_histograms[op].Add(end - start - g_overhead); }

void StartMeasurement() {
  for (auto& h : g_histograms) h.Clear();
}

void Report(char const* allocator, char const* workload) {
  for (unsigned op = 0; op < kOps; ++op) {
    Histogram const& h = g_histograms[op];
    if (h.Count() == 0) continue;
    (Line() << "row alloc=" << allocator << " workload=" << workload << " op=" << kOpNames[op] << " count=" << h.Count()
            << " min=" << h.Min() << " median=" << h.Quantile(500) << " p99=" << h.Quantile(990) << " max=" << h.Max())
        .End();
  }
}

// The allocators, each behind the same four static operations.
struct Tlsf {
  static constexpr char const* kName = "tlsf";
  static tlsf_pool pool;
  static void Begin() { pool = tlsf_create(reinterpret_cast<void*>(bench::kRegionStart), bench::kRegionSize); }
  static void* Malloc(size_t size) { return tlsf_malloc(pool, size); }
  static void* Memalign(size_t align, size_t size) { return tlsf_memalign(pool, align, size); }
  static void* Realloc(void* ptr, size_t size) { return tlsf_realloc(pool, ptr, size); }
  static void Free(void* ptr) { tlsf_free(pool, ptr); }
  static size_t BlockBytes(void* ptr) { return tlsf_block_size(ptr); }
};
tlsf_pool Tlsf::pool;

struct Libc {
  static constexpr char const* kName = BENCH_LIBC;
  // The library keeps its arena across workloads; each workload leaves it with nothing allocated.
  static void Begin() {}
  static void* Malloc(size_t size) { return malloc(size); }
  static void* Memalign(size_t align, size_t size) { return memalign(align, size); }
  static void* Realloc(void* ptr, size_t size) { return realloc(ptr, size); }
  static void Free(void* ptr) { free(ptr); }
  static size_t BlockBytes(void* ptr) { return malloc_usable_size(ptr); }
};

template <class A>
void* TimedMalloc(size_t size) {
  uint32_t const start = Now();
  void* const p = A::Malloc(size);
  uint32_t const end = Now();
  Record(p != nullptr ? kMalloc : kMallocNull, start, end);
  return p;
}

template <class A>
void* TimedMemalign(size_t align, size_t size) {
  uint32_t const start = Now();
  void* const p = A::Memalign(align, size);
  uint32_t const end = Now();
  Record(p != nullptr ? kMemalign : kMemalignNull, start, end);
  return p;
}

template <class A>
void* TimedRealloc(void* ptr, size_t size) {
  uint32_t const start = Now();
  void* const p = A::Realloc(ptr, size);
  uint32_t const end = Now();
  Record(p != nullptr ? kRealloc : kReallocNull, start, end);
  return p;
}

template <class A>
void TimedFree(void* ptr) {
  uint32_t const start = Now();
  A::Free(ptr);
  uint32_t const end = Now();
  Record(kFree, start, end);
}

// xorshift32: a fixed sequence, the same for every allocator.
class Random {
 public:
  explicit Random(uint32_t seed) : _state(seed) {}
  uint32_t Next() {
    _state ^= _state << 13;
    _state ^= _state >> 17;
    _state ^= _state << 5;
    return _state;
  }
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>((static_cast<uint64_t>(Next()) * bound) >> 32); }
  // Log-uniform from 1 to 2048 bytes.
  size_t Size() {
    float const u = static_cast<float>(Next() >> 8) * (1.0f / 16777216.0f);
    return static_cast<size_t>(std::ceil(std::exp2(11.0f * u)));
  }

 private:
  uint32_t _state;
};

// (a) The firmware's own pattern: one hundred 100-byte blocks, released in allocation order.
template <class A>
void FirmwarePattern() {
  constexpr int kRounds = 50;
  constexpr int kBlocks = 100;
  void* blocks[kBlocks];
  StartMeasurement();
  for (int round = 0; round < kRounds; ++round) {
    for (auto& b : blocks) b = TimedMalloc<A>(100);
    for (auto* b : blocks) TimedFree<A>(b);
  }
  Report(A::kName, "a");
}

// The largest single request that succeeds now (probed, not timed).
template <class A>
size_t LargestAllocatable() {
  size_t low = 0;
  size_t high = bench::kRegionSize;
  while (low < high) {
    size_t const mid = (low + high + 1) / 2;
    void* const p = A::Malloc(mid);
    if (p != nullptr) {
      A::Free(p);
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// (b) A random mix of malloc, memalign, realloc and free, the live set held near 70% of the region.
template <class A>
void RandomMix() {
  constexpr uint32_t kOperations = 120000;
  constexpr size_t kTarget = bench::kRegionSize * 7 / 10;
  constexpr unsigned kMaxLive = 1024;
  struct Live {
    void* ptr;
    size_t size;
  };
  static Live live[kMaxLive];
  unsigned count = 0;
  size_t liveBytes = 0;
  size_t peak = 0;
  uint32_t firstFailure = 0;
  bool failed = false;
  Random random(0x2545F491u);

  StartMeasurement();
  for (uint32_t operation = 1; operation <= kOperations; ++operation) {
    bool const grow = liveBytes < kTarget && count < kMaxLive && (count == 0 || random.Below(4) != 0);
    if (!grow) {
      unsigned const i = random.Below(count);
      TimedFree<A>(live[i].ptr);
      liveBytes -= live[i].size;
      live[i] = live[--count];
      continue;
    }
    size_t const size = random.Size();
    uint32_t const kind = random.Below(10);
    bool ok = false;
    if (kind == 0 && count > 0) {
      unsigned const i = random.Below(count);
      void* const p = TimedRealloc<A>(live[i].ptr, size);
      if (p != nullptr) {
        liveBytes = liveBytes - live[i].size + size;
        live[i] = {p, size};
        ok = true;
      }
    } else {
      void* const p = kind == 1 ? TimedMemalign<A>(8u << random.Below(4), size) : TimedMalloc<A>(size);
      if (p != nullptr) {
        live[count++] = {p, size};
        liveBytes += size;
        ok = true;
      }
    }
    if (!ok && !failed) {
      failed = true;
      firstFailure = operation;
    }
    if (!failed && liveBytes > peak) peak = liveBytes;
  }
  size_t const largest = LargestAllocatable<A>();
  while (count > 0) TimedFree<A>(live[--count].ptr);
  Report(A::kName, "b");
  Line line;
  line << "end alloc=" << A::kName << " workload=b largest=" << static_cast<uint32_t>(largest)
       << " peak_live=" << static_cast<uint32_t>(peak) << " first_failure=";
  if (failed) {
    line << firstFailure;
  } else {
    line << "none";
  }
  line.End();
}

// (c1, c2) The region carved into holes with 12-byte separators, the holes released in address order
// (for an allocator that keeps one address-ordered free list, each release searches it to its end),
// then a request larger than every hole, which only the free space above the highest hole can serve,
// and releases of separators between two free holes. c1 makes many small holes: the longest list
// for newlib-nano. c2 makes holes of 1016-1060 bytes and asks for 1068: for full newlib all of them
// and the request share one size-sorted bin (chunks of 1024-1087 bytes), which both the release and
// the request search.
template <class A>
void Holes(char const* name, size_t holeMin, unsigned holeSizes, size_t request) {
  constexpr unsigned kMaxHoles = 700;
  static void* holes[kMaxHoles];
  static void* separators[kMaxHoles];
  unsigned n = 0;
  while (n < kMaxHoles) {
    holes[n] = A::Malloc(holeMin + 4 * (n % holeSizes));
    if (holes[n] == nullptr) break;
    separators[n] = A::Malloc(12);
    if (separators[n] == nullptr) {
      A::Free(holes[n]);
      break;
    }
    ++n;
  }
  // Some allocators carve from the top of their free space: put the pairs in address order.
  if (n > 1 && holes[0] > holes[n - 1]) {
    for (unsigned i = 0; i < n / 2; ++i) {
      std::swap(holes[i], holes[n - 1 - i]);
      std::swap(separators[i], separators[n - 1 - i]);
    }
  }
  // Room above the highest hole for the large request.
  size_t freed = 0;
  while (n > 0 && freed < 2 * request) {
    --n;
    freed += A::BlockBytes(holes[n]) + A::BlockBytes(separators[n]);
    A::Free(separators[n]);
    A::Free(holes[n]);
  }

  StartMeasurement();
  for (unsigned i = 0; i < n; ++i) TimedFree<A>(holes[i]);
  for (int repeat = 0; repeat < 100; ++repeat) {
    void* const p = TimedMalloc<A>(request);
    TimedFree<A>(p);
  }
  for (unsigned i = 1; i + 1 < n; i += 2) {
    TimedFree<A>(separators[i]);
    separators[i] = nullptr;
  }
  Report(A::kName, name);
  for (unsigned i = 0; i < n; ++i) A::Free(separators[i]);
}

// (c3) A release between two free neighbours that are each alone in their size class, so that both
// removals empty a list and the merged block opens another: TLSF's longest release.
template <class A>
void IsolatedMerge() {
  StartMeasurement();
  for (int repeat = 0; repeat < 100; ++repeat) {
    void* const a = TimedMalloc<A>(100);
    void* const b = TimedMalloc<A>(200);
    void* const c = TimedMalloc<A>(300);
    void* const separator = TimedMalloc<A>(12);
    TimedFree<A>(a);
    TimedFree<A>(c);
    TimedFree<A>(b);
    TimedFree<A>(separator);
  }
  Report(A::kName, "c3");
}

template <class A>
void RunAll() {
  A::Begin();
  FirmwarePattern<A>();
  A::Begin();
  RandomMix<A>();
  A::Begin();
  Holes<A>("c1", 16, 12, 1024);
  A::Begin();
  Holes<A>("c2", 1016, 12, 1068);
  A::Begin();
  IsolatedMerge<A>();
}

void CalibrateCounter() {
  g_overhead = UINT32_MAX;
  for (int i = 0; i < 64; ++i) {
    uint32_t const start = Now();
    uint32_t const end = Now();
    if (end - start < g_overhead) g_overhead = end - start;
  }
}

}  // namespace

// Called by the start-up before main: starts the cycle counter. The clocks stay at reset (HSI):
// cycle counts do not depend on the clock.
void SystemInit() {
  DEMCR = DEMCR | DEMCR_TRCENA;
  DWT_CYCCNT = 0;
  DWT_CTRL = DWT_CTRL | DWT_CTRL_CYCCNTENA;
}

int main() {
  CalibrateCounter();
  (Line() << "start libc=" << BENCH_LIBC << " counter_overhead=" << g_overhead).End();
  RunAll<Tlsf>();
  RunAll<Libc>();
  (Line() << "done").End();
  semihosting::Exit(0);
}
