// Payload items and whole-frame socket reads (see wire_items.h).
#include "engine/core/wire_items.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/message_frame.h"

namespace kvdb {

// ---- writer ----

void ItemWriter::Bytes(const void* data, size_t count) {
  uint8_t n[4];
  PutU32(n, uint32_t(count));
  buffer_.insert(buffer_.end(), n, n + 4);
  const auto* p = static_cast<const uint8_t*>(data);
  if (count > 0) buffer_.insert(buffer_.end(), p, p + count);
}

namespace {

// A number as an item of its own width.
template <typename T>
void PutNumber(ItemWriter& w, void (*put)(uint8_t*, T), T v) {
  uint8_t b[sizeof(T)];
  put(b, v);
  w.Bytes(b, sizeof(T));
}

// An item that must be exactly a number's width.
template <typename T>
T GetNumber(ItemReader& r, T (*get)(const uint8_t*)) {
  uint8_t b[sizeof(T)];
  r.Fixed(b, sizeof(T));
  return get(b);
}

}  // namespace

void ItemWriter::U8(uint8_t v) { Bytes(&v, 1); }
void ItemWriter::U16(uint16_t v) { PutNumber(*this, PutU16, v); }
void ItemWriter::I32(int32_t v) { PutNumber(*this, PutI32, v); }
void ItemWriter::U32(uint32_t v) { PutNumber(*this, PutU32, v); }
void ItemWriter::I64(int64_t v) { PutNumber(*this, PutI64, v); }
void ItemWriter::F64(double v) { PutNumber(*this, PutF64, v); }
void ItemWriter::Text(std::string_view s) {
  s = s.substr(0, kMaxItemText);
  Bytes(s.data(), s.size());
}
void ItemWriter::Names(const std::vector<std::string>& names) {
  I32(int32_t(names.size()));
  for (const auto& n : names) Text(n);
}

// ---- reader ----

std::string_view ItemReader::Item() {
  if (size_ - position_ < 4 || position_ > size_) RaiseError(KVDB_UNCOMPRESS);
  const uint32_t count = GetU32(data_ + position_);
  if (count > size_ - position_ - 4) RaiseError(KVDB_UNCOMPRESS);
  std::string_view item(reinterpret_cast<const char*>(data_ + position_ + 4), count);
  position_ += 4 + size_t(count);
  return item;
}

void ItemReader::Fixed(void* target, size_t width) {
  std::string_view item = Item();
  if (item.size() != width) RaiseError(KVDB_UNCOMPRESS);
  if (width > 0) std::memcpy(target, item.data(), width);
}

uint8_t ItemReader::U8() {
  uint8_t v;
  Fixed(&v, 1);
  return v;
}
uint16_t ItemReader::U16() { return GetNumber(*this, GetU16); }
int32_t ItemReader::I32() { return GetNumber(*this, GetI32); }
uint32_t ItemReader::U32() { return GetNumber(*this, GetU32); }
int64_t ItemReader::I64() { return GetNumber(*this, GetI64); }
double ItemReader::F64() { return GetNumber(*this, GetF64); }

std::string ItemReader::Text() {
  std::string_view item = Item();
  if (item.size() > kMaxItemText) RaiseError(KVDB_UNCOMPRESS);
  return std::string(item);
}

std::vector<uint8_t> ItemReader::Bytes(size_t max) {
  std::string_view item = Item();
  if (item.size() > max) RaiseError(KVDB_UNCOMPRESS);
  return std::vector<uint8_t>(item.begin(), item.end());
}

std::vector<std::string> ItemReader::Names() {
  const int32_t count = I32();
  // Each name takes at least its 4-byte count: a larger claim is a lie.
  if (count < 0 || size_t(count) > (size_ - position_) / 4) RaiseError(KVDB_UNCOMPRESS);
  std::vector<std::string> names;
  names.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) names.push_back(Text());
  return names;
}

// ---- sockets ----

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(left > 1000000000 ? 1000000000 : left);
}

// Polls in short slices so that `stop` is seen soon.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return false;
    int left = RemainingMs(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, stop != nullptr && left > 200 ? 200 : left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r > 0) return true;
  }
}

// Reads exactly `count` bytes before `deadline`; false when the peer closed,
// failed or was too slow.
bool ReadExactly(int fd, uint8_t* out, size_t count, Clock::time_point deadline, const std::atomic<bool>* stop) {
  size_t got = 0;
  while (got < count) {
    if (!WaitFor(fd, POLLIN, deadline, stop)) return false;
    size_t want = count - got;
    if (want > kFramePieceSize) want = kFramePieceSize;
    ssize_t n = ::recv(fd, out + got, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace

bool WaitReadable(int fd, int timeout_ms) {
  return WaitFor(fd, POLLIN, Clock::now() + std::chrono::milliseconds(timeout_ms), nullptr);
}

FrameReadResult ReadFrame(int fd, const FrameReadLimits& limits, std::vector<uint8_t>& frame,
                          const std::atomic<bool>* stop) {
  const auto idle_deadline = Clock::now() + std::chrono::milliseconds(limits.idle_timeout_ms);
  if (!WaitFor(fd, POLLIN, idle_deadline, stop)) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return FrameReadResult::kFailed;
    return FrameReadResult::kTimeout;
  }
  // From the first byte on, the whole message has one deadline.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.frame_timeout_ms);
  uint8_t head[20];
  if (!ReadExactly(fd, head, 20, deadline, stop)) return FrameReadResult::kFailed;
  if (!AcceptedSignature(head)) return FrameReadResult::kFailed;
  const uint32_t total = GetU32(head + 16);
  const uint32_t cap = limits.max_total == 0 ? kMaxFrameSize : limits.max_total;
  if (total < kFrameHeaderSize || total > cap) return FrameReadResult::kFailed;
  frame.assign(total, 0);
  std::memcpy(frame.data(), head, 20);
  if (!ReadExactly(fd, frame.data() + 20, total - 20, deadline, stop)) return FrameReadResult::kFailed;
  return FrameReadResult::kReceived;
}

bool WriteAll(int fd, const uint8_t* data, size_t count, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t sent = 0;
  while (sent < count) {
    if (!WaitFor(fd, POLLOUT, deadline, nullptr)) return false;
    size_t piece = count - sent;
    if (piece > kFramePieceSize) piece = kFramePieceSize;
    ssize_t n = ::send(fd, data + sent, piece, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

}  // namespace kvdb
