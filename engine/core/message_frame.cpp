// Encoding and decoding of remote protocol messages (see message_frame.h).
#include "engine/core/message_frame.h"

#include <algorithm>
#include <cstring>

#include "engine/core/blowfish.h"
#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"

namespace kvdb {

// Each field goes to a fixed offset instead of the struct being copied whole, because the struct
// has alignment gaps that the wire layout lacks. `p` needs kFrameHeaderSize writable bytes: the
// last field ends at 23 + 4 = 27.
void MessageHeader::EncodeTo(uint8_t* p) const {
  std::memcpy(p, digest.data(), 16);
  PutU32(p + 16, total_length);
  PutU8(p + 20, compression);
  PutU16(p + 21, code);
  PutU32(p + 23, payload_length);
}

MessageHeader MessageHeader::DecodeFrom(const uint8_t* p) {
  MessageHeader h;
  std::memcpy(h.digest.data(), p, 16);
  h.total_length = GetU32(p + 16);
  h.compression = GetU8(p + 20);
  h.code = GetU16(p + 21);
  h.payload_length = GetU32(p + 23);
  return h;
}

uint32_t FrameTotalFor(size_t payload_length) {
  // Summed in 64 bits so that a large length cannot wrap before rounding. A payload of 10 gives 37
  // and then 40; one of 5 gives exactly 32 and stays there.
  const uint64_t raw = uint64_t(kFrameHeaderSize) + payload_length;
  return uint32_t((raw + 7) / 8 * 8);
}

// At session level 6, a peer at or above kSmallPayloadVersion gets 16 bytes at level 0, 17 to 1024
// bytes at level 1 and 1025 bytes at level 6. An older peer gets level 6 for all of them, and
// session level 0 stays 0.
uint8_t FrameLevel(uint8_t session_level, int64_t peer_version, size_t payload_size) {
  if (session_level > 9) session_level = 9;
  if (peer_version >= kSmallPayloadVersion && session_level > 0) {
    if (payload_size <= 16) return 0;
    if (payload_size <= 1024) return 1;
  }
  return session_level;
}

uint8_t FrameCompressionByte(uint8_t level, uint8_t session_level) {
  // The same clamp as in FrameLevel; without it session level 12 would not match the level 9
  // chosen there. Level 1 in session 6 becomes 61, which reads back as 61 % 10 = 1 and 61 / 10 =
  // 6.
  if (session_level > 9) session_level = 9;
  return level == session_level ? level : uint8_t(level + 10 * session_level);
}

void AppendFrame(std::vector<uint8_t>& out, const std::array<uint8_t, 16>& digest, uint16_t code,
                 const uint8_t* payload, size_t payload_length, uint8_t session_level, int64_t peer_version,
                 CipherContext* cipher) {
  const uint8_t level = FrameLevel(session_level, peer_version, payload_length);
  std::vector<uint8_t> compressed;
  // `body` borrows either the caller's bytes or `compressed`, which therefore lives to the end of
  // the function. Uncompressed, `payload` must not point into `out`, since growing `out` may move
  // its storage.
  const uint8_t* body = payload;
  size_t body_length = payload_length;
  if (level > 0) {
    compressed = GetEngine()->CompressBuffer(payload, payload_length, level);
    body = compressed.data();
    body_length = compressed.size();
  }
  // Tested on the length after compression. The spare 8 bytes leave room for rounding up, so the
  // total stays within kMaxFrameSize and the 32-bit casts below lose nothing.
  if (body_length > kMaxFrameSize - kFrameHeaderSize - 8) RaiseError(KVDB_COMPRESS);
  MessageHeader h;
  h.digest = digest;
  h.total_length = FrameTotalFor(body_length);
  h.compression = FrameCompressionByte(level, session_level);
  h.code = code;
  h.payload_length = uint32_t(body_length);
  // Frames already in `out` stay untouched; all offsets below count from `start`.
  const size_t start = out.size();
  out.reserve(start + h.total_length);
  out.resize(start + kFrameHeaderSize);
  h.EncodeTo(out.data() + start);
  out.insert(out.end(), body, body + body_length);
  // The filler is zeroed: its content is not significant, but nothing of
  // this process's memory goes out in it.
  out.resize(start + h.total_length, 0);
  // Encryption comes last because it works in place over the finished compression byte, code,
  // payload length and body.
  if (cipher != nullptr)
    cipher->EncryptBuffer(out.data() + start + kFrameCipherOffset, h.total_length - kFrameCipherOffset);
}

std::vector<uint8_t> EncodeFrame(const std::array<uint8_t, 16>& digest, uint16_t code, const uint8_t* payload,
                                 size_t payload_length, uint8_t session_level, int64_t peer_version,
                                 CipherContext* cipher) {
  std::vector<uint8_t> frame;
  AppendFrame(frame, digest, code, payload, payload_length, session_level, peer_version, cipher);
  return frame;
}

namespace {

// The header of a message of `size` bytes, checked against them.
MessageHeader CheckedHeader(const uint8_t* frame, size_t size) {
  MessageHeader header = MessageHeader::DecodeFrom(frame);
  // Both callers have already refused sizes below 27, otherwise this subtraction would wrap. A
  // 40-byte message leaves room for 13 payload bytes.
  const uint64_t room = size - kFrameHeaderSize;
  if (header.total_length != size || header.payload_length > room) RaiseError(KVDB_UNCOMPRESS);
  return header;
}

// Decrypts and checks a message read whole; answers its header.
MessageHeader OpenFrame(std::vector<uint8_t>& frame, CipherContext* cipher) {
  // The bounds come before decryption, whose length would wrap for a frame shorter than the cipher
  // offset.
  if (frame.size() < kFrameHeaderSize || frame.size() > kMaxFrameSize) RaiseError(KVDB_UNCOMPRESS);
  if (cipher != nullptr) cipher->DecryptBuffer(frame.data() + kFrameCipherOffset, frame.size() - kFrameCipherOffset);
  return CheckedHeader(frame.data(), frame.size());
}

DecodedFrame Decompressed(const MessageHeader& header, const uint8_t* body, uint32_t max_payload) {
  DecodedFrame out;
  out.header = header;
  // A bomb stops at the cap instead of filling memory.
  out.payload = GetEngine()->DecompressBuffer(body, header.payload_length, std::min(max_payload, kMaxPayloadSize));
  return out;
}

// The header handed back describes the plain payload: 10 bytes give a total of 37, not the padded
// 40. The compression byte stays as received, so the sender's session level can still be read from
// it.
void SetPlainLengths(DecodedFrame& out) {
  out.header.payload_length = uint32_t(out.payload.size());
  out.header.total_length = uint32_t(kFrameHeaderSize + out.payload.size());
}

// The payload of a checked message whose body starts at `body`, copied or
// inflated out of it.
DecodedFrame DecodedBody(const MessageHeader& header, const uint8_t* body, uint32_t max_payload) {
  DecodedFrame out;
  if (LevelOfCompressionByte(header.compression) > 0) {
    out = Decompressed(header, body, max_payload);
  } else {
    // Stored payloads obey the caller's cap just as inflated ones do.
    if (header.payload_length > max_payload) RaiseError(KVDB_UNCOMPRESS);
    out.header = header;
    out.payload.assign(body, body + header.payload_length);
  }
  SetPlainLengths(out);
  return out;
}

}  // namespace

DecodedFrame DecodeFrame(std::vector<uint8_t>& frame, CipherContext* cipher, uint32_t max_payload) {
  const MessageHeader header = OpenFrame(frame, cipher);
  return DecodedBody(header, frame.data() + kFrameHeaderSize, max_payload);
}

DecodedFrame DecodePlainFrame(const uint8_t* frame, size_t size, uint32_t max_payload) {
  if (size < kFrameHeaderSize || size > kMaxFrameSize) RaiseError(KVDB_UNCOMPRESS);
  const MessageHeader header = CheckedHeader(frame, size);
  return DecodedBody(header, frame + kFrameHeaderSize, max_payload);
}

DecodedFrame DecodeFrame(std::vector<uint8_t>&& frame, CipherContext* cipher, uint32_t max_payload) {
  // The frame is decrypted in place on either path, but only an uncompressed message gives up its
  // buffer.
  const MessageHeader header = OpenFrame(frame, cipher);
  DecodedFrame out;
  if (LevelOfCompressionByte(header.compression) > 0) {
    out = Decompressed(header, frame.data() + kFrameHeaderSize, max_payload);
  } else {
    if (header.payload_length > max_payload) RaiseError(KVDB_UNCOMPRESS);
    // The payload moves to the front of the message's own buffer.
    out.header = header;
    // Source and destination overlap once the payload is longer than the 27-byte header, hence
    // memmove.
    std::memmove(frame.data(), frame.data() + kFrameHeaderSize, header.payload_length);
    frame.resize(header.payload_length);
    out.payload = std::move(frame);
  }
  SetPlainLengths(out);
  return out;
}

std::array<uint8_t, 16> FrameSignatureDigest() { return GetEngine()->SignatureDigest(); }

std::array<uint8_t, 16> DefaultSignatureDigest() {
  // Computed on the first call and kept, as the default text is constant; the process's own digest
  // is asked of the engine each time.
  static const MD5Digest digest = MD5String(kDefaultEngineSignature);
  return digest;
}

// `digest16` must point to 16 readable bytes. The decoding functions above do not compare the
// digest, so a reader makes this check as a step of its own.
bool AcceptedSignature(const uint8_t* digest16) {
  const auto own = FrameSignatureDigest();
  const auto fallback = DefaultSignatureDigest();
  return std::memcmp(digest16, own.data(), 16) == 0 || std::memcmp(digest16, fallback.data(), 16) == 0;
}

}  // namespace kvdb
