// The items of a remote message payload, and reading whole frames from a
// socket, shared by the client session and the database server.
//
// A payload is a sequence of items, each a 32-bit byte count and that many
// bytes. Numbers are items of their natural width; a text is an item holding
// its characters without a length byte, at most 255 of them.
//
// The reader trusts nothing: a count that runs past the payload, a number
// item whose width is not the number's, a text over 255 characters and a
// list that claims more entries than bytes remain all raise 15002 ("Error
// uncompressing data", the protocol's answer to a malformed item). Nothing is
// ever written past the value a caller reads into.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/coding.h"

namespace kvdb {

constexpr size_t kMaxItemText = 255;

class ItemWriter {
 public:
  void Bytes(const void* data, size_t count);
  void U8(uint8_t v) { PutU8(Grow(1), v); }
  void U16(uint16_t v) { PutU16(Grow(2), v); }
  void I32(int32_t v) { PutI32(Grow(4), v); }
  void U32(uint32_t v) { PutU32(Grow(4), v); }
  void I64(int64_t v) { PutI64(Grow(8), v); }
  void F64(double v) { PutF64(Grow(8), v); }
  // Cut to 255 characters.
  void Text(std::string_view s);
  // An int32 count and one text item per name.
  void Names(const std::vector<std::string>& names);
  void Append(const std::vector<uint8_t>& raw);
  // `count` bytes at the end for the caller to fill with whole items (their
  // counts included): one growth for a block of many small items, as the
  // groups of a reply of records are.
  uint8_t* Extend(size_t count) {
    const size_t at = buffer_.size();
    Room(count);
    buffer_.resize(at + count);
    return buffer_.data() + at;
  }
  // An item of `count` bytes at the end, its count written: the place for
  // its bytes. One growth for both, as replies of many records write a dozen
  // small items per record.
  uint8_t* Grow(size_t count) {
    const size_t at = buffer_.size();
    Room(4 + count);
    buffer_.resize(at + 4 + count);
    PutU32(buffer_.data() + at, uint32_t(count));
    return buffer_.data() + at + 4;
  }
  const std::vector<uint8_t>& Buffer() const { return buffer_; }
  std::vector<uint8_t>& Buffer() { return buffer_; }
  void Clear() { buffer_.clear(); }

 private:
  // Room for `count` more bytes. The first growth makes room for a whole
  // request of a few small items, which then grows no more.
  void Room(size_t count) {
    const size_t at = buffer_.size();
    if (buffer_.capacity() - at < count) buffer_.reserve(std::max({2 * buffer_.capacity(), at + count, kFirstRoom}));
  }
  static constexpr size_t kFirstRoom = 256;

  std::vector<uint8_t> buffer_;
};

// Item writers for a block made room for with ItemWriter::Extend: each
// writes the count and the value and answers the place after them.
inline uint8_t* PutI32Item(uint8_t* at, int32_t v) {
  PutU32(at, 4);
  PutI32(at + 4, v);
  return at + 8;
}
inline uint8_t* PutU8Item(uint8_t* at, uint8_t v) {
  PutU32(at, 1);
  at[4] = v;
  return at + 5;
}

class ItemReader {
 public:
  ItemReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ItemReader(const std::vector<uint8_t>& payload) : ItemReader(payload.data(), payload.size()) {}

  // The next item's bytes (a view into the payload) and its count.
  std::string_view Item();
  // Numbers are read inline: a reply of many records holds a dozen per record.
  uint8_t U8() { return GetU8(Take(1)); }
  uint16_t U16() { return GetU16(Take(2)); }
  int32_t I32() { return GetI32(Take(4)); }
  uint32_t U32() { return GetU32(Take(4)); }
  int64_t I64() { return GetI64(Take(8)); }
  double F64() { return GetF64(Take(8)); }
  std::string Text();
  // An item of at most `max` bytes.
  std::vector<uint8_t> Bytes(size_t max);
  // An item of exactly `width` bytes into `target`, or where the payload
  // holds it.
  void Fixed(void* target, size_t width);
  const uint8_t* FixedInPlace(size_t width);
  std::vector<std::string> Names();
  bool AtEnd() const { return position_ >= size_; }
  size_t Position() const { return position_; }
  size_t Remaining() const { return size_ - position_; }

