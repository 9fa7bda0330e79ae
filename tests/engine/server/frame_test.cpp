// The message frame both ways and the payload items: sizes, compression
// bytes, encryption, and the malformed frames and items a reader refuses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/blowfish.h"
#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/core/message_frame.h"
#include "engine/core/wire_items.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::RaisedCode;

// Repeats every 13 bytes (0, 7, 1, 8, 2, 9, ...) and depends on n alone, so a test can rebuild the
// expected payload by calling it again instead of keeping a copy.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 7) % 13);  // compressible
  return v;
}

// The cipher key is the password's 16-byte MD5 digest, not the password itself. Two calls with the
// same password give separate contexts that can read each other's frames.
std::unique_ptr<CipherContext> Key(std::string_view password) {
  const MD5Digest d = MD5String(password);
  return GetEngine()->InitCrypto(d.data(), d.size());
}

// The header takes 27 bytes and a frame is padded to a multiple of 8, so an empty payload gives
// 32. The raw header holds the padded total; the decoded one holds header plus payload without
// padding, here 27.
TEST(MessageFrame, EmptyPayloadIsThirtyTwoBytes) {
  auto frame = EncodeFrame(FrameSignatureDigest(), 1, nullptr, 0, 0, kProtocolEngineVersion, nullptr);
  ASSERT_EQ(frame.size(), 32u);
  MessageHeader h = MessageHeader::DecodeFrom(frame.data());
  EXPECT_EQ(h.total_length, 32u);
  EXPECT_EQ(h.payload_length, 0u);
  EXPECT_EQ(h.code, 1);
  DecodedFrame d = DecodeFrame(frame, nullptr);
  EXPECT_TRUE(d.payload.empty());
  EXPECT_EQ(d.header.total_length, 27u);
}

// The header's compression byte depends on the session level, the payload size and the peer's
// version. Whatever byte is chosen, the session level must be recoverable from it and the payload
// must come back unchanged.
TEST(MessageFrame, CompressionByteByPayloadSizeAndPeerVersion) {
  struct Case {
    uint8_t session_level;
    int64_t peer_version;
    size_t payload;
    uint8_t expected_byte;
  };
  // At levels 6 and 9, a peer at 42500 gets level * 10 for up to 16 bytes, level * 10 + 1 for 17
  // to 1024, and the bare level above that: level 9 gives 90 at 16, 91 at 17 and 1024, and 9 at
  // 1025. Level 1 stays 1 at 500 bytes, and level 0 stays 0. A peer at 41000 gets the bare level
  // even for 10 bytes, while 41100 already gets 60 for an empty payload.
  const Case cases[] = {
      {6, 42500, 10, 60},  {6, 42500, 500, 61},  {6, 42500, 5000, 6}, {6, 41000, 10, 6},
      {6, 41000, 5000, 6}, {0, 42500, 5000, 0},  {1, 42500, 500, 1},  {9, 42500, 16, 90},
      {9, 42500, 17, 91},  {9, 42500, 1024, 91}, {9, 42500, 1025, 9}, {6, 41100, 0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.session_level) << " version " << c.peer_version << " payload "
                                    << c.payload);
    const auto payload = Pattern(c.payload);
    auto frame = EncodeFrame(FrameSignatureDigest(), 77, payload.data(), payload.size(), c.session_level,
                             c.peer_version, nullptr);
    MessageHeader h = MessageHeader::DecodeFrom(frame.data());
    EXPECT_EQ(h.compression, c.expected_byte);
    // The padding applies to the bytes as sent: 5000 bytes at level 0 make 5027 with the header
    // and go out as 5032.
    EXPECT_EQ(h.total_length % 8, 0u);
    EXPECT_EQ(h.total_length, frame.size());
    EXPECT_EQ(SessionLevelOfCompressionByte(h.compression), c.session_level);
    DecodedFrame d = DecodeFrame(frame, nullptr);
    EXPECT_EQ(d.payload, payload);
    EXPECT_EQ(d.header.code, 77);
    // Handing the message's buffer over reads the same.
    DecodedFrame taken = DecodeFrame(std::vector<uint8_t>(frame), nullptr);
    EXPECT_EQ(taken.payload, payload);
    EXPECT_EQ(taken.header.payload_length, d.header.payload_length);
    EXPECT_EQ(taken.header.total_length, d.header.total_length);
  }
}

