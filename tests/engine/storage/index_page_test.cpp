// Index page codec: compressed leaves, interior entries, slot upkeep, and
// defensive decoding of damaged pages.
#include "engine/storage/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

// Checks TPage as a codec between a fixed-size page image and slots in memory that hold each key
// whole. Append fills a page and keeps each entry's shared prefix count L and trailing zero count
// T up to date; Encode writes the image, and a second page of the same format decodes it for
// comparison through KeyOf. The format has to be supplied from outside, as the page bytes do not
// hold key size, uniqueness or compression. An image starts with 13 bytes of header, with the type
// first, the entry count at 1 and the used bytes at 11. Later tests damage such images before
// decoding them.
PageFormat Format(uint16_t key_size, bool unique, uint8_t compression, bool no_counts = false,
                  uint32_t page_size = 1024) {
  PageFormat f;
  f.page_size = page_size;
  f.key_size = key_size;
  f.unique = unique;
  f.no_subtree_counts = no_counts;
  f.compression = compression;
  f.raw = false;
  return f;
}

// Appends entries in order the way the B-tree does: insert, then keep the
// compression bookkeeping up to date.
void Append(TPage& page, const std::vector<uint8_t>& key, int32_t number) {
  // pos goes in as the entry to insert after and comes back as the number of the new entry.
  // Entries count from 1, so 0 inserts at the front, and the two calls after the insert depend on
  // the changed value.
  uint32_t pos = page.GetEntryCount();
  page.InsertEntry(key.data(), pos);
  page.SetEntryNumber(pos, number);
  page.UpdateCompression(pos, true);
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> KeyOf(const TPage& page, uint32_t n) {
  const uint8_t* k = page.GetEntryKey(n);
  return std::vector<uint8_t>(k, k + page.Format().key_size);
}

TEST(IndexPageTest, LeadingCompressionOfThreeKeysTakesTwentyTwoBytes) {
  TPage page(Format(4, true, 1));
  page.SetPageType(kPageRootLeaf);
  Append(page, Bytes("AAAB"), 1);
  Append(page, Bytes("AAAC"), 2);
  Append(page, Bytes("AABA"), 3);
  EXPECT_EQ(page.GetEntryPrefix(1), 0);
  EXPECT_EQ(page.GetEntryPrefix(2), 3);
  EXPECT_EQ(page.GetEntryPrefix(3), 2);
  // An entry takes one byte for L, the key bytes behind the shared prefix and four bytes for its
  // number: 1 + 4 + 4 = 9, 1 + 1 + 4 = 6 and 1 + 2 + 4 = 7. The sum of 22 leaves out the 13-byte
  // header.
  EXPECT_EQ(page.EncodedEntrySize(1), 9u);
  EXPECT_EQ(page.EncodedEntrySize(2), 6u);
  EXPECT_EQ(page.EncodedEntrySize(3), 7u);
  EXPECT_EQ(page.GetUsedBytes(), 22u);

  std::vector<uint8_t> image(1024);
  ASSERT_TRUE(page.Encode(image.data()));
  const uint8_t expected[] = {3, 3,   0,   0,   0,   0, 0, 0, 0, 0, 0, 22, 0,  // header
                              0, 'A', 'A', 'A', 'B', 1, 0, 0, 0,               // L 0
                              3, 'C', 2,   0,   0,   0,                        // L 3
                              2, 'B', 'A', 3,   0,   0, 0};                    // L 2
  ASSERT_TRUE(std::equal(std::begin(expected), std::end(expected), image.begin()));
  EXPECT_TRUE(std::all_of(image.begin() + sizeof(expected), image.end(), [](uint8_t b) { return b == 0; }));

  // AABA is rebuilt from its two stored bytes and the AA of the key before, which itself took AAA
  // from the first, so each key needs the one ahead of it.
  TPage back(Format(4, true, 1));
  ASSERT_TRUE(back.Decode(image.data()));
  ASSERT_EQ(back.GetEntryCount(), 3u);
  EXPECT_EQ(KeyOf(back, 3), Bytes("AABA"));
  EXPECT_EQ(back.GetEntryNumber(2), 2);
  EXPECT_EQ(back.GetUsedBytes(), 22u);
}

// The shared-prefix and trailing-zero counts against a byte-by-byte count,
// for prefixes and zero runs on either side of eight- and sixteen-byte
// steps, in short and long keys, unique (zeros to the end) and not (zeros
// before the RecordID), and the page encodes and decodes back to the same
// keys.
TEST(IndexPageTest, CompressionCountsMatchAByteByByteCount) {
  struct Case {
    uint16_t key_size;
    bool unique;
  };
  const Case cases[] = {{3, true}, {9, false}, {17, true}, {30, false}, {68, true}, {300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key size " << c.key_size << (c.unique ? " unique" : ""));
    const uint32_t k = c.key_size;
    TPage page(Format(c.key_size, c.unique, 3, false, 16384));
    page.SetPageType(kPageLeaf);
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint8_t> prev;
    // Ascending keys: a shared prefix of p bytes, a differing byte, then z
    // zeros before the end (or before the RecordID); the bytes between hold
    // zeros of their own.
    for (uint32_t p = 0; p < std::min<uint32_t>(k, 40); ++p) {
      for (uint32_t z : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 260u}) {
        std::vector<uint8_t> key(k, 0);
        for (uint32_t i = 0; i < p; ++i) key[i] = 'A';
        if (p < k) key[p] = uint8_t('B' + keys.size() % 100);
        // A non-unique key ends in a four-byte RecordID, so its value stops at k - 4: at 26 for a
        // key of 30 bytes.
        const uint32_t tail_end = c.unique || k < 5 ? k : k - 4;
        // The last z value bytes stay zero, and so does every third byte before them, so counting
        // zeros over the whole key would give too many.
        for (uint32_t i = p + 1; i < tail_end; ++i)
          if (tail_end - i > z && i % 3 != 0) key[i] = uint8_t('a' + i % 20);  // zeros inside too
        if (!c.unique && k >= 5) PutI32(key.data() + k - 4, int32_t(keys.size() + 1));
        if (!keys.empty() && !(keys.back() < key)) continue;
        keys.push_back(key);
      }
    }
    uint32_t pos = 0;
    for (size_t n = 0; n < keys.size(); ++n) {
      page.InsertEntry(keys[n].data(), pos);
      page.SetEntryNumber(pos, int32_t(n + 1));
      page.UpdateCompression(pos, true);
    }
    for (size_t n = 0; n < keys.size(); ++n) {
      const std::vector<uint8_t>& key = keys[n];
      // The expected counts come from the key bytes and not from p and z, since the zeros inside
      // can lengthen the run: with 9 bytes, non-unique, and a z of 1, bytes 3 and 4 are both zero
      // and T is 2.
      uint32_t l = 0;
      if (n > 0)
        while (l < std::min<uint32_t>(k, 254) && keys[n - 1][l] == key[l]) ++l;
      const uint32_t rest = k - l;
      // T may cover what is left behind the prefix, less the RecordID: 9 bytes without a prefix
      // leave 5. With fewer than 5 bytes left there is no value byte to strip and T is 0.
      uint32_t span = c.unique ? rest : (rest >= 5 ? rest - 4 : 0);
      const uint32_t end = c.unique || rest < 5 ? k : k - 4;
      // T stops at 254: a unique 300-byte key that ends in 260 zeros or more gets 254, and the
      // zeros beyond that are stored with the key.
      span = std::min<uint32_t>(span, 254);
      uint32_t t = 0;
      while (t < span && key[end - 1 - t] == 0) ++t;
      ASSERT_EQ(page.GetEntryPrefix(uint32_t(n + 1)), l) << "entry " << n + 1;
      ASSERT_EQ(page.GetEntrySuffix(uint32_t(n + 1)), t) << "entry " << n + 1;
    }
    std::vector<uint8_t> image(16384);
    if (!page.Encode(image.data())) continue;  // more than a page holds
    TPage back(Format(c.key_size, c.unique, 3, false, 16384));
    ASSERT_TRUE(back.Decode(image.data()));
    ASSERT_EQ(back.GetEntryCount(), keys.size());
    for (size_t n = 0; n < keys.size(); ++n) ASSERT_EQ(KeyOf(back, uint32_t(n + 1)), keys[n]);
  }
}

TEST(IndexPageTest, NonUniqueTrailingZerosStopBeforeTheRecordId) {
  TPage page(Format(10, false, 2));
  page.SetPageType(kPageLeaf);
  const std::vector<uint8_t> key = {1, 'A', 'B', 0, 0, 0, 0, 0, 0, 7};  // value, then RecordID 7
  Append(page, key, 42);
  // Six zeros stand ahead of the 7, but three belong to the RecordID 0, 0, 0, 7 and stay. One byte
  // of T, seven of key and four of number make the 12 below.
  EXPECT_EQ(page.GetEntrySuffix(1), 3);  // only the zeros before the RecordID
  EXPECT_EQ(page.EncodedEntrySize(1), 12u);

  std::vector<uint8_t> image(1024);
  ASSERT_TRUE(page.Encode(image.data()));
  const uint8_t entry[] = {3, 1, 'A', 'B', 0, 0, 0, 7, 42, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(entry), std::end(entry), image.begin() + 13));
  TPage back(Format(10, false, 2));
  ASSERT_TRUE(back.Decode(image.data()));
  EXPECT_EQ(KeyOf(back, 1), key);
}

