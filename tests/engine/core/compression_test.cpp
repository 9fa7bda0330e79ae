// Compression of buffers and the compressed stream format: round trips at the
// sizes that matter, the layout of chunks, several streams in one file, the
// application's hooks, and damaged streams that must raise 15002 without
// crashing or allocating without bound.
#include "engine/core/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::RaisedCode;

// Half text-like, half random: compressible, yet not trivially.
std::vector<uint8_t> Data(size_t n, uint64_t seed) {
  // The seed alone decides the bytes, so equal arguments give equal data and a failing run can be
  // repeated from its traced seed.
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> d(n);
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) bits = rng();
    // Stretches of 512 bytes alternate: 0 to 511 are text, 512 to 1023 random. One 64-bit draw
    // serves eight bytes, lowest byte first. The text has 15 characters, so i % 15 stays clear of
    // the terminating zero.
    d[i] = (i / 512) % 2 ? uint8_t(bits >> (8 * (i % 8))) : uint8_t("inventory item "[i % 15]);
  }
  return d;
}

std::vector<uint8_t> WriteStream(const std::vector<uint8_t>& src, uint8_t level,
                                 const CompressionHooks* hooks = nullptr) {
  MemoryStreamInput in(src.data(), src.size());
  MemoryStreamOutput out;
  WriteCompressedStream(in, src.size(), out, level, hooks);
  return out.data;
}

// Gives the reader the length of the stream, not of the source, so the source size has to come out
// of the stream itself. ReadCompressedStream is the counterpart that is told the source size.
std::vector<uint8_t> ReadFile(const std::vector<uint8_t>& stream) {
  MemoryStreamInput in(stream.data(), stream.size());
  MemoryStreamOutput out;
  ReadCompressedFile(in, stream.size(), out);
  return out.data;
}

TEST(CompressionTest, BufferRoundTripAndErrors) {
  auto src = Data(100000, 1);
  for (uint8_t level : {1, 6, 9}) {
    auto packed = ZCompressBuffer(src.data(), src.size(), level);
    EXPECT_LT(packed.size(), src.size());
    EXPECT_EQ(ZDecompressBuffer(packed.data(), packed.size()), src);
  }
  auto packed = ZCompressBuffer(src.data(), src.size(), 6);
  // A stream cut short, bytes that are no stream, and a limit below the real size.
  EXPECT_THROW(ZDecompressBuffer(packed.data(), packed.size() - 10), std::runtime_error);
  uint8_t junk[4] = {1, 2, 3, 4};
  try {
    ZDecompressBuffer(junk, 4);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // rfind from position 0 can match only at the start, so this asks whether the message begins
    // with the prefix and leaves the rest of the text open.
    EXPECT_EQ(std::string(e.what()).rfind("Decompression error: ", 0), 0u);
  }
  // The limit is inclusive: one byte below the real size raises, the exact size on the next line
  // passes.
  EXPECT_THROW(ZDecompressBuffer(packed.data(), packed.size(), src.size() - 1), std::runtime_error);
  EXPECT_EQ(ZDecompressBuffer(packed.data(), packed.size(), src.size()), src);
  EXPECT_EQ(RaisedCode([&] { DecompressBuffer(junk, 4); }), KVDB_UNCOMPRESS);
}