 private:
  // The bytes of the next item, which must hold exactly `width` of them.
  const uint8_t* Take(size_t width) {
    if (position_ > size_ || size_ - position_ < 4 + width || GetU32(data_ + position_) != width) Malformed();
    const uint8_t* bytes = data_ + position_ + 4;
    position_ += 4 + width;
    return bytes;
  }
  [[noreturn]] static void Malformed();

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// ---- frames on a blocking socket ----

enum class FrameReadResult { kTimeout = 0, kReceived = 1, kFailed = 2 };

struct FrameReadLimits {
  // How long to wait for the first byte of a message (idle time).
  int idle_timeout_ms = 300000;
  // How long the rest of the message may take once its first byte came: a
  // peer that dribbles a byte now and then cannot hold the reader for ever.
  int frame_timeout_ms = 60000;
  uint32_t max_total = 0;  // 0: kMaxFrameSize
};

// Reads one whole message into `frame` (exactly its total length): waits up
// to the idle time for its start, checks the signature digest and the total
// length (27 to the maximum), then reads the rest within the frame time.
// `stop` (may be null) ends the wait early as a failure.
FrameReadResult ReadFrame(int fd, const FrameReadLimits& limits, std::vector<uint8_t>& frame,
                          const std::atomic<bool>* stop = nullptr);

// Bytes that many readers' buffers share (a server's messages in flight): a
// reader grows its buffer past its floor only with bytes taken from here, so
// peers that each send part of a large message cannot together take more.
class FrameBudget {
 public:
  explicit FrameBudget(size_t limit) : limit_(limit) {}
  // Takes `n` bytes; false (and nothing taken) when that would pass the limit.
  bool Take(size_t n);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  // Takes `n` bytes even past the limit.
  void Charge(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Reads whole messages from one connection through a buffer of its own, so
// that one receive takes every message that has arrived (a group of requests
// written together, or replies queued up behind each other): what was read
// past one message stays for the next. Same limits and results as ReadFrame.
// One reader per connection; Reset when the connection changes.
class FrameReader {
 public:
  // A reader's buffer holds this much unless told otherwise.
  static constexpr size_t kDefaultBufferFloor = 64u << 10;
  explicit FrameReader(int fd = -1) : fd_(fd) {}
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  // The size the buffer starts at and shrinks back to between messages; a
  // message larger than it grows the buffer as its bytes arrive, never ahead
  // of them, so an announced length alone costs nothing.
  void SetBufferFloor(size_t bytes);
  // Between messages a buffer of up to `bytes` stays as it is instead of
  // going back to the floor (default 0: it always goes back). A client whose
  // replies are large one after the other, as a scan reading ahead, then
  // receives each into the room the last one made instead of growing the
  // buffer anew, copying and clearing it at every step; a larger message's
  // buffer still goes back to the floor.
  void SetKeptBuffer(size_t bytes) { kept_ = bytes; }
  // Growth past the floor is taken from `budget` (null: no budget); when the
  // budget has no room the read fails.
  void SetBudget(FrameBudget* budget);
  // A new connection (or none, -1): bytes buffered from the old one go.
  void Reset(int fd);
  FrameReadResult Read(const FrameReadLimits& limits, std::vector<uint8_t>& frame,
                       const std::atomic<bool>* stop = nullptr);
  // The same without the copy: `message` shows the whole message (`size`
  // bytes) inside the reader's buffer, until the next call on this reader.
  FrameReadResult ReadView(const FrameReadLimits& limits, const uint8_t*& message, size_t& size,
                           const std::atomic<bool>* stop = nullptr);
  // Whether a whole message is already buffered (the next Read needs no
  // receive).
  bool HasWholeFrame() const;
  // Told, while the rest of a message comes in, how many of its bytes are
  // there and its total length (none: nobody listens).
  using Observer = std::function<void(size_t have, size_t total)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

 private:
  // Receives what is there (waiting until `deadline` when nothing is, or
  // before trying with `wait_first`): kReceived, kTimeout when nothing came
  // in time, kFailed when the peer closed or failed or `stop` was set.
  FrameReadResult Fill(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop, bool wait_first);
  size_t Buffered() const { return end_ - begin_; }
  // Sets the buffer's size (keeping what it holds), charging or giving back
  // the budget; false when the budget has no room.
  bool ResizeBuffer(size_t bytes);
  // Back to the floor, when the buffer is empty and larger than `keep` (and
  // the floor).
  void ShrinkBuffer(size_t keep = 0);
  // Brings the budget's share in line with the buffer and the floor.
  void Recharge();

  int fd_;
  Observer observer_;
  std::vector<uint8_t> buffer_;
  size_t floor_ = kDefaultBufferFloor;
  size_t kept_ = 0;
  FrameBudget* budget_ = nullptr;
  // What the buffer holds of the budget now.
  size_t charged_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  // The connection whose receive time-out was set, and whether that worked.
  int slice_fd_ = -1;
  bool blocking_first_ = false;
};

// Writes all bytes in pieces of at most 64 KiB within `timeout_ms`; false when
// the peer is gone or too slow.
bool WriteAll(int fd, const uint8_t* data, size_t count, int timeout_ms);

// A run of bytes to send.
struct ByteSpan {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
// WriteAll of several runs one after the other (at most eight), sent
// together in pieces of at most 64 KiB without first copying them into one
// buffer.
bool WriteAllParts(int fd, std::initializer_list<ByteSpan> parts, int timeout_ms);

// Waits until the socket is readable; false on time-out.
bool WaitReadable(int fd, int timeout_ms);

}  // namespace kvdb