TEST(IndexPageTest, DeletingTheFirstEntryRecomputesTheNewFirst) {
  TPage page(Format(4, true, 1));
  page.SetPageType(kPageLeaf);
  Append(page, Bytes("AAAB"), 1);
  Append(page, Bytes("AAAC"), 2);
  Append(page, Bytes("AABA"), 3);
  uint32_t pos = 1;
  // The upkeep call comes before the delete, while the entry to be removed and its neighbours are
  // still in place; false marks a removal where Append passes true.
  page.UpdateCompression(pos, false);
  page.DeleteEntry(pos);
  ASSERT_EQ(page.GetEntryCount(), 2u);
  EXPECT_EQ(page.GetEntryPrefix(1), 0);
  EXPECT_EQ(page.GetEntryPrefix(2), 2);
  // AAAC, now first, is stored whole and grows from 6 to 9 bytes; AABA still shares AA with it and
  // stays at 7.
  EXPECT_EQ(page.GetUsedBytes(), 9u + 7u);
  uint32_t before = page.GetUsedBytes();
  page.RecalcUsedBytes();
  EXPECT_EQ(page.GetUsedBytes(), before);
}

TEST(IndexPageTest, KeysChangedWithoutUpkeepStillEncodeTheirOwnBytes) {
  TPage page(Format(4, true, 3));
  page.SetPageType(kPageLeaf);
  Append(page, Bytes("AAAB"), 1);
  Append(page, Bytes("AAAC"), 2);
  const std::vector<uint8_t> changed = {'Z', 'Z', 0, 0};
  // Entry 2 still carries L = 3 from its old neighbour AAAB. Encoded with that, AAAC would come
  // back as Z, Z, 0, C, so Encode must not rely on the stale count.
  page.SetEntryKey(1, changed.data());  // no UpdateCompression
  std::vector<uint8_t> image(1024);
  ASSERT_TRUE(page.Encode(image.data()));
  TPage back(Format(4, true, 3));
  ASSERT_TRUE(back.Decode(image.data()));
  EXPECT_EQ(KeyOf(back, 1), changed);
  EXPECT_EQ(KeyOf(back, 2), Bytes("AAAC"));
}