// The reader needs the digest and the total before it can collect a frame, so these first 20 bytes
// stay readable without the key.
TEST(MessageFrame, EncryptionLeavesDigestAndTotalPlain) {
  const auto payload = Pattern(100);
  auto plain = EncodeFrame(FrameSignatureDigest(), 5, payload.data(), payload.size(), 0, 42500, nullptr);
  auto enc_key = Key("twinkmarble");
  auto encrypted = EncodeFrame(FrameSignatureDigest(), 5, payload.data(), payload.size(), 0, 42500, enc_key.get());
  ASSERT_EQ(plain.size(), encrypted.size());
  // 16 bytes of digest and 4 of total length. From byte 20 on, the compression byte, code, payload
  // length and payload must differ from the plain frame.
  EXPECT_EQ(0, std::memcmp(plain.data(), encrypted.data(), 20));
  EXPECT_NE(0, std::memcmp(plain.data() + 20, encrypted.data() + 20, plain.size() - 24));
  auto dec_key = Key("twinkmarble");
  // Decoding uses a context built afresh from the password, as a peer would, so success cannot
  // depend on state left in the context that encrypted.
  DecodedFrame d = DecodeFrame(std::vector<uint8_t>(encrypted), dec_key.get());
  EXPECT_EQ(d.payload, payload);
  EXPECT_EQ(DecodeFrame(encrypted, Key("twinkmarble").get()).payload, payload);
  // Another key reads nonsense, never the payload.
  auto frame2 = EncodeFrame(FrameSignatureDigest(), 5, payload.data(), payload.size(), 0, 42500, Key("a").get());
  // A wrong key may garble the header so that decoding throws, or may yield other bytes. Both
  // outcomes pass, and `same` stays false when it throws.
  bool same = false;
  try {
    same = DecodeFrame(frame2, Key("b").get()).payload == payload;
  } catch (const EKVDBEngineError&) {
  }
  EXPECT_FALSE(same);
}

