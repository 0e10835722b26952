#pragma once
// Damage that the integrity check must find, shared by the suite built with the allocator's
// assertions (the first failed check stops in the assertion handler) and the one built without
// them (every check runs and the result counts the failures).
//
// Each corruption is applied to the same pool: blocks A, B and C of 100 bytes from a fresh
// 0x8000-byte pool, with B released, so that B is the one member of list (0, 25) and C has its
// prev-free flag set; the rest of the pool is free in list (8, 25).
//
// One row for each check a damaged pool can fail first, and one where two checks fail and the first
// must be the one reported. "block size incorrect" has none: the walk passes the size it has just
// read from the same header, so no damage to the pool can make them differ.

#include <cstdint>
#include <ostream>

#include "tlsf.h"
#include "tlsf_pool_view.h"

class DamagedPool {
 public:
  DamagedPool() : _region(0x8000), _view(_region.Data()), _pool(tlsf_create(_region.Data(), _region.Size())) {
    _a = PoolView::HeaderOf(tlsf_malloc(_pool, 100));
    _b = PoolView::HeaderOf(tlsf_malloc(_pool, 100));
    _c = PoolView::HeaderOf(tlsf_malloc(_pool, 100));
    tlsf_free(_pool, reinterpret_cast<void*>(_b + 8));
  }
  PoolView const& View() const { return _view; }
  tlsf_pool Pool() const { return _pool; }
  uintptr_t A() const { return _a; }
  uintptr_t B() const { return _b; }
  uintptr_t C() const { return _c; }

 private:
  Region _region;
  PoolView _view;
  tlsf_pool _pool;
  uintptr_t _a, _b, _c;
};

struct Corruption {
  char const* name;
  void (*apply)(DamagedPool const&);
  char const* function;    // of the first check that fails
  char const* expression;  // of that check
  int failedChecks;        // result of tlsf_check_heap without assertions
};

inline void PrintTo(Corruption const& c, std::ostream* os) { *os << c.name; }

// Files a made-up free block in list (0, sl): a header inside A's payload, which the walk never
// reads, with the given size word and the size word of the header its size points at. The pool's
// own blocks stay sound, so the walk passes and the list checks meet the made-up block.
inline void FileFakeBlock(DamagedPool const& p, int sl, uint32_t sizeWord, uint32_t nextSizeWord) {
  PoolView const& v = p.View();
  uintptr_t const fake = p.A() + 8;
  v.SetWord(PoolView::SizeWordAddress(fake), sizeWord);
  v.SetWord(fake + 8, static_cast<uint32_t>(v.Base()));   // next_free: the end of the list
  v.SetWord(fake + 12, static_cast<uint32_t>(v.Base()));  // prev_free
  uintptr_t const next = fake + 8 + (sizeWord & ~3u) - 4;
  v.SetWord(PoolView::SizeWordAddress(next), nextSizeWord);
  v.SetWord(v.HeadAddress(0, sl), static_cast<uint32_t>(fake));
  v.SetWord(v.SlBitmapAddress(0), v.SlBitmap(0) | 1u << sl);
}

// Size word flags.
inline constexpr uint32_t kFree = 1, kPrevFree = 2;

inline constexpr char kWalkerFunction[] = "void integrity_walker(void*, size_t, int, void*)";
inline constexpr char kCheckFunction[] = "int tlsf_check_heap(void*)";

inline Corruption const kCorruptions[] = {
    {"PrevFreeFlagCleared",
     [](DamagedPool const& p) {
       PoolView const& v = p.View();
       v.SetWord(PoolView::SizeWordAddress(p.C()), v.SizeWord(p.C()) & ~2u);
     },
     kWalkerFunction, "integ->prev_status == this_prev_status && \"prev status incorrect\"",
     -2},  // the walk at C, and B's list entry: its successor does not show it free
    {"StraySecondLevelBit",
     [](DamagedPool const& p) {
       PoolView const& v = p.View();
       v.SetWord(v.SlBitmapAddress(3), v.SlBitmap(3) | 1u << 5);
     },
     kCheckFunction, "!sl_map && \"second-level map must be null\"",
     -2},  // and the marked list (3, 5) is empty
    {"BlockFiledInTheWrongList",
     [](DamagedPool const& p) {
       PoolView const& v = p.View();
       v.SetWord(v.HeadAddress(0, 25), static_cast<uint32_t>(v.Base()));
       v.SetWord(v.HeadAddress(0, 24), static_cast<uint32_t>(p.B()));
       v.SetWord(v.SlBitmapAddress(0), (v.SlBitmap(0) & ~(1u << 25)) | 1u << 24);
     },
     kCheckFunction, "fli == i && sli == j && \"block size indexed in wrong list\"", -1},
    {"ListWithoutItsSecondLevelBit",
     [](DamagedPool const& p) {
       PoolView const& v = p.View();
       v.SetWord(v.SlBitmapAddress(0), v.SlBitmap(0) & ~(1u << 25));
     },
     kCheckFunction, "block == &pool->block_null && \"block list must be null\"", -1},
    {"SecondLevelBitOverAnEmptyList",
     [](DamagedPool const& p) {
       PoolView const& v = p.View();
       v.SetWord(v.SlBitmapAddress(0), v.SlBitmap(0) | 1u << 7);
     },
     kCheckFunction, "block != &pool->block_null && \"block should not be null\"", -1},
    {"ListedBlockNotFree", [](DamagedPool const& p) { FileFakeBlock(p, 3, 12, 16 | kPrevFree); }, kCheckFunction,
     "block_is_free(block) && \"block should be free\"", -1},
    // Fails the two checks of the listed block's own flags: the free flag is the one to report.
    {"ListedBlockNotFreeAfterAFreeBlock", [](DamagedPool const& p) { FileFakeBlock(p, 3, 12 | kPrevFree, 16 | kPrevFree); },
     kCheckFunction, "block_is_free(block) && \"block should be free\"", -2},
    {"ListedBlockAfterAFreeBlock", [](DamagedPool const& p) { FileFakeBlock(p, 3, 12 | kFree | kPrevFree, 16 | kPrevFree); },
     kCheckFunction, "!block_is_prev_free(block) && \"blocks should have coalesced\"", -1},
    {"ListedBlockBeforeAFreeBlock", [](DamagedPool const& p) { FileFakeBlock(p, 3, 12 | kFree, 16 | kFree | kPrevFree); },
     kCheckFunction, "!block_is_free(block_next(block)) && \"blocks should have coalesced\"", -1},
    {"NextBlockDoesNotShowTheListedBlockFree", [](DamagedPool const& p) { FileFakeBlock(p, 3, 12 | kFree, 16); },
     kCheckFunction, "block_is_prev_free(block_next(block)) && \"block should be free\"", -1},
    {"ListedBlockBelowMinimumSize", [](DamagedPool const& p) { FileFakeBlock(p, 2, 8 | kFree, 16 | kPrevFree); },
     kCheckFunction, "block_size(block) >= block_size_min && \"block not minimum size\"", -1},
};