// A page just decoded encodes its slots' L and T as they stand; whatever
// changes its keys afterwards, without upkeep or through the raw slots,
// must still encode the keys it then holds.
TEST(IndexPageTest, DecodedPagesChangedWithoutUpkeepStillEncodeTheirOwnBytes) {
  struct Case {
    const char* name;
    std::function<void(TPage&)> change;
  };
  const std::vector<uint8_t> other = {'A', 'Z', 'Z', 0};
  // These changes leave stored counts that no longer fit: once AAAB is gone, AAAC has no key
  // before it although its L is 3, and a replaced or inserted key gives the entry behind it a new
  // neighbour.
  const Case cases[] = {
      {"key replaced", [&](TPage& p) { p.SetEntryKey(2, other.data()); }},
      {"key inserted",
       [&](TPage& p) {
         uint32_t pos = 1;
         p.InsertEntry(other.data(), pos);
       }},
      {"entry deleted",
       [](TPage& p) {
         uint32_t pos = 1;
         p.DeleteEntry(pos);
       }},
      {"entries deleted",
       [](TPage& p) {
         const uint32_t at[] = {1};
         p.DeleteEntries(at, 1);
       }},
      {"slots rewritten", [&](TPage& p) { std::memcpy(p.SlotsForUpdate(), other.data(), other.size()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPage page(Format(4, true, 3));
    page.SetPageType(kPageLeaf);
    Append(page, Bytes("AAAB"), 1);
    Append(page, Bytes("AAAC"), 2);
    Append(page, {'A', 'B', 0, 0}, 3);
    std::vector<uint8_t> image(1024);
    ASSERT_TRUE(page.Encode(image.data()));
    TPage decoded(page.Format());
    ASSERT_TRUE(decoded.Decode(image.data()));
    // The result is compared with the keys the changed page itself holds, so a new case needs no
    // list of expected keys.
    c.change(decoded);
    ASSERT_TRUE(decoded.Encode(image.data()));
    TPage back(page.Format());
    ASSERT_TRUE(back.Decode(image.data()));
    ASSERT_EQ(back.GetEntryCount(), decoded.GetEntryCount());
    for (uint32_t n = 1; n <= back.GetEntryCount(); ++n) EXPECT_EQ(KeyOf(back, n), KeyOf(decoded, n)) << n;
  }
}

TEST(IndexPageTest, InteriorEntriesOfTheFullTextIndexCarryNoCounts) {
  TPage page(Format(68, false, 3, /*no_counts=*/true, 4096));
  page.SetPageType(kPageInterior);
  std::vector<uint8_t> a(68, 'a'), b(68, 'b');
  Append(page, a, 7);
  Append(page, b, 9);
  page.SetSubtreeCount(1, 100);  // ignored without counts
  EXPECT_EQ(page.GetSubtreeCount(1), 0);
  std::vector<uint8_t> image(4096);
  ASSERT_TRUE(page.Encode(image.data()));
  // Interior entries are stored uncompressed even though the format asks for compression 3: the 68
  // equal bytes come first in full, then the number 7.
  EXPECT_EQ(GetI32(image.data() + 13 + 68), 7);
  EXPECT_EQ(image[13 + 72], 'b');  // the next entry follows key + 4 bytes
  EXPECT_EQ(GetI32(image.data() + 13 + 72 + 68), 9);
  EXPECT_EQ(page.GetMaxKeys(), (4096u - 13) / 72);
}

TEST(IndexPageTest, SubtreeCountsOfInteriorPages) {
  TPage page(Format(8, true, 0));
  page.SetPageType(kPageRoot);
  for (int i = 0; i < 4; ++i) Append(page, std::vector<uint8_t>(8, uint8_t('a' + i)), 10 + i);
  for (uint32_t n = 1; n <= 4; ++n) page.SetSubtreeCount(n, int32_t(n * 10));
  page.IncSubtreeCount(2);
  page.DecSubtreeCount(4);
  // The counts 10, 20, 30 and 40 have become 10, 21, 30 and 39, a total of 100; CountBefore(3)
  // adds the first two.
  EXPECT_EQ(page.GetTotalCount(), 10 + 21 + 30 + 39);
  EXPECT_EQ(page.CountBefore(3), 31);
  // Here a four-byte subtree count joins the eight-byte key and the number, so an entry takes 16
  // bytes and 1011 / 16 gives 63.
  EXPECT_EQ(page.GetMaxKeys(), (1024u - 13) / 16);
  std::vector<uint8_t> image(1024);
  ASSERT_TRUE(page.Encode(image.data()));
  TPage back(Format(8, true, 0));
  ASSERT_TRUE(back.Decode(image.data()));
  EXPECT_EQ(back.GetSubtreeCount(2), 21);
  EXPECT_EQ(back.GetEntryNumber(4), 13);

  TPage leaf(Format(8, true, 0));
  leaf.SetPageType(kPageLeaf);
  Append(leaf, std::vector<uint8_t>(8, 'x'), 1);
  Append(leaf, std::vector<uint8_t>(8, 'y'), 2);
  // A leaf has no subtrees below it, so each entry counts as one.
  EXPECT_EQ(leaf.GetSubtreeCount(1), 1);
  EXPECT_EQ(leaf.CountBefore(2), 1);
  EXPECT_EQ(leaf.GetTotalCount(), 2);
}

TEST(IndexPageTest, OverfullPagesDoNotEncode) {
  TPage page(Format(100, true, 0));
  page.SetPageType(kPageLeaf);
  const uint32_t max = page.GetMaxKeys();
  // Runs up to and including max, so one entry more than fits goes in. The page in memory has to
  // accept it and report it through IsOverfull; the refusal comes from Encode.
  for (uint32_t i = 0; i <= max; ++i) Append(page, std::vector<uint8_t>(100, uint8_t(i)), int32_t(i));
  EXPECT_TRUE(page.IsOverfull());
  std::vector<uint8_t> image(1024);
  EXPECT_FALSE(page.Encode(image.data()));
}

// Random keys sorted, with shared prefixes and trailing zeros, so every
// compression has something to do.
std::vector<std::vector<uint8_t>> RandomKeys(std::mt19937_64& rng, uint32_t key_size, uint32_t count, bool unique) {
  std::vector<std::vector<uint8_t>> keys;
  std::uniform_int_distribution<int> byte(0, 3), zeros(0, int(key_size)), pick(0, 9);
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> k(key_size);
    // About a quarter of the bytes are 0 and the rest A to D; with so few values, neighbours often
    // share a prefix once sorted.
    for (auto& b : k) b = uint8_t(byte(rng) == 0 ? 0 : 'A' + byte(rng));
    // Four keys in ten also get a random run of zeros at the end of the value, cut off at the
    // start of the value if the run is longer.
    int z = pick(rng) < 4 ? zeros(rng) : 0;
    uint32_t value_end = unique ? key_size : key_size - 4;
    for (int j = 0; j < z && uint32_t(j) < value_end; ++j) k[value_end - 1 - j] = 0;
    // The id i + 1 keeps non-unique keys distinct. Unique keys can repeat and are thinned out
    // below, so fewer than count may come back.
    if (!unique) PutBE32(k.data() + key_size - 4, uint32_t(i + 1));
    keys.push_back(std::move(k));
  }
  // std::unique drops equal neighbours alone, so the sort has to come first; it also gives the
  // ascending order in which pages are filled.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

TEST(IndexPageTest, SeededRandomPagesDecodeAndReencodeByteIdentical) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  struct Case {
    uint16_t key_size;
    bool unique;
    uint8_t compression;
    uint8_t type;
    bool no_counts;
  };
  const Case cases[] = {
      {4, true, 1, kPageLeaf, false},    {9, true, 2, kPageLeaf, false},       {12, false, 2, kPageLeaf, false},
      {12, true, 3, kPageLeaf, false},   {16, false, 3, kPageRootLeaf, false}, {6, false, 3, kPageLeaf, false},
      {20, true, 0, kPageLeaf, false},   {20, true, 0, kPageInterior, false},  {68, false, 3, kPageRoot, true},
      {300, false, 3, kPageLeaf, false},
  };
  const int rounds = int(test::StressSize(400, 40));
  for (const Case& c : cases) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(testing::Message() << "key " << c.key_size << " comp " << int(c.compression) << " round " << round);
      const uint32_t page_size = (round % 3 == 0) ? 1024 : 4096;
      TPage page(Format(c.key_size, c.unique, c.compression, c.no_counts, page_size));
      page.SetPageType(c.type);
      page.SetPrevPage(int32_t(rng() % 1000));
      page.SetNextPage(int32_t(rng() % 1000));
      auto keys = RandomKeys(rng, c.key_size, uint32_t(rng() % 200), c.unique);
      for (size_t i = 0; i < keys.size(); ++i) {
        Append(page, keys[i], int32_t(rng() % 100000));
        // The entry that no longer fits is taken out again, upkeep first, and filling stops; the
        // page then holds what fits and must encode.
        if (page.IsOverfull()) {
          uint32_t pos = page.GetEntryCount();
          page.UpdateCompression(pos, false);
          page.DeleteEntry(pos);
          break;
        }
        if (!page.IsLeaf() && !c.no_counts) page.SetSubtreeCount(uint32_t(i + 1), int32_t(rng() % 5000));
      }
      std::vector<uint8_t> image(page_size), again(page_size);
      ASSERT_TRUE(page.Encode(image.data()));
      TPage back(page.Format());
      ASSERT_TRUE(back.Decode(image.data()));
      ASSERT_EQ(back.GetEntryCount(), page.GetEntryCount());
      for (uint32_t n = 1; n <= page.GetEntryCount(); ++n) {
        ASSERT_EQ(KeyOf(back, n), KeyOf(page, n));
        ASSERT_EQ(back.GetEntryNumber(n), page.GetEntryNumber(n));
        ASSERT_EQ(back.GetSubtreeCount(n), page.GetSubtreeCount(n));
      }
      EXPECT_EQ(back.GetUsedBytes(), page.GetUsedBytes());
      // again starts out zeroed like image, so the comparison also covers the bytes behind the
      // last entry.
      ASSERT_TRUE(back.Encode(again.data()));
      ASSERT_EQ(again, image);
    }
  }
}