TEST(MessageFrame, MalformedFramesAreRefused) {
  const auto payload = Pattern(40);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // The undamaged frame is 72 bytes: 27 of header, 40 of payload, 5 of padding. The damage goes in
  // at fixed offsets: total at 16, compression byte at 20, payload length at 23. The huge length
  // 0xFFFFFFF0 plus 27 would wrap to 11 in 32 bits, so a check done in that width would take it
  // for a fit.
  const Case cases[] = {
      {"payload length beyond the total", [](std::vector<uint8_t>& f) { PutU32(f.data() + 23, uint32_t(f.size())); }},
      {"payload length huge", [](std::vector<uint8_t>& f) { PutU32(f.data() + 23, 0xFFFFFFF0u); }},
      {"total differs from the bytes", [](std::vector<uint8_t>& f) { PutU32(f.data() + 16, uint32_t(f.size() + 8)); }},
      {"compression byte 99 over plain bytes", [](std::vector<uint8_t>& f) { f[20] = 99; }},
      {"compression byte 5 over plain bytes", [](std::vector<uint8_t>& f) { f[20] = 5; }},
      {"shorter than a header", [](std::vector<uint8_t>& f) { f.resize(20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, since the damage is done to the frame itself.
    auto frame = EncodeFrame(FrameSignatureDigest(), 9, payload.data(), payload.size(), 0, 42500, nullptr);
    c.damage(frame);
    // Read where it lies or copied first, a damaged message is refused alike.
    EXPECT_EQ(RaisedCode([&] { DecodePlainFrame(frame.data(), frame.size()); }), KVDB_UNCOMPRESS);
    EXPECT_EQ(RaisedCode([&] { DecodeFrame(frame, nullptr); }), KVDB_UNCOMPRESS);
  }
}

// A message decoded where it lies gives what the copying decoder gives, its
// payload plain or compressed, empty or of many pieces.
TEST(MessageFrame, DecodingInPlaceGivesWhatDecodingACopyGives) {
  for (const size_t size : {size_t(0), size_t(40), size_t(200000)}) {
    // Level 6 takes the three sizes through different compression bytes: 60 for the empty payload,
    // 61 for 40 bytes and 6 for 200000.
    for (const uint8_t level : {uint8_t(0), uint8_t(6)}) {
      SCOPED_TRACE(std::to_string(size) + " bytes at level " + std::to_string(level));
      const std::vector<uint8_t> payload = Pattern(size);
      std::vector<uint8_t> frame =
          EncodeFrame(FrameSignatureDigest(), 1290, payload.data(), payload.size(), level, 42500, nullptr);
      const DecodedFrame in_place = DecodePlainFrame(frame.data(), frame.size());
      const DecodedFrame copied = DecodeFrame(frame, nullptr);
      EXPECT_EQ(in_place.header.code, 1290);
      EXPECT_EQ(in_place.header.compression, copied.header.compression);
      EXPECT_EQ(in_place.header.total_length, copied.header.total_length);
      EXPECT_EQ(in_place.payload, payload);
      EXPECT_EQ(copied.payload, payload);
    }
  }
}

TEST(MessageFrame, DecompressionBombStopsAtTheCap) {
  // A small message that inflates past the payload cap.
  std::vector<uint8_t> zeros(size_t(kMaxPayloadSize) + 4096, 0);
  // Packed at level 1, which must match the compression byte put in the header below. The payload
  // length there is the packed size, so the header gives no hint of how large the data becomes.
  std::vector<uint8_t> packed = GetEngine()->CompressBuffer(zeros.data(), zeros.size(), 1);
  // Gives the buffer, larger than the payload cap, back before the decoder does its own work.
  zeros.clear();
  zeros.shrink_to_fit();
  // The message has to be small on the wire, under 1048576 bytes, for the refusal to be about what
  // it inflates to.
  ASSERT_LT(packed.size(), 1u << 20);
  MessageHeader h;
  h.digest = FrameSignatureDigest();
  h.total_length = FrameTotalFor(packed.size());
  h.compression = 1;
  h.code = 20;
  h.payload_length = uint32_t(packed.size());
  // The total includes the padding, so the bytes after the packed data stay zero.
  std::vector<uint8_t> frame(h.total_length, 0);
  h.EncodeTo(frame.data());
  std::memcpy(frame.data() + kFrameHeaderSize, packed.data(), packed.size());
  EXPECT_EQ(RaisedCode([&] { DecodeFrame(frame, nullptr); }), KVDB_UNCOMPRESS);
}

// An item is a 4-byte count followed by its bytes. Count and bytes are set separately here so that
// the count can lie: RawItem(100, 10) claims 100 bytes and carries 10.
std::vector<uint8_t> RawItem(uint32_t count, size_t bytes_present) {
  std::vector<uint8_t> p(4 + bytes_present, 'x');
  PutU32(p.data(), count);
  return p;
}

// Every malformed item must end in the same error code as a malformed frame. A number's item must
// have exactly the width asked for: a 32-bit read is refused on 2 bytes and on 8 alike.
TEST(WireItems, MalformedItemsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    std::function<void(ItemReader&)> read;
  };
  ItemWriter long_text;
  // Written with Bytes because Text would cut it to 255 characters, and the case needs one more
  // than that. The temporary string lives until the end of the statement, long enough for the
  // call.
  long_text.Bytes(std::string(256, 'a').data(), 256);
  ItemWriter two_bytes;
  two_bytes.U16(7);
  ItemWriter eight_bytes;
  eight_bytes.I64(7);
  ItemWriter lying_list;
  // A count of a thousand million with no names behind it. The reader has to refuse it with its
  // own error, not fail while making room for that many.
  lying_list.I32(1000000000);
  ItemWriter negative_list;
  negative_list.I32(-1);
  const Case cases[] = {
      {"negative length", RawItem(0xFFFFFFFFu, 8), [](ItemReader& r) { r.Item(); }},
      {"length past the payload", RawItem(100, 10), [](ItemReader& r) { r.Item(); }},
      {"count cut short", {1, 0, 0}, [](ItemReader& r) { r.Item(); }},
      {"empty payload", {}, [](ItemReader& r) { r.U8(); }},
      {"32-bit read from a 16-bit item", two_bytes.Buffer(), [](ItemReader& r) { r.U32(); }},
      {"32-bit read from a 64-bit item", eight_bytes.Buffer(), [](ItemReader& r) { r.I32(); }},
      {"text over 255 characters", long_text.Buffer(), [](ItemReader& r) { r.Text(); }},
      {"bytes over their maximum", long_text.Buffer(), [](ItemReader& r) { r.Bytes(100); }},
      {"list claiming more names than bytes", lying_list.Buffer(), [](ItemReader& r) { r.Names(); }},
      {"list with a negative count", negative_list.Buffer(), [](ItemReader& r) { r.Names(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ItemReader r(c.payload);
    EXPECT_EQ(RaisedCode([&] { c.read(r); }), KVDB_UNCOMPRESS);
  }
}

// Items carry no type, so they must be read in the order and widths they were written. The values
// need their full range: 200 and 65000 would turn negative if read as signed, and 2^40 does not
// fit 32 bits. The empty last name must survive as an entry of its own.
TEST(WireItems, RoundTrip) {
  ItemWriter w;
  w.U8(200);
  w.U16(65000);
  w.I32(-5);
  w.I64(int64_t(1) << 40);
  w.F64(2.5);
  w.Text(std::string(300, 'q'));  // cut to 255
  w.Names({"a", "bc", ""});
  ItemReader r(w.Buffer());
  EXPECT_EQ(r.U8(), 200);
  EXPECT_EQ(r.U16(), 65000);
  EXPECT_EQ(r.I32(), -5);
  EXPECT_EQ(r.I64(), int64_t(1) << 40);
  EXPECT_EQ(r.F64(), 2.5);
  EXPECT_EQ(r.Text(), std::string(255, 'q'));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"a", "bc", ""}));
  EXPECT_TRUE(r.AtEnd());
}

// ---- whole frames from a socket ----

struct SocketPair {
  // The tests read from fd[0] and write to fd[1]. fd[1] is -1 once the writer is closed.
  int fd[2];
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~SocketPair() {
    ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  // A failed ASSERT leaves this method alone; the calling test runs on with the failure recorded.
  void Write(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(WriteAll(fd[1], bytes.data(), bytes.size(), 1000)); }
  void CloseWriter() {
    ::close(fd[1]);
    // Keeps the destructor from closing the number a second time, when it may already belong to
    // another descriptor.
    fd[1] = -1;
  }
};

// The first 20 bytes of a frame: digest and total length. Without a good digest those 16 bytes
// stay zero. Callers add the rest themselves, so the total can disagree with what is sent.
std::vector<uint8_t> HeaderBytes(uint32_t total, bool good_digest = true) {
  std::vector<uint8_t> b(20, 0);
  if (good_digest) {
    auto d = FrameSignatureDigest();
    std::memcpy(b.data(), d.data(), 16);
  }
  PutU32(b.data() + 16, total);
  return b;
}

// kTimeout means no message began; kFailed means one began and was refused, or the connection
// ended.
TEST(FrameSocket, TotalsAndDigests) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool close_after;
    FrameReadResult expected;
  };
  auto with_body = [](std::vector<uint8_t> head, size_t body) {
    head.resize(head.size() + body, 0);
    return head;
  };
  // Where a case is about the total or the digest and the size is small, the claimed bytes are
  // really there: 20 + 6 for total 26, one short of a header, and 20 + 12 for the wrong digest.
  // Missing bytes then cannot explain the failure. Total 29 is received, so the multiple of 8 is a
  // habit of the encoder that the socket readers do not demand.
  const Case cases[] = {
      {"total 0", HeaderBytes(0), false, FrameReadResult::kFailed},
      {"total 26", with_body(HeaderBytes(26), 6), false, FrameReadResult::kFailed},
      {"total 29, not a multiple of 8, all bytes there", with_body(HeaderBytes(29), 9), false,
       FrameReadResult::kReceived},
      {"total over the cap", HeaderBytes(kMaxFrameSize + 8), false, FrameReadResult::kFailed},
      {"total 0xFFFFFFFF", HeaderBytes(0xFFFFFFFFu), false, FrameReadResult::kFailed},
      {"wrong digest", with_body(HeaderBytes(32, false), 12), false, FrameReadResult::kFailed},
      {"peer closes inside the frame", with_body(HeaderBytes(64), 10), true, FrameReadResult::kFailed},
      {"nothing arrives", {}, false, FrameReadResult::kTimeout},
  };
  // The one-message reader and the buffered reader of a connection judge
  // every case alike.
  for (const bool buffered : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (buffered ? ", buffered reader" : ""));
      SocketPair sp;
      // At most 32 bytes, which the socket holds, so no writer thread is needed.
      if (!c.bytes.empty()) sp.Write(c.bytes);
      if (c.close_after) sp.CloseWriter();
      FrameReadLimits limits;
      limits.idle_timeout_ms = 200;
      limits.frame_timeout_ms = 500;
      std::vector<uint8_t> frame;
      FrameReader reader(sp.fd[0]);
      EXPECT_EQ(buffered ? reader.Read(limits, frame) : ReadFrame(sp.fd[0], limits, frame), c.expected);
    }
  }
}