TEST(CompressionTest, HooksReplaceZlibAndTheirFailuresBecomeEngineErrors) {
  int compress_calls = 0, decompress_calls = 0;
  CompressionHooks hooks;
  hooks.compress = [&](const uint8_t* s, size_t n, uint8_t) {
    ++compress_calls;
    std::vector<uint8_t> v(s, s + n);
    // XOR with 0x55 keeps the length and undoes itself, so the same loop serves both directions
    // and the result differs from what zlib would write.
    for (auto& b : v) b ^= 0x55;
    return v;
  };
  hooks.decompress = [&](const uint8_t* s, size_t n) {
    ++decompress_calls;
    std::vector<uint8_t> v(s, s + n);
    for (auto& b : v) b ^= 0x55;
    return v;
  };
  // 70000 bytes are one full chunk of 65528 and a rest of 4472, so each hook is expected to run
  // twice, once a chunk.
  auto src = Data(70000, 2);
  auto stream = WriteStream(src, 5, &hooks);
  EXPECT_EQ(compress_calls, 2);
  MemoryStreamInput in(stream.data(), stream.size());
  MemoryStreamOutput out;
  ReadCompressedStream(in, src.size(), &out, &hooks);
  EXPECT_EQ(out.data, src);
  EXPECT_EQ(decompress_calls, 2);

  CompressionHooks failing;
  // Throws an int on purpose: a handler for std::exception alone would let it through, yet it has
  // to arrive as KVDB_COMPRESS.
  failing.compress = [](const uint8_t*, size_t, uint8_t) -> std::vector<uint8_t> { throw 42; };
  failing.decompress = [](const uint8_t*, size_t) -> std::vector<uint8_t> { throw std::runtime_error("no"); };
  EXPECT_EQ(RaisedCode([&] { CompressBuffer(src.data(), 10, 6, &failing); }), KVDB_COMPRESS);
  EXPECT_EQ(RaisedCode([&] { DecompressBuffer(src.data(), 10, &failing); }), KVDB_UNCOMPRESS);
}

TEST(CompressedStreamTest, RoundTripsAtTheSizesThatMatter) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  // 65537 is 9 bytes more than one chunk holds, so it needs a second, very short one. 10 << 20 is
  // 10 MiB, or 161 chunks, and is written at level 6 only.
  for (size_t size : {size_t(0), size_t(1), size_t(65537), size_t(10) << 20}) {
    SCOPED_TRACE(size);
    auto src = Data(size, seed);
    for (uint8_t level : {0, 6}) {
      if (size > 100000 && level == 0) continue;
      auto stream = WriteStream(src, level);
      EXPECT_EQ(ReadFile(stream), src);
      MemoryStreamInput in(stream.data(), stream.size());
      MemoryStreamOutput out;
      ReadCompressedStream(in, src.size(), &out);
      EXPECT_EQ(out.data, src);
      // The reader must stop exactly at the end of its stream. Reading ahead would go unnoticed
      // here but would lose the start of a stream that follows in the same file.
      EXPECT_EQ(in.Position(), int64_t(stream.size()));
    }
  }
}

TEST(CompressedStreamTest, Layout) {
  // Level 0 is a byte-for-byte copy without marker.
  auto src = Data(1000, 3);
  EXPECT_EQ(WriteStream(src, 0), src);
  // An empty source at a level above 0 is the marker and the level byte alone.
  auto empty = WriteStream({}, 6);
  ASSERT_EQ(empty.size(), kStreamHeaderSize);
  EXPECT_TRUE(std::equal(empty.begin(), empty.begin() + 16, CompressedStreamMarker().begin()));
  EXPECT_EQ(empty[16], 6);
  EXPECT_TRUE(ReadFile(empty).empty());
  // 65528 bytes make one chunk; one byte more makes a second chunk of one byte.
  auto chunks = [](const std::vector<uint8_t>& s) {
    std::vector<size_t> out;
    size_t pos = kStreamHeaderSize;
    while (pos + 4 <= s.size()) {
      int32_t n = GetI32(s.data() + pos);
      out.push_back(ZDecompressBuffer(s.data() + pos + 4, size_t(n)).size());
      pos += 4 + size_t(n);
    }
    EXPECT_EQ(pos, s.size());
    return out;
  };
  EXPECT_EQ(chunks(WriteStream(Data(65528, 4), 6)), std::vector<size_t>({65528}));
  EXPECT_EQ(chunks(WriteStream(Data(65529, 4), 6)), std::vector<size_t>({65528, 1}));
}