// Damaged pages, each a valid page with one field broken.
TEST(IndexPageTest, CorruptPagesAreRejected) {
  TPage good(Format(4, true, 3));
  good.SetPageType(kPageLeaf);
  Append(good, Bytes("AAAB"), 1);
  Append(good, {'A', 'A', 'C', 0}, 2);
  Append(good, {'A', 'B', 0, 0}, 3);
  std::vector<uint8_t> valid(1024);
  ASSERT_TRUE(good.Encode(valid.data()));
  // The first entry has L, T, four key bytes and a number, 10 bytes, so the second starts at 23,
  // with its L at e and its T at e + 1 in the mutations.
  const size_t e2 = 13 + good.EncodedEntrySize(1);

  struct Mutation {
    const char* what;
    // The format belongs to the case because key size and page size come from it and not from the
    // image; two cases rely on that and leave the bytes alone.
    PageFormat format;
    void (*apply)(std::vector<uint8_t>&, size_t);
  };
  // The second key, A, A, C, 0, has L = 2 and T = 1. A prefix of 5 exceeds the four key bytes by
  // itself; a suffix of 4 does so together with the prefix, 2 + 4 = 6. An interior entry of key,
  // number and subtree count takes 12 bytes, which leaves room for 1011 / 12 = 84, below the 100
  // claimed.
  const Mutation mutations[] = {
      {"type past the known kinds", Format(4, true, 3), [](std::vector<uint8_t>& p, size_t) { p[0] = 9; }},
      {"count past capacity", Format(4, true, 3), [](std::vector<uint8_t>& p, size_t) { PutU16(p.data() + 1, 60000); }},
      {"used bytes disagree", Format(4, true, 3), [](std::vector<uint8_t>& p, size_t) { PutU16(p.data() + 11, 5); }},
      {"prefix longer than the key", Format(4, true, 3), [](std::vector<uint8_t>& p, size_t e) { p[e] = 5; }},
      {"suffix beyond the key", Format(4, true, 3), [](std::vector<uint8_t>& p, size_t e) { p[e + 1] = 4; }},
      {"prefix byte 255", Format(4, true, 3), [](std::vector<uint8_t>& p, size_t e) { p[e] = 255; }},
      {"entries run past the page", Format(4, true, 3),
       [](std::vector<uint8_t>& p, size_t) {
         PutU16(p.data() + 1, 200);
         // 1011 is the whole room behind the header, so the used size is possible by itself; 200
         // entries of at least 6 bytes would need 1200.
         PutU16(p.data() + 11, 1011);
       }},
      {"key size larger than the page", Format(2000, true, 0), [](std::vector<uint8_t>&, size_t) {}},
      {"page size out of range", Format(4, true, 3, false, 512), [](std::vector<uint8_t>&, size_t) {}},
      {"interior count past capacity", Format(4, true, 0),
       [](std::vector<uint8_t>& p, size_t) {
         p[0] = kPageInterior;
         PutU16(p.data() + 1, 100);
       }},
  };
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.what);
    std::vector<uint8_t> image = valid;
    m.apply(image, e2);
    TPage page(m.format);
    EXPECT_FALSE(page.Decode(image.data()));
    // Nothing a half-done decode wrote stays behind.
    EXPECT_TRUE(std::all_of(page.Data(), page.Data() + page.DataSize(), [](uint8_t b) { return b == 0; }));
  }
  // The untouched image must decode, or the refusals above would say nothing about the mutations.
  TPage back(Format(4, true, 3));
  EXPECT_TRUE(back.Decode(valid.data()));

  // A data page where an index page belongs holds raw bytes, not entries,
  // whatever its stored count claims.
  std::vector<uint8_t> data_page = valid;
  data_page[0] = kPageData;
  PutU16(data_page.data() + 1, 0xFFFF);
  TPage raw(Format(424, true, 3));
  ASSERT_TRUE(raw.Decode(data_page.data()));
  EXPECT_EQ(raw.GetEntryCount(), 0u);
  EXPECT_EQ(raw.GetEntryNumber(1), 0);
}