// Messages written together come out one by one, whole and in order, small
// and large alike, with the buffered reader telling when the next one is
// already there; a peer that closes between messages ends the reading.
TEST(FrameSocket, TheBufferedReaderSplitsWhatArrivedTogether) {
  // With header and padding these become 32, 32, 200032, 40, 70032 and 32 bytes, 270200 in all.
  // Small messages thus lie before, between and after ones that take many receives.
  const size_t sizes[] = {0, 5, 200000, 13, 70000, 1};
  std::vector<uint8_t> wire;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::vector<uint8_t> payload = Pattern(sizes[i]);
    AppendFrame(wire, FrameSignatureDigest(), uint16_t(100 + i), payload.data(), payload.size(), 0,
                kProtocolEngineVersion, nullptr);
  }
  SocketPair sp;
  // Writes from a thread of its own because the whole run may exceed what the socket holds, and a
  // write with no reader at work would then stall.
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(sp.fd[1], wire.data(), wire.size(), 5000));
    sp.CloseWriter();
  });
  FrameReader reader(sp.fd[0]);
  FrameReadLimits limits;
  limits.idle_timeout_ms = 5000;
  limits.frame_timeout_ms = 5000;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    // Every other message is taken as a copy, the others where the reader
    // holds them.
    DecodedFrame decoded;
    if (i % 2 == 0) {
      std::vector<uint8_t> frame;
      ASSERT_EQ(reader.Read(limits, frame), FrameReadResult::kReceived);
      decoded = DecodeFrame(frame, nullptr);
    } else {
      // The message lies in the reader's own buffer, so it is decoded before the next read can
      // move or overwrite it.
      const uint8_t* message = nullptr;
      size_t size = 0;
      ASSERT_EQ(reader.ReadView(limits, message, size), FrameReadResult::kReceived);
      // The view covers the whole frame with its padding: 40 bytes for the payload of 13.
      ASSERT_EQ(size, FrameTotalFor(sizes[i]));
      decoded = DecodePlainFrame(message, size);
    }
    EXPECT_EQ(decoded.header.code, 100 + i);
    EXPECT_EQ(decoded.payload, Pattern(sizes[i]));
  }
  writer.join();
  std::vector<uint8_t> frame;
  EXPECT_FALSE(reader.HasWholeFrame());
  // The peer has closed and nothing is left over, which is reported as kFailed at once and not as
  // a timeout.
  EXPECT_EQ(reader.Read(limits, frame), FrameReadResult::kFailed);
}

