// The checked byte reader: every width read in place, short reads and lengths
// beyond the end answered without reading past the buffer, in both flavours.
#include "engine/core/coding.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvdb {
namespace {

// 0x01 0x02 ... 0x10: every read below has a known value.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i + 1);
  return b;
}

struct WidthCase {
  const char* name;
  size_t width;
  std::function<uint64_t(ByteReader&)> read;
  uint64_t expected;  // of the bytes 01 02 03 ...
};

std::vector<WidthCase> Widths() {
  return {
      {"U8", 1, [](ByteReader& r) { return uint64_t(r.U8()); }, 0x01},
      {"U16", 2, [](ByteReader& r) { return uint64_t(r.U16()); }, 0x0201},
      {"U32", 4, [](ByteReader& r) { return uint64_t(r.U32()); }, 0x04030201},
      {"U64", 8, [](ByteReader& r) { return r.U64(); }, 0x0807060504030201},
      {"I16", 2, [](ByteReader& r) { return uint64_t(uint16_t(r.I16())); }, 0x0201},
      {"I32", 4, [](ByteReader& r) { return uint64_t(uint32_t(r.I32())); }, 0x04030201},
      {"I64", 8, [](ByteReader& r) { return uint64_t(r.I64()); }, 0x0807060504030201},
      {"BE16", 2, [](ByteReader& r) { return uint64_t(r.BE16()); }, 0x0102},
      {"BE32", 4, [](ByteReader& r) { return uint64_t(r.BE32()); }, 0x01020304},
      {"BE64", 8, [](ByteReader& r) { return r.BE64(); }, 0x0102030405060708},
      {"F64", 8,
       [](ByteReader& r) {
         double d = r.F64();
         uint64_t bits;
         std::memcpy(&bits, &d, 8);
         return bits;
       },
       0x0807060504030201},
  };
}

TEST(ByteReaderTest, EveryWidthReadsInPlaceAndRefusesOneByteShort) {
  for (const WidthCase& c : Widths()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> whole = Counting(c.width + 1);
    ByteReader r(whole.data(), whole.size());
    EXPECT_EQ(c.read(r), c.expected);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.position(), c.width);
    EXPECT_EQ(r.remaining(), 1u);

    // One byte short: a zero, nothing consumed, and the reader stays failed
    // even for a read that would fit.
    ByteReader shorter(whole.data(), c.width - 1);
    EXPECT_EQ(c.read(shorter), 0u);
    EXPECT_FALSE(shorter.ok());
    EXPECT_EQ(shorter.position(), 0u);
    EXPECT_EQ(shorter.U8(), 0u);
    EXPECT_FALSE(shorter.Has(0));
  }
}

TEST(ByteReaderTest, LengthsBeyondTheEndReadNothing) {
  const std::vector<uint8_t> bytes = Counting(6);
  struct Case {
    const char* name;
    std::function<bool(ByteReader&)> read;  // true when the read succeeded
  };
  const Case cases[] = {
      {"Take past the end", [](ByteReader& r) { return r.Take(7) != nullptr; }},
      {"Take of a huge length", [](ByteReader& r) { return r.Take(SIZE_MAX) != nullptr; }},
      {"Skip past the end", [](ByteReader& r) { return r.Skip(7); }},
      {"Bytes past the end",
       [](ByteReader& r) {
         uint8_t out[8] = {};
         return r.Bytes(out, 7);
       }},
      {"Text past the end", [](ByteReader& r) { return !r.Text(7).empty(); }},
      {"FixedShortText past the end", [](ByteReader& r) { return !r.FixedShortText(5).empty(); }},
      {"SkipTo past the end", [](ByteReader& r) { return r.SkipTo(7); }},
      {"SkipTo behind the position", [](ByteReader& r) { return r.SkipTo(0); }},
      {"Sub past the end",
       [](ByteReader& r) {
         ByteReader sub = r.Sub(7);
         return sub.ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(bytes.data(), bytes.size());
    r.U8();
    EXPECT_FALSE(c.read(r));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.position(), 1u);
  }
}

TEST(ByteReaderTest, ItemsOfExactLengthAndEmptyOnes) {
  // A short text, a 4-byte length-prefixed item read as a reader of its own,
  // and an empty item at the very end.
  const std::string block = std::string(
      "\x03"
      "abc"
      "\x02\x00\x00\x00"
      "\x34\x12"
      "\x00",
      11);
  ByteReader r(block);
  EXPECT_EQ(r.ShortText(), "abc");
  ByteReader item = r.Sub(r.U32());
  EXPECT_EQ(item.U16(), 0x1234);
  EXPECT_EQ(item.remaining(), 0u);
  EXPECT_TRUE(item.ok());
  EXPECT_EQ(r.ShortText(), "");
  EXPECT_TRUE(r.Has(0));
  EXPECT_NE(r.Take(0), nullptr);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());
  // A short text whose length byte claims more than is there.
  ByteReader claim(
      std::string_view("\x05"
                       "ab",
                       3));
  EXPECT_EQ(claim.ShortText(), "");
  EXPECT_FALSE(claim.ok());
}

TEST(ByteReaderTest, FixedLayoutsReadTextsOfTheirWidthAndSkipToOffsets) {
  // A text field of room 3 whose length claims 5 (cut to the room), one that
  // uses part of its room, a gap, and a byte at offset 10.
  const std::string block = std::string(
      "\x05"
      "abc"
      "\x01"
      "xyz"
      "\xee\xee"
      "\x2a",
      11);
  ByteReader r(block);
  EXPECT_EQ(r.FixedShortText(3), "abc");
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(r.FixedShortText(3), "x");
  EXPECT_EQ(r.position(), 8u);
  EXPECT_TRUE(r.SkipTo(8)) << "the present position is no move";
  EXPECT_TRUE(r.SkipTo(10));
  EXPECT_EQ(r.U8(), 0x2a);
  EXPECT_TRUE(r.ok());
}

struct Damaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(ByteReaderTest, RaisingFlavourRaisesAtTheFirstShortRead) {
  const std::vector<uint8_t> bytes = Counting(5);
  int raised = 0;
  auto raise = [&raised] {
    ++raised;
    throw Damaged("damaged");
  };
  for (const WidthCase& c : Widths()) {
    SCOPED_TRACE(c.name);
    RaisingReader r(bytes.data(), bytes.size(), raise);
    if (c.width <= bytes.size()) {
      EXPECT_EQ(c.read(r), c.expected);
      continue;
    }
    const int before = raised;
    EXPECT_THROW(c.read(r), Damaged);
    EXPECT_EQ(raised, before + 1);
    EXPECT_EQ(r.position(), 0u);
  }
  // A sub-reader raises through its parent's raise; a known bound through Check.
  RaisingReader r(bytes.data(), bytes.size(), raise);
  ByteReader sub = r.Sub(2);
  sub.U16();
  EXPECT_THROW(sub.U8(), Damaged);
  EXPECT_THROW(r.Sub(4), Damaged);
  EXPECT_NO_THROW(r.Check(true));
  EXPECT_THROW(r.Check(false), Damaged);
}

}  // namespace
}  // namespace kvdb