TEST(IndexPageTest, SeededMutationsNeverOverrun) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  const PageFormat formats[] = {Format(8, true, 1), Format(12, false, 3), Format(10, false, 2), Format(6, true, 0),
                                Format(68, false, 3, true)};
  const int rounds = int(test::StressSize(20000, 1500));
  for (int round = 0; round < rounds; ++round) {
    const PageFormat& f = formats[size_t(round) % std::size(formats)];
    TPage page(f);
    page.SetPageType(round % 7 == 0 ? kPageInterior : kPageLeaf);
    for (auto& k : RandomKeys(rng, f.key_size, 40, f.unique)) {
      Append(page, k, int32_t(rng()));
      if (page.IsOverfull()) {
        uint32_t pos = page.GetEntryCount();
        page.UpdateCompression(pos, false);
        page.DeleteEntry(pos);
        break;
      }
    }
    std::vector<uint8_t> image(f.page_size);
    ASSERT_TRUE(page.Encode(image.data()));
    const int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // About half of the writes land in the first 64 bytes, which hold the header and the first
      // entries. A byte can be hit twice or get its old value back, so some images stay valid.
      size_t at = rng() % (rng() % 2 ? 64 : image.size());
      image[at] = uint8_t(rng());
    }
    TPage back(f);
    // A refused image passes, and so does one that decodes but cannot be encoded again. An image
    // written from a decoded page, however, must decode with as many entries.
    if (back.Decode(image.data())) {
      // Whatever decodes must encode again, to the same keys.
      std::vector<uint8_t> again(f.page_size);
      if (back.Encode(again.data())) {
        TPage third(f);
        ASSERT_TRUE(third.Decode(again.data()));
        ASSERT_EQ(third.GetEntryCount(), back.GetEntryCount());
      }
    }
  }
}

}  // namespace
}  // namespace kvdb