// Runs of bytes sent together arrive as one stream in their order, through
// a reader slower than the sender, runs empty, small and past a piece.
TEST(FrameSocket, RunsSentTogetherArriveInTheirOrder) {
  const std::vector<uint8_t> a = Pattern(27), b = Pattern(150000), c = Pattern(3), none;
  std::vector<uint8_t> expected;
  for (const auto* run : {&none, &a, &b, &none, &c}) expected.insert(expected.end(), run->begin(), run->end());
  SocketPair sp;
  std::vector<uint8_t> got;
  // Small pieces and a pause after each let the socket fill up, so the sender has to wait and
  // carry on from the middle of a run. `got` belongs to this thread until the join.
  std::thread reader([&] {
    uint8_t piece[4096];
    for (;;) {
      const ssize_t n = ::read(sp.fd[0], piece, sizeof piece);
      if (n <= 0) break;
      got.insert(got.end(), piece, piece + n);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // The empty runs may come with a null pointer, as an empty vector's data() is allowed to be
  // null.
  EXPECT_TRUE(WriteAllParts(
      sp.fd[1], {{none.data(), 0}, {a.data(), a.size()}, {b.data(), b.size()}, {none.data(), 0}, {c.data(), c.size()}},
      5000));
  // The reader's loop ends when read returns 0, which takes this close; joining first would wait
  // forever.
  sp.CloseWriter();
  reader.join();
  EXPECT_EQ(got, expected);
  // A peer that is gone fails the send.
  SocketPair gone;
  ::shutdown(gone.fd[0], SHUT_RDWR);
  // Sending to a peer that is shut down must come back as false, not end the process with SIGPIPE.
  EXPECT_FALSE(WriteAllParts(gone.fd[1], {{b.data(), b.size()}}, 1000));
}

TEST(FrameSocket, TheBufferedReaderKnowsWhenTheNextMessageIsWhole) {
  std::vector<uint8_t> wire;
  const std::vector<uint8_t> payload = Pattern(40);
  for (int i = 0; i < 2; ++i)
    AppendFrame(wire, FrameSignatureDigest(), 7, payload.data(), payload.size(), 0, kProtocolEngineVersion, nullptr);
  // Each message is 27 + 40 bytes padded to 72, so the first write below sends 72 + 36 = 108 of
  // the 144 bytes.
  const size_t one = wire.size() / 2;
  SocketPair sp;
  // The first message and half of the second.
  sp.Write(std::vector<uint8_t>(wire.begin(), wire.begin() + long(one + one / 2)));
  FrameReader reader(sp.fd[0]);
  FrameReadLimits limits;
  limits.idle_timeout_ms = 1000;
  limits.frame_timeout_ms = 1000;
  std::vector<uint8_t> frame;
  // The first message is already in the socket, yet the answer is no: HasWholeFrame tells of what
  // the reader has taken in, and nothing has been read so far.
  EXPECT_FALSE(reader.HasWholeFrame());
  ASSERT_EQ(reader.Read(limits, frame), FrameReadResult::kReceived);
  EXPECT_EQ(frame.size(), one);
  // At most the 36 bytes of a half message can be waiting, which does not count as whole.
  EXPECT_FALSE(reader.HasWholeFrame());
  sp.Write(std::vector<uint8_t>(wire.begin() + long(one + one / 2), wire.end()));
  ASSERT_EQ(reader.Read(limits, frame), FrameReadResult::kReceived);
  EXPECT_EQ(std::vector<uint8_t>(frame), std::vector<uint8_t>(wire.begin() + long(one), wire.end()));
  // A new connection starts with nothing of the old one.
  sp.Write(std::vector<uint8_t>(wire.begin(), wire.begin() + long(one + 3)));
  ASSERT_EQ(reader.Read(limits, frame), FrameReadResult::kReceived);
  SocketPair other;
  // Three bytes of a further message went out on the old connection. If they outlived the Reset,
  // the next read would see a message already begun instead of an idle connection.
  reader.Reset(other.fd[0]);
  EXPECT_FALSE(reader.HasWholeFrame());
  limits.idle_timeout_ms = 100;
  EXPECT_EQ(reader.Read(limits, frame), FrameReadResult::kTimeout);
}

// A reader told to keep its buffer keeps the room a large message made for
// the messages after it (the budget still counting it), up to the size it
// was told; without that, or past it, the buffer goes back to its floor
// between messages. Every message still comes out whole.
TEST(FrameSocket, AKeptBufferStaysBetweenMessagesUpToItsSize) {
  struct Case {
    const char* what;
    size_t kept;
    bool stays;
  };
  // The large message is 200032 bytes on the wire: 1048576 has room for it, 100000 does not.
  const Case cases[] = {
      {"not kept", 0, false},
      {"kept, room for the message", size_t(1) << 20, true},
      {"kept, less than the message", 100000, false},
  };
  const std::vector<uint8_t> large = Pattern(200000), small = Pattern(10);
  const std::vector<uint8_t> large_frame =
      EncodeFrame(FrameSignatureDigest(), 1, large.data(), large.size(), 0, kProtocolEngineVersion, nullptr);
  const std::vector<uint8_t> small_frame =
      EncodeFrame(FrameSignatureDigest(), 2, small.data(), small.size(), 0, kProtocolEngineVersion, nullptr);
  FrameReadLimits limits;
  limits.idle_timeout_ms = 5000;
  limits.frame_timeout_ms = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair sp;
    // Declared before the reader, which holds a pointer to it, so that it is destroyed after the
    // reader.
    FrameBudget budget(size_t(8) << 20);
    FrameReader reader(sp.fd[0]);
    reader.SetBudget(&budget);
    reader.SetKeptBuffer(c.kept);
    std::vector<uint8_t> frame;
    // The large message is read while it is written; each small one after
    // the reader has taken everything before it.
    std::thread writer([&] { sp.Write(large_frame); });
    ASSERT_EQ(reader.Read(limits, frame), FrameReadResult::kReceived);
    writer.join();
    EXPECT_EQ(frame, large_frame);
    // True in every case, kept or not: the room is still counted right after the large message,
    // and is given up on the way to the next one.
    EXPECT_GT(budget.Used(), 0u);
    for (int i = 0; i < 2; ++i) {
      sp.Write(small_frame);
      ASSERT_EQ(reader.Read(limits, frame), FrameReadResult::kReceived);
      EXPECT_EQ(frame, small_frame);
      // Checked after two small messages, so a kept buffer has to last beyond the first. A buffer
      // at its floor counts as nothing in the budget.
      EXPECT_EQ(budget.Used() > 0, c.stays);
    }
    // A new connection starts at the floor.
    SocketPair other;
    reader.Reset(other.fd[0]);
    // Holds for the kept buffer too: keeping applies between messages of one connection, not
    // across connections.
    EXPECT_EQ(budget.Used(), 0u);
  }
}

// Between messages the reader sleeps inside the receive itself; it still
// ends its wait at the idle deadline and soon after a stop, takes a message
// that comes late, and does the same on a new connection that got the old
// one's descriptor number.
TEST(FrameSocket, AWaitThatSleepsInTheReceiveKeepsItsDeadlineAndStop) {
  using Ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    int idle_ms;
    int stop_after_ms;     // -1: never
    int message_after_ms;  // -1: none comes
    FrameReadResult expected;
    Ms at_least, at_most;
  };
  // The lower bounds leave about 50 ms of slack for timers. In the stop case no byte arrives and
  // the socket stays open, so the reader must wake by itself to notice the flag, long before its
  // 20 seconds are up.
  const Case cases[] = {
      {"nothing arrives", 700, -1, -1, FrameReadResult::kTimeout, Ms(650), Ms(1500)},
      {"stopped while waiting", 20000, 150, -1, FrameReadResult::kFailed, Ms(100), Ms(1500)},
      {"a message comes late", 20000, -1, 450, FrameReadResult::kReceived, Ms(400), Ms(5000)},
  };
  const std::vector<uint8_t> payload = Pattern(30);
  const std::vector<uint8_t> message =
      EncodeFrame(FrameSignatureDigest(), 9, payload.data(), payload.size(), 0, kProtocolEngineVersion, nullptr);
  FrameReader reader;
  // Each pair is closed before the next is made, and the system hands out the lowest free numbers,
  // so the descriptors come back with the same values.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (round == 0 ? "" : ", again on a reused descriptor"));
      SocketPair sp;
      reader.Reset(sp.fd[0]);
      std::atomic<bool> stop{false};
      std::thread other([&] {
        if (c.stop_after_ms >= 0) {
          std::this_thread::sleep_for(Ms(c.stop_after_ms));
          stop.store(true);
        }
        if (c.message_after_ms >= 0) {
          std::this_thread::sleep_for(Ms(c.message_after_ms));
          sp.Write(message);
        }
      });
      FrameReadLimits limits;
      limits.idle_timeout_ms = c.idle_ms;
      limits.frame_timeout_ms = 2000;
      std::vector<uint8_t> frame;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(reader.Read(limits, frame, &stop), c.expected);
      // Taken before the join, so that waiting for the other thread does not count.
      const auto took = std::chrono::steady_clock::now() - start;
      other.join();
      EXPECT_GE(took, c.at_least);
      EXPECT_LE(took, c.at_most);
      if (c.expected == FrameReadResult::kReceived) EXPECT_EQ(frame, message);
      // Lets go of the descriptor before `sp` closes it, so that the next Reset with the same
      // number starts a new connection.
      reader.Reset(-1);
    }
  }
}

// At 40 ms a byte the 64 bytes would take about 2.5 seconds. No gap comes near the idle limit of
// 1000 ms, so the 300 ms for the whole frame must end the read. That happens after about 8 bytes,
// before the total length has arrived, so the limit has to run from the first bytes on.
TEST(FrameSocket, ADribblingPeerMeetsTheFrameTimeLimit) {
  SocketPair sp;
  std::vector<uint8_t> bytes = HeaderBytes(64);
  bytes.resize(64, 0);
  std::atomic<bool> done{false};
  std::thread dribbler([&] {
    for (uint8_t b : bytes) {
      // MSG_NOSIGNAL turns a vanished reader into an error return, and `done` ends the thread
      // early once the read is over.
      if (done.load() || ::send(sp.fd[1], &b, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  FrameReadLimits limits;
  limits.idle_timeout_ms = 1000;
  limits.frame_timeout_ms = 300;
  std::vector<uint8_t> frame;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadFrame(sp.fd[0], limits, frame), FrameReadResult::kFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  done.store(true);
  dribbler.join();
  // Well under the 2.5 seconds of the full message, with room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace kvdb