TEST(CompressedStreamTest, StreamsOneAfterAnotherReadOrSkipped) {
  // The levels below pair up with these by index: two chunks at level 9, a bare header at level 6,
  // 300 raw bytes at level 0, and a bare header at level 1. The raw one has no marker, so only the
  // size given to the reader shows where it ends.
  std::vector<std::vector<uint8_t>> sources = {Data(70000, 5), Data(0, 6), Data(300, 7), Data(0, 8)};
  std::vector<uint8_t> levels = {9, 6, 0, 1};
  std::vector<uint8_t> file;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto s = WriteStream(sources[i], levels[i]);
    file.insert(file.end(), s.begin(), s.end());
  }
  file.push_back(0xEE);  // whatever follows the last stream stays unread
  for (bool skip : {false, true}) {
    MemoryStreamInput in(file.data(), file.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      SCOPED_TRACE(i);
      MemoryStreamOutput out;
      // With a null output the stream is passed over, and the position must still advance by the
      // same amount, or the next stream would be read from the wrong place.
      ReadCompressedStream(in, sources[i].size(), skip ? nullptr : &out);
      if (!skip) {
        EXPECT_EQ(out.data, sources[i]);
      }
    }
    EXPECT_EQ(in.Position(), int64_t(file.size() - 1));
  }
}

