// Register<D>, the descriptor functions and the fixed-address writer, on a word of mapped memory.
#include "register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "access_recorder.h"
#include "bit_access.h"
#include "hardware.h"
#include "hw_register.h"
#include "stm32f4_map.h"

namespace {

// A descriptor keeps the field's lowest bit in its upper half and the width in its lower half:
// bits 3 to 7 give 3 << 16 | (7 - 3 + 1) = 0x30005.
static_assert(REG_BIT_DEFN(3, 7) == 0x30005, "five bits at 7..3");
static_assert(REG_BIT_DEFN(16, 18) == 0x100003, "three bits at 18..16");
static_assert(REG_BIT_DEFN(0, 31) == 0x20, "the whole word");

// A scratch word in the system control page, well away from the SysTick registers.
constexpr uintptr_t kScratch = windows::kSystemControl + 0x800;

// _word and _reg are two views of the same address, one to preset and check with plain accesses,
// the other under test. _window comes first, so the page is mapped before either is used.
class RegisterTest : public ::testing::Test {
 protected:
  MappedWindow _window{windows::kSystemControl, windows::kSystemControlSize};
  volatile uint32_t& _word = _window.Word(kScratch);
  Register<uint32_t>& _reg = *reinterpret_cast<Register<uint32_t>*>(kScratch);
};

// A count past the end gives 0 from BitMask and all ones from Mask, where a plain C++ shift by the
// full width of its type would be undefined. The limit follows the instance: 16 is already past
// the end for uint16_t.
TEST(RegisterMasks, FollowTheShiftRule) {
  EXPECT_EQ(Register<uint32_t>::BitMask(0), 1u);
  EXPECT_EQ(Register<uint32_t>::BitMask(31), 0x80000000u);
  EXPECT_EQ(Register<uint32_t>::BitMask(32), 0u);
  EXPECT_EQ(Register<uint32_t>::BitMask(200), 0u);
  EXPECT_EQ(Register<uint32_t>::Mask(0), 0u);
  EXPECT_EQ(Register<uint32_t>::Mask(5), 0x1Fu);
  EXPECT_EQ(Register<uint32_t>::Mask(31), 0x7FFFFFFFu);
  EXPECT_EQ(Register<uint32_t>::Mask(32), 0xFFFFFFFFu);
  EXPECT_EQ(Register<uint32_t>::Mask(40), 0xFFFFFFFFu);
  EXPECT_EQ(Register<uint16_t>::BitMask(15), 0x8000u);
  EXPECT_EQ(Register<uint16_t>::BitMask(16), 0u);
  EXPECT_EQ(Register<uint16_t>::Mask(16), 0xFFFFu);
}

TEST_F(RegisterTest, SetGetAndClearOneBit) {
  _word = 0;
  _reg.BitSet(6);
  EXPECT_EQ(_word, 0x40u);
  EXPECT_EQ(_reg.BitGet(6), 1u);
  EXPECT_EQ(_reg.BitGet(7), 0u);
  _reg.BitClear(6);
  EXPECT_EQ(_word, 0u);

  _word = 0xFFFFFFFF;
  EXPECT_EQ(_reg.BitGet(31), 1u);  // exactly 1, not the bit's weight
  _reg.BitClear(31);
  EXPECT_EQ(_word, 0x7FFFFFFFu);
}

TEST_F(RegisterTest, BitOperationsPastBit31ChangeNothing) {
  // The mask for bit 32 is zero, so setting or clearing with it leaves the word alone.
  _word = 0x12345678;
  _reg.BitSet(32);
  _reg.BitClear(32);
  EXPECT_EQ(_word, 0x12345678u);
  // All ones, so a bit number wrapped round to 0 would read as 1.
  _word = 0xFFFFFFFF;
  EXPECT_EQ(_reg.BitGet(32), 0u);
}

struct InsertCase {
  char const* name;
  uint32_t before;
  uint32_t msBitNum;
  uint32_t lsBitNum;
  uint32_t data;
  uint32_t after;
};

TEST_F(RegisterTest, InsertBitsReplacesOnlyTheField) {
  // Data wider than the field is cut: for bits 7 to 4, 0x1F becomes 0xF. Bits 19 to 16 of
  // 0xFFFF0000 are cleared to give 0xFFF00000, and 5 << 16 makes it 0xFFF50000. Bits 33 and 32 lie
  // outside the word, so both the clearing and the data come to nothing.
  InsertCase const cases[] = {
      {"wide data is cut to the field", 0xFFFFFFFF, 7, 4, 0x1F, 0xFFFFFFFF},
      {"zero into a set field", 0xFFFFFFFF, 7, 4, 0x0, 0xFFFFFF0F},
      {"one into a cleared field", 0x00000000, 13, 12, 1, 0x00001000},
      {"the whole word", 0xA5A5A5A5, 31, 0, 0x12345678, 0x12345678},
      {"the top bit", 0x00000000, 31, 31, 1, 0x80000000},
      {"a field past bit 31 is empty", 0xCAFEF00D, 33, 32, 3, 0xCAFEF00D},
      {"neighbours stay", 0xFFFF0000, 19, 16, 0x5, 0xFFF50000},
  };
  for (auto const& c : cases) {
    _word = c.before;
    _reg.InsertBits(c.msBitNum, c.lsBitNum, c.data);
    EXPECT_EQ(_word, c.after) << c.name;
  }
}

TEST_F(RegisterTest, SixteenBitInstanceKeepsToItsHalfWord) {
  auto& low = *reinterpret_cast<Register<uint16_t>*>(kScratch);
  // The upper half starts as ones, so a clear of bit 16 that reached beyond the half-word would
  // show. Setting bit 15 gives 0xFFFF8000, and 0x1F cut to four bits adds 0xF. On a little-endian
  // platform the half-word at this address is the lower one.
  _word = 0xFFFF0000;
  low.BitSet(15);
  low.InsertBits(3, 0, 0x1F);
  EXPECT_EQ(_word, 0xFFFF800Fu);
  low.BitClear(16);  // past the half-word: nothing
  EXPECT_EQ(_word, 0xFFFF800Fu);
}

struct ReadCase {
  uint32_t reg;
  uint32_t descriptor;
  uint32_t field;
};

TEST(BitRead, ExtractsTheDescribedField) {
  // The descriptor 0x60009 means nine bits from bit 6: 0x24003010 >> 6 cut to nine bits is 0xC0,
  // or 192.
  ReadCase const cases[] = {
      {0x12345678, REG_BIT_DEFN(8, 15), 0x56},
      {0x24003010, 0x60009, 192},  // PLLN of the PLL's reset configuration
      {0x24003010, REG_BIT_DEFN(0, 5), 0x10},
      {0x80000000, REG_BIT_DEFN(31, 31), 1},
      {0xDEADBEEF, REG_BIT_DEFN(0, 31), 0xDEADBEEF},
      {0xFFFFFFFF, (32u << 16) | 4, 0},  // a field past bit 31 is empty
  };
  for (auto const& c : cases) {
    EXPECT_EQ(bitRead<unsigned long>(c.reg, c.descriptor), c.field) << std::hex << c.reg << " " << c.descriptor;
  }
}

struct WriteCase {
  uint32_t before;
  uint32_t descriptor;
  uint32_t value;
  uint32_t after;
};

TEST(BitWrite, ReplacesTheDescribedFieldOfALocalCopy) {
  // Descriptor 3 has a zero start part, so it means the three lowest bits, and 5 turns their 111
  // into 101. For 0x60009 the old 192 is cleared, leaving 0x24000010, and 320 << 6 = 0x5000 gives
  // 0x24005010.
  WriteCase const cases[] = {
      {0xFFFFFFFF, 3, 5, 0xFFFFFFFD},
      {0x00000000, REG_BIT_DEFN(16, 18), 7, 0x00070000},
      {0x24003010, 0x60009, 320, 0x24005010},
      {0xA5A5A5A5, REG_BIT_DEFN(0, 31), 0x12345678, 0x12345678},
      {0xCAFEF00D, (32u << 16) | 4, 0xF, 0xCAFEF00D},
  };
  for (auto const& c : cases) {
    unsigned long reg = c.before;
    bitWrite(reg, c.descriptor, c.value);
    EXPECT_EQ(reg, c.after) << std::hex << c.before << " " << c.descriptor;
  }
}

TEST_F(RegisterTest, BitWriteOnAVolatileRegister) {
  auto& reg = *reinterpret_cast<volatile unsigned long*>(kScratch);
  _word = 0xFFFFFFFF;
  bitWrite(reg, 3, 5);
  EXPECT_EQ(_word, 0xFFFFFFFDu);
}

TEST_F(RegisterTest, AccessPolicyWritesTheMaskedField) {
  _word = 0xFFFFFFFF;
  // The arguments are address, unshifted mask, shift and value. In the third case 0x3A is cut by
  // the mask to 0xA and moved up 8, so 0x0000FFFF loses 0xF00 and gains 0xA00.
  rw_t::write(&_word, 3, 0, 0);
  EXPECT_EQ(_word, 0xFFFFFFFCu);
  _word = 0;
  rw_t::write(&_word, 0xFFFFFF, 0, 0x12345678);
  EXPECT_EQ(_word, 0x00345678u);
  _word = 0x0000FFFF;
  rw_t::write(&_word, 0xF, 8, 0x3A);
  EXPECT_EQ(_word, 0x0000FAFFu);
  _word = 0xCAFEF00D;
  rw_t::write(&_word, 0xF, 32, 0);
  EXPECT_EQ(_word, 0xCAFEF00Du);
}

TEST_F(RegisterTest, FixedAddressRegistersReachSysTick) {
  using namespace stm32f4::systick;
  using Control = hw_register<CSR, csr::ENABLE | csr::TICKINT, 0, rw_t>;
  using Reload = hw_register<RVR, rvr::RELOAD.Mask(), 0, rw_t>;
  using Current = hw_register<CVR, cvr::CURRENT.Mask(), 0, rw_t>;
  _window.Word(CSR) = csr::COUNTFLAG | csr::CLKSOURCE;  // both stay
  _window.Word(CVR) = 0xFF123456;
  // Writing 3 under the two-bit mask sets ENABLE and TICKINT only, so the flags outside the mask
  // survive.
  Control::write(3);
  Reload::write(9999);
  Current::write(0);
  EXPECT_EQ(_window.Word(CSR), csr::COUNTFLAG | csr::CLKSOURCE | csr::TICKINT | csr::ENABLE);
  EXPECT_EQ(_window.Word(RVR), 9999u);
  EXPECT_EQ(_window.Word(CVR), ~cvr::CURRENT.Mask()) << "the bits above the counter stay";
  // Address, mask and policy live in the types, and 1 is the smallest size C++ gives an object.
  static_assert(sizeof(Control) == 1 && std::is_empty<Control>::value && std::is_empty<rw_t>::value,
                "fixed-address registers carry no data");
}

// Count and order of loads and stores, with the value of each store.
struct AccessCase {
  char const* name;
  uint32_t before;
  std::function<void()> operation;
  std::vector<Access> expected;
};

// For a load the recorded word is the value read, for a store the value written.
Access Load(uint32_t word) { return {Access::LOAD, kScratch, word}; }
Access Store(uint32_t word) { return {Access::STORE, kScratch, word}; }

TEST_F(RegisterTest, EachOperationMakesItsLoadsAndStoresInOrder) {
  auto& reg = _reg;
  auto& word = *reinterpret_cast<volatile unsigned long*>(kScratch);
  // InsertBits makes two read-modify-write rounds, so the register briefly holds the field as
  // zeros, 0xFFFFFF0F in the first case, before the data arrives. bitWrite and rw_t::write go to
  // the final value in one store, which matters where hardware would act on the value in between.
  AccessCase const cases[] = {
      {"InsertBits clears the field, then cuts the data to it", 0xFFFFFFFF, [&] { reg.InsertBits(7, 4, 0x1F); },
       {Load(0xFFFFFFFF), Store(0xFFFFFF0F), Load(0xFFFFFF0F), Store(0xFFFFFFFF)}},
      {"InsertBits into a cleared register", 0, [&] { reg.InsertBits(13, 12, 1); },
       {Load(0), Store(0), Load(0), Store(0x00001000)}},
      {"InsertBits past bit 31 still reads and stores", 0xCAFEF00D, [&] { reg.InsertBits(33, 32, 3); },
       {Load(0xCAFEF00D), Store(0xCAFEF00D), Load(0xCAFEF00D), Store(0xCAFEF00D)}},
      {"BitSet", 0, [&] { reg.BitSet(6); }, {Load(0), Store(0x40)}},
      {"BitClear", 0xFF, [&] { reg.BitClear(6); }, {Load(0xFF), Store(0xBF)}},
      {"BitGet", 0x40, [&] { EXPECT_EQ(reg.BitGet(6), 1u); }, {Load(0x40)}},
      {"bitWrite", 0xFFFFFFFF, [&] { bitWrite(word, 3, 5); }, {Load(0xFFFFFFFF), Store(0xFFFFFFFD)}},
      {"rw_t::write", 0xFFFFFFFF, [&] { rw_t::write(&_word, 3, 0, 0); }, {Load(0xFFFFFFFF), Store(0xFFFFFFFC)}},
  };
  for (auto const& c : cases) {
    _word = c.before;
    std::vector<Access> accesses;
    {
      // Armed after the preset and stopped before the comparison, so only the operation's own
      // accesses are listed.
      AccessRecorder recorder(windows::kSystemControl);
      c.operation();
      accesses = recorder.Stop();
    }
    EXPECT_THAT(accesses, ::testing::ElementsAreArray(c.expected)) << c.name;
  }
}

}  // namespace
