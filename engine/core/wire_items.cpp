// Payload items and whole-frame socket reads (see wire_items.h).
#include "engine/core/wire_items.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/message_frame.h"

namespace kvdb {

// ---- writer ----

void ItemWriter::Bytes(const void* data, size_t count) {
  uint8_t* at = Grow(count);
  if (count > 0) std::memcpy(at, data, count);
}

void ItemWriter::Append(const std::vector<uint8_t>& raw) {
  Room(raw.size());
  buffer_.insert(buffer_.end(), raw.begin(), raw.end());
}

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

const uint8_t* ItemReader::FixedInPlace(size_t width) {
  std::string_view item = Item();
  if (item.size() != width) RaiseError(KVDB_UNCOMPRESS);
  return reinterpret_cast<const uint8_t*>(item.data());
}

void ItemReader::Fixed(void* target, size_t width) {
  const uint8_t* item = FixedInPlace(width);
  if (width > 0) std::memcpy(target, item, width);
}

void ItemReader::Malformed() { RaiseError(KVDB_UNCOMPRESS); }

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

// Rounded up: a wait of whole milliseconds ends at its deadline, not up to
// one before it.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(left > 1000000000 ? 1000000000 : left);
}

// How long one wait looks before it looks at `stop` again.
constexpr int kReceiveSliceMs = 200;

// Polls in short slices so that `stop` is seen soon.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return false;
    int left = RemainingMs(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, stop != nullptr && left > kReceiveSliceMs ? kReceiveSliceMs : left);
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

bool FrameBudget::Take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

FrameReader::~FrameReader() {
  if (budget_ != nullptr) budget_->Give(charged_);
}

void FrameReader::SetBufferFloor(size_t bytes) {
  floor_ = std::max<size_t>(bytes, 64);
  Recharge();
  if (Buffered() == 0) ShrinkBuffer();
}

void FrameReader::SetBudget(FrameBudget* budget) {
  if (budget_ != nullptr) budget_->Give(charged_);
  charged_ = 0;
  budget_ = budget;
  Recharge();
}

void FrameReader::Recharge() {
  if (budget_ == nullptr) return;
  // What the buffer holds past its floor is the budget's, even past its
  // limit: it goes back as the buffer shrinks.
  const size_t charge = buffer_.size() > floor_ ? buffer_.size() - floor_ : 0;
  if (charge > charged_) budget_->Charge(charge - charged_);
  if (charge < charged_) budget_->Give(charged_ - charge);
  charged_ = charge;
}

bool FrameReader::ResizeBuffer(size_t bytes) {
  const size_t charge = bytes > floor_ ? bytes - floor_ : 0;
  if (budget_ != nullptr && charge > charged_) {
    if (!budget_->Take(charge - charged_)) return false;
  } else if (budget_ != nullptr && charge < charged_) {
    budget_->Give(charged_ - charge);
  }
  if (budget_ != nullptr) charged_ = charge;
  if (bytes > buffer_.capacity()) {
    // Exactly the size asked for: what the budget counts is what is held.
    std::vector<uint8_t> grown;
    grown.reserve(bytes);
    grown.assign(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(end_));
    grown.resize(bytes);
    buffer_.swap(grown);
  } else {
    buffer_.resize(bytes);
  }
  return true;
}

void FrameReader::ShrinkBuffer(size_t keep) {
  if (buffer_.capacity() <= std::max(floor_, keep)) return;
  begin_ = end_ = 0;
  ResizeBuffer(0);
  std::vector<uint8_t>().swap(buffer_);
}

void FrameReader::Reset(int fd) {
  fd_ = fd;
  slice_fd_ = -1;  // a new connection may reuse the number: its time-out is set again
  begin_ = end_ = 0;
  ShrinkBuffer();
}

bool FrameReader::HasWholeFrame() const {
  if (Buffered() < 20) return false;
  const uint32_t total = GetU32(buffer_.data() + begin_ + 16);
  return Buffered() >= total;
}

FrameReadResult FrameReader::Fill(Clock::time_point deadline, const std::atomic<bool>* stop, bool wait_first) {
  if (buffer_.size() < floor_ && !ResizeBuffer(floor_)) return FrameReadResult::kFailed;
  if (begin_ > 0 && end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, Buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size() && !ResizeBuffer(buffer_.size() * 2)) return FrameReadResult::kFailed;
  auto wait = [&] {
    if (WaitFor(fd_, POLLIN, deadline, stop)) return FrameReadResult::kReceived;
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return FrameReadResult::kFailed;
    return FrameReadResult::kTimeout;
  };
  if (wait_first) {
    // A receive that sleeps until the message comes costs one system call
    // where a wait and a receive cost two. It sleeps one slice at most (the
    // socket's receive time-out, set once), so that `stop` and the deadline
    // are still looked at as often as the waits below look at them; a slice
    // that passes, or a deadline nearer than one, goes on to those waits.
    if (slice_fd_ != fd_) {
      const timeval slice{0, kReceiveSliceMs * 1000};
      blocking_first_ = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0;
      slice_fd_ = fd_;
    }
    if (blocking_first_ && RemainingMs(deadline) > kReceiveSliceMs &&
        !(stop != nullptr && stop->load(std::memory_order_acquire))) {
      const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (n > 0) {
        end_ += size_t(n);
        return FrameReadResult::kReceived;
      }
      if (n == 0) return FrameReadResult::kFailed;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return FrameReadResult::kFailed;
    }
    const FrameReadResult waited = wait();
    if (waited != FrameReadResult::kReceived) return waited;
  }
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return FrameReadResult::kFailed;
    // Inside a message the rest is usually there already: a receive that
    // finds nothing costs less than a wait before every receive.
    // Someone watching the message come in hears of it piece by piece.
    const size_t room = observer_ ? std::min(buffer_.size() - end_, kFramePieceSize) : buffer_.size() - end_;
    const ssize_t n = ::recv(fd_, buffer_.data() + end_, room, MSG_DONTWAIT);
    if (n > 0) {
      end_ += size_t(n);
      return FrameReadResult::kReceived;
    }
    if (n == 0) return FrameReadResult::kFailed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FrameReadResult::kFailed;
    const FrameReadResult waited = wait();
    if (waited != FrameReadResult::kReceived) return waited;
  }
}