TEST(CompressedStreamTest, DamagedStreamsRaise15002) {
  auto src = Data(70000, 9);
  auto good = WriteStream(src, 6);
  auto read_file = [](std::vector<uint8_t> s) { return RaisedCode([&] { ReadFile(s); }); };
  auto read_sized = [&](std::vector<uint8_t> s) {
    return RaisedCode([&] {
      MemoryStreamInput in(s.data(), s.size());
      // The null output makes this the skipping path, so the cases below show that damage is also
      // noticed when nobody wants the bytes.
      ReadCompressedStream(in, src.size(), nullptr);
    });
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"corrupt chunk",
       [](std::vector<uint8_t>& s) {
         // The first chunk's packed bytes begin at 21, after the 17-byte header and the 4-byte
         // length, so this damages data and leaves the length intact.
         for (size_t i = 30; i < 60; ++i) s[i] ^= 0xA5;
       }},
      {"length past the data", [](std::vector<uint8_t>& s) { PutI32(s.data() + 17, int32_t(s.size())); }},
      {"length beyond the chunk buffer", [](std::vector<uint8_t>& s) { PutI32(s.data() + 17, 200000); }},
      {"negative length", [](std::vector<uint8_t>& s) { PutI32(s.data() + 17, -5); }},
      {"zero length", [](std::vector<uint8_t>& s) { PutI32(s.data() + 17, 0); }},
      {"cut inside a chunk", [](std::vector<uint8_t>& s) { s.erase(s.end() - 3, s.end()); }},
      {"cut inside a length",
       [](std::vector<uint8_t>& s) {
         // Offset of the second chunk's length: header, first length, first chunk. Keeping two
         // bytes beyond it leaves half a length at the end.
         size_t first = 17 + 4 + size_t(GetI32(s.data() + 17));
         s.resize(first + 2);
       }},
      {"bad level byte", [](std::vector<uint8_t>& s) { s[16] = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = good;
    c.damage(s);
    EXPECT_EQ(read_file(s), KVDB_UNCOMPRESS);
    EXPECT_EQ(read_sized(s), KVDB_UNCOMPRESS);
  }
  // A stream that holds less than its stated size, and one that holds more.
  MemoryStreamInput in(good.data(), good.size());
  EXPECT_EQ(RaisedCode([&] { ReadCompressedStream(in, src.size() + 1, nullptr); }), KVDB_UNCOMPRESS);
  MemoryStreamInput in2(good.data(), good.size());
  // 100 is less than the first chunk alone unpacks to, so the surplus shows within that chunk.
  EXPECT_EQ(RaisedCode([&] { ReadCompressedStream(in2, 100, nullptr); }), KVDB_UNCOMPRESS);
  // A chunk that inflates past one chunk's source bytes.
  auto big = Data(200000, 10);
  // 200000 bytes packed as one piece, where a chunk may stand for 65528 at most. The header and
  // length put before it are valid, so only the unpacked size can give it away.
  auto bomb = ZCompressBuffer(big.data(), big.size(), 9);
  std::vector<uint8_t> s(CompressedStreamMarker().begin(), CompressedStreamMarker().end());
  s.push_back(9);
  uint8_t len[4];
  PutI32(len, int32_t(bomb.size()));
  s.insert(s.end(), len, len + 4);
  s.insert(s.end(), bomb.begin(), bomb.end());
  EXPECT_EQ(read_file(s), KVDB_UNCOMPRESS);
}

// A whole-file copy produces no more than its caller allows, at every level:
// a few bytes of zeros must not turn into any size they like.
TEST(CompressedStreamTest, FileCopiesStopAtTheirLimit) {
  const std::vector<uint8_t> zeros(300000, 0);
  for (uint8_t level : {0, 9}) {
    SCOPED_TRACE(int(level));
    const std::vector<uint8_t> stream = WriteStream(zeros, level);
    auto copy = [&](uint64_t limit) {
      return RaisedCode([&] {
        MemoryStreamInput in(stream.data(), stream.size());
        MemoryStreamOutput out;
        ReadCompressedFile(in, stream.size(), out, nullptr, nullptr, limit);
      });
    };
    // The limit itself is allowed, and RaisedCode answers 0 when nothing was raised. One byte less
    // must fail for the raw copy and for the packed stream alike.
    EXPECT_EQ(copy(zeros.size()), 0);
    EXPECT_EQ(copy(zeros.size() - 1), KVDB_UNCOMPRESS);
    EXPECT_EQ(copy(1000), KVDB_UNCOMPRESS);
  }
}

TEST(CompressedStreamTest, StressMutatedStreamsNeverCrash) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  auto src = Data(140000, seed);
  auto good = WriteStream(src, 6);
  long rounds = test::StressSize(3000, 150);
  for (long r = 0; r < rounds; ++r) {
    auto s = good;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: s[rng() % s.size()] = uint8_t(rng()); break;
        case 1: s.erase(s.begin() + long(rng() % s.size()), s.end()); break;
        default: {
          // Lengths are the interesting bytes.
          size_t at = 17 + (rng() % 4);
          if (at < s.size()) s[at] = uint8_t(rng());
        }
      }
      // An erase at position 0 empties the stream. The loop has to end then, since the next edit
      // would compute rng() % 0.
      if (s.empty()) break;
    }
    try {
      MemoryStreamInput in(s.data(), s.size());
      MemoryStreamOutput out;
      ReadCompressedStream(in, src.size(), &out);
      // A mutated stream may still be read without an error, for instance when an edit wrote back
      // the value already there. Success is accepted only with the full source size.
      EXPECT_EQ(out.data.size(), src.size());
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_UNCOMPRESS);
    }
    try {
      MemoryStreamInput in(s.data(), s.size());
      MemoryStreamOutput out;
      ReadCompressedFile(in, s.size(), out);
      // Damage to the marker can turn the stream into a plain copy, which is no longer than s.
      // Otherwise the output may exceed the source by one chunk at most.
      EXPECT_LE(out.data.size(), std::max(s.size(), src.size() + kStreamChunkSource));
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_UNCOMPRESS);
    }
  }
}

TEST(CompressedStreamTest, ProgressIsReportedInWholeStepsEndingAt100) {
  auto src = Data(65528 * 10, 11);
  MemoryStreamInput in(src.data(), src.size());
  MemoryStreamOutput out;
  std::vector<int> seen;
  StreamProgress progress{[&](int p) { seen.push_back(p); }, 25};
  WriteCompressedStream(in, src.size(), out, 6, nullptr, &progress);
  // Ten chunks advance by 10 percent each, and a report needs a distance of at least 25 from the
  // last one: 30 after 0, 60 after 30, 90 after 60. The closing 100 comes although it is only 10
  // further on.
  EXPECT_EQ(seen, (std::vector<int>{0, 30, 60, 90, 100}));
}

}  // namespace
}  // namespace kvdb
