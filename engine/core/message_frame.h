// The message frame of the remote protocol, shared by the client session and
// the database server.
//
// A message is a 27-byte header followed by the payload and padding up to the
// total length, a multiple of 8:
//
//   offset  width  content
//   0       16     engine signature digest (MD5 of the signature text)
//   16      4      total length (27 + payload length, rounded up to 8)
//   20      1      compression byte: level used, or level + 10 x session level
//   21      2      request code (request) or result code (reply)
//   23      4      payload length as sent (after compression)
//   27      ...    payload, then padding
//
// Encryption covers offset 20 to the end in whole 8-byte blocks; the digest
// and the total length stay plain so that a reader can always frame.
//
// Everything about a frame that came over the network is untrusted: a total
// below 27 or above kMaxFrameSize, a payload length that does not fit inside
// the total, and a payload that inflates past kMaxPayloadSize are refused.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvdb {

class CipherContext;

constexpr size_t kFrameHeaderSize = 27;
// Offset where encryption starts (the compression byte).
constexpr size_t kFrameCipherOffset = 20;
// Messages move in pieces of at most this many bytes.
constexpr size_t kFramePieceSize = 65536;
// Buffers shrink back to this size after each exchange.
constexpr size_t kFrameIdleBufferSize = 65528;
// Upper bound of a frame's total length on the wire, and of a payload after
// decompression. The protocol itself names no bound; these are far above any
// message a session sends (record blocks and BLOB pieces included).
constexpr uint32_t kMaxFrameSize = 64u << 20;
constexpr uint32_t kMaxPayloadSize = 64u << 20;
// Version from which a peer gets small payloads uncompressed or at level 1.
constexpr int64_t kSmallPayloadVersion = 41100;
// The engine version exchanged in the protocol (4.25).
constexpr int64_t kProtocolEngineVersion = 42500;
constexpr int32_t kProtocolEngineBuild = 5;
// The login's challenge: the connect reply carries kLoginChallengeSize
// random bytes after the session token, fresh for each connection. A login
// that answers it puts them in front of the user name inside the encrypted
// credential block and adds one item, kLoginAnswersChallenge, after the
// block; older clients send neither and read no further than the token.
constexpr size_t kLoginChallengeSize = 16;
constexpr uint8_t kLoginAnswersChallenge = 1;

struct MessageHeader {
  std::array<uint8_t, 16> digest{};
  uint32_t total_length = 0;
  uint8_t compression = 0;
  uint16_t code = 0;
  uint32_t payload_length = 0;

  void EncodeTo(uint8_t* p) const;
  static MessageHeader DecodeFrom(const uint8_t* p);
};

// 27 + n rounded up to a multiple of 8.
uint32_t FrameTotalFor(size_t payload_length);

// The level a payload of `payload_size` bytes is compressed with, for a
// sender whose session level is `session_level` talking to a peer of
// `peer_version`.
uint8_t FrameLevel(uint8_t session_level, int64_t peer_version, size_t payload_size);
// The header byte for a payload compressed at `level` by a sender at
// `session_level`.
uint8_t FrameCompressionByte(uint8_t level, uint8_t session_level);
// The level a compression byte says the payload was compressed with.
inline uint8_t LevelOfCompressionByte(uint8_t b) { return b < 10 ? b : uint8_t(b % 10); }
// The session level a compression byte announces.
inline uint8_t SessionLevelOfCompressionByte(uint8_t b) { return b < 10 ? b : uint8_t(b / 10); }

// A whole message: header, payload compressed as the levels say, padding, and
// encryption from offset 20 when `cipher` is given. Raises 15001 when the
// compression fails.
std::vector<uint8_t> EncodeFrame(const std::array<uint8_t, 16>& digest, uint16_t code, const uint8_t* payload,
                                 size_t payload_length, uint8_t session_level, int64_t peer_version,
                                 CipherContext* cipher);
// The same message appended to `out` (messages written together go out in
// one send).
void AppendFrame(std::vector<uint8_t>& out, const std::array<uint8_t, 16>& digest, uint16_t code,
                 const uint8_t* payload, size_t payload_length, uint8_t session_level, int64_t peer_version,
                 CipherContext* cipher);

// A message as read: its header (total length = 27 + plain payload length)
// and its plain payload.
struct DecodedFrame {
  MessageHeader header;
  std::vector<uint8_t> payload;
};

// Decrypts (when `cipher` is given) and decompresses a message read whole
// from the wire (`frame` holds exactly its total length; it is decrypted in
// place). Raises 15002 when the payload length passes the total, the total is
// out of bounds, or the payload does not decompress within `max_payload`
// (kMaxPayloadSize at most).
DecodedFrame DecodeFrame(std::vector<uint8_t>& frame, CipherContext* cipher, uint32_t max_payload = kMaxPayloadSize);
// The same, taking the message's buffer for the payload (no second copy).
DecodedFrame DecodeFrame(std::vector<uint8_t>&& frame, CipherContext* cipher, uint32_t max_payload = kMaxPayloadSize);

// The same for a message that travels without encryption, read where it
// lies: only the payload is copied (or inflated) out of it.
DecodedFrame DecodePlainFrame(const uint8_t* frame, size_t size, uint32_t max_payload = kMaxPayloadSize);

// The digest every frame of this process carries, and the digest of the
// default signature text, which receivers also accept.
std::array<uint8_t, 16> FrameSignatureDigest();
std::array<uint8_t, 16> DefaultSignatureDigest();
bool AcceptedSignature(const uint8_t* digest16);

}  // namespace kvdb