FrameReadResult FrameReader::Read(const FrameReadLimits& limits, std::vector<uint8_t>& frame,
                                  const std::atomic<bool>* stop) {
  const uint8_t* message = nullptr;
  size_t size = 0;
  const FrameReadResult r = ReadView(limits, message, size, stop);
  if (r == FrameReadResult::kReceived) frame.assign(message, message + size);
  return r;
}

FrameReadResult FrameReader::ReadView(const FrameReadLimits& limits, const uint8_t*& message, size_t& size,
                                      const std::atomic<bool>* stop) {
  if (fd_ < 0) return FrameReadResult::kFailed;
  if (Buffered() == 0) {
    begin_ = end_ = 0;
    ShrinkBuffer(kept_);
    const auto idle_deadline = Clock::now() + std::chrono::milliseconds(limits.idle_timeout_ms);
    // Between messages the next one is usually still on its way: wait first.
    const FrameReadResult first = Fill(idle_deadline, stop, true);
    if (first != FrameReadResult::kReceived) return first;
  }
  // From the first byte on, the whole message has one deadline.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.frame_timeout_ms);
  while (Buffered() < 20)
    if (Fill(deadline, stop, false) != FrameReadResult::kReceived) return FrameReadResult::kFailed;
  const uint8_t* head = buffer_.data() + begin_;
  if (!AcceptedSignature(head)) return FrameReadResult::kFailed;
  const uint32_t total = GetU32(head + 16);
  const uint32_t cap = limits.max_total == 0 ? kMaxFrameSize : limits.max_total;
  if (total < kFrameHeaderSize || total > cap) return FrameReadResult::kFailed;
  if (buffer_.size() - begin_ < total) {
    // The whole message goes behind what is buffered.
    std::memmove(buffer_.data(), buffer_.data() + begin_, Buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (observer_) observer_(std::min<size_t>(Buffered(), total), total);
  while (Buffered() < total) {
    if (end_ == buffer_.size()) {
      // The buffer grows with the bytes that came, doubling up to the
      // message's length: the length a peer announces reserves nothing.
      const size_t grown = std::min<size_t>(std::max(buffer_.size() * 2, floor_), begin_ + total);
      if (!ResizeBuffer(grown)) return FrameReadResult::kFailed;
    }
    if (Fill(deadline, stop, false) != FrameReadResult::kReceived) return FrameReadResult::kFailed;
    if (observer_) observer_(std::min<size_t>(Buffered(), total), total);
  }
  message = buffer_.data() + begin_;
  size = total;
  begin_ += total;
  if (begin_ == end_) begin_ = end_ = 0;
  return FrameReadResult::kReceived;
}

bool WriteAll(int fd, const uint8_t* data, size_t count, int timeout_ms) {
  return WriteAllParts(fd, {ByteSpan{data, count}}, timeout_ms);
}

bool WriteAllParts(int fd, std::initializer_list<ByteSpan> parts, int timeout_ms) {
  constexpr size_t kMostParts = 8;
  ByteSpan left[kMostParts];
  size_t count = 0;
  for (const ByteSpan& p : parts) {
    if (p.size == 0) continue;
    if (count == kMostParts) return false;
    left[count++] = p;
  }
  Clock::time_point deadline{};
  bool deadline_set = false;
  size_t first = 0;
  while (first < count) {
    // One send takes what of the parts fits in a piece.
    iovec io[kMostParts];
    size_t n_io = 0, piece = 0;
    for (size_t i = first; i < count && piece < kFramePieceSize; ++i, ++n_io) {
      const size_t take = std::min(left[i].size, kFramePieceSize - piece);
      io[n_io].iov_base = const_cast<uint8_t*>(left[i].data);
      io[n_io].iov_len = take;
      piece += take;
    }
    // Send first and wait only when the socket is full: a wait before every
    // send is a system call spent for nothing.
    msghdr m{};
    m.msg_iov = io;
    m.msg_iovlen = n_io;
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      size_t done = size_t(n);
      while (done > 0) {
        const size_t take = std::min(done, left[first].size);
        left[first].data += take;
        left[first].size -= take;
        done -= take;
        if (left[first].size == 0) ++first;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (!deadline_set) {
      deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      deadline_set = true;
    }
    if (!WaitFor(fd, POLLOUT, deadline, nullptr)) return false;
  }
  return true;
}

}  // namespace kvdb
