// Engine base objects: safe-object signatures and handle ids, the thread
// timer, and the records bitmap with its word-wise operations.
#include "engine/core/base_objects.h"

#include <bit>
#include <chrono>
#include <cstring>

#include "engine/core/data_engine.h"

namespace kvdb {

// ---------------------------------------------------------------- TSafeObject

namespace {

constexpr size_t kSignatureLength = sizeof(kEngineSignatureText) - 1;
static_assert(kSignatureLength == 10, "the signature text has 10 characters");
static_assert(std::string_view(kEngineSignatureText) == kDefaultEngineSignature,
              "the safe-object marker is the default engine signature");

THandleTable<TSafeObject>& SafeObjectHandles() {
  // Never destroyed: objects may outlive static destruction order.
  static auto* table = new THandleTable<TSafeObject>();
  return *table;
}

}  // namespace

TSafeObject::TSafeObject() {
  signature_[0] = uint8_t(kSignatureLength);
  std::memcpy(signature_ + 1, kEngineSignatureText, kSignatureLength);
  handle_ = SafeObjectHandles().Add(this);
}

TSafeObject::~TSafeObject() {
  signature_[0] = 0;
  SafeObjectHandles().Remove(handle_);
  handle_ = 0;
}

bool TSafeObject::IsValid() const {
  return signature_[0] == kSignatureLength && std::memcmp(signature_ + 1, kEngineSignatureText, kSignatureLength) == 0;
}

TSafeObject* TSafeObject::FromHandle(uint32_t handle) {
  if (handle == 0) return nullptr;
  TSafeObject* object = SafeObjectHandles().Find(handle);
  return (object != nullptr && object->IsValid()) ? object : nullptr;
}

// ---------------------------------------------------------------- TThreadTimer

// What one timer thread shares with its timer. The stop request lives here,
// not in an event pulse, so a stop that arrives while the handler runs is
// seen the next time the thread looks, and a stopped thread never calls the
// handler again.
struct TThreadTimer::ThreadState {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool finished = false;
  std::thread thread;
};

TThreadTimer::TThreadTimer() = default;

TThreadTimer::~TThreadTimer() {
  enabled_ = false;
  StopCurrent();
  ReapFinished(true);
}

void TThreadTimer::SetInterval(uint32_t milliseconds) {
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  UpdateTimer();
}

void TThreadTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  UpdateTimer();
}

void TThreadTimer::SetOnTimer(Handler handler) {
  // A running thread reads the handler; stop it before the handler changes.
  StopCurrent();
  on_timer_ = std::move(handler);
  UpdateTimer();
}

void TThreadTimer::DoTimer() {
  if (on_timer_) on_timer_(this);
}

void TThreadTimer::StopCurrent() {
  if (!current_) return;
  {
    std::lock_guard<std::mutex> guard(current_->mutex);
    current_->stop = true;
  }
  current_->cv.notify_all();
  retired_.push_back(std::move(current_));
  current_.reset();
}

void TThreadTimer::ReapFinished(bool wait) {
  std::thread::id self = std::this_thread::get_id();
  for (auto it = retired_.begin(); it != retired_.end();) {
    auto& state = *it;
    bool finished;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      finished = state->finished;
    }
    if (state->thread.get_id() == self) {
      // The handler itself changed or destroyed its timer: this thread cannot
      // wait for itself; it sees its stop request and ends on its own.
      state->thread.detach();
      it = retired_.erase(it);
    } else if (finished || wait) {
      if (state->thread.joinable()) state->thread.join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void TThreadTimer::UpdateTimer() {
  StopCurrent();
  ReapFinished(false);
  if (interval_ == 0 || !enabled_ || !on_timer_) return;
  auto state = std::make_shared<ThreadState>();
  const uint32_t interval = interval_;
  // The new thread's first step takes this lock: its handler, which may
  // destroy the timer, cannot run before this call has stopped touching it.
  std::lock_guard<std::mutex> publishing(state->mutex);
  // The thread calls its own copy of the handler: the owner may replace or
  // destroy the timer's copy while a stopped thread is still ending.
  state->thread = std::thread([this, state, interval, handler = on_timer_] {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      bool stopped = state->cv.wait_for(lock, std::chrono::milliseconds(interval), [&] { return state->stop; });
      if (stopped) break;
      lock.unlock();
      handler(this);
      lock.lock();
    }
    state->finished = true;
  });
  current_ = std::move(state);
  ++starts_;
}

// ---------------------------------------------------------------- TRecordsBitmap

void TRecordsBitmap::SetBufferSize(uint64_t bytes) {
  if (bytes == 0) {
    // No buffer covers no records: the counts go with it, so no later call
    // reads words that are gone.
    size_ = 0;
    last_bits_ = 0;
    word_count_ = 0;
    std::vector<uint32_t>().swap(words_);
    return;
  }
  size_t words = size_t((bytes + 3) / 4);
  if (words > words_.size()) words_.resize(words, 0u);
}

void TRecordsBitmap::SetSize(uint32_t n) {
  if (n == size_) return;
  if (n == 0) {
    SetBufferSize(0);
    return;
  }
  uint32_t old_words = word_count_;
  uint32_t new_words = uint32_t((uint64_t(n) + 31) / 32);
  if (n < size_) {
    // Clear every bit above the new size, in the words that stay and in the
    // ones that leave use, so that growing again shows them clear.
    uint32_t keep_bits = n % 32;
    if (keep_bits != 0) words_[new_words - 1] &= (1u << keep_bits) - 1u;
    for (uint32_t w = new_words; w < old_words; ++w) words_[w] = 0;
  }
  size_ = n;
  last_bits_ = n % 32;
  word_count_ = new_words;
  if (words_.size() < word_count_) words_.resize(word_count_, 0u);
}

namespace {

// Set bits of 64 bits without a call into the runtime library, which is what
// a portable build makes of a population count.
inline uint32_t Ones64(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return uint32_t((x * 0x0101010101010101ull) >> 56);
}

}  // namespace

uint32_t TRecordsBitmap::Count() const {
  uint32_t total = 0;
  uint32_t w = 0;
  const uint32_t* words = words_.data();
  for (; w + 1 < word_count_; w += 2) total += Ones64(uint64_t(words[w]) | (uint64_t(words[w + 1]) << 32));
  if (w < word_count_) total += Ones64(words[w]);
  return total;
}

bool TRecordsBitmap::IsEmpty() const {
  for (uint32_t w = 0; w < word_count_; ++w)
    if (words_[w] != 0) return false;
  return true;
}

bool TRecordsBitmap::FindNext(uint32_t& n, uint32_t k) const {
  if (k == 0) k = 1;
  if (uint64_t(n) + 1 > size_) return false;
  uint32_t bit = n;  // 0-based bit of record n + 1
  uint32_t w = bit >> 5;
  uint32_t word = words_[w] & (~0u << (bit & 31));
  if (k == 1) {
    // The next set record: the lowest set bit of the first word that has one.
    while (word == 0) {
      if (++w >= word_count_) return false;
      word = words_[w];
    }
    const uint32_t found = (w << 5) + uint32_t(std::countr_zero(word)) + 1;
    if (found > size_) return false;
    n = found;
    return true;
  }
  for (;;) {
    if (word != 0) {
      uint32_t ones = uint32_t(std::popcount(word));
      if (ones >= k) {
        // The k-th set bit of this word, lowest first.
        for (uint32_t i = 1; i < k; ++i) word &= word - 1;
        uint32_t found = (w << 5) + uint32_t(std::countr_zero(word)) + 1;
        if (found > size_) return false;
        n = found;
        return true;
      }
      k -= ones;
    }
    if (++w >= word_count_) return false;
    word = words_[w];
  }
}

bool TRecordsBitmap::FindPrior(uint32_t& n, uint32_t k) const {
  if (k == 0) k = 1;
  if (n <= 1 || size_ == 0) return false;
  uint64_t start = uint64_t(n) - 1;  // record n - 1, may be clamped to Size
  if (start > size_) start = size_;
  uint32_t bit = uint32_t(start - 1);  // 0-based
  int64_t w = bit >> 5;
  uint32_t shift = 31 - (bit & 31);
  uint32_t word = words_[size_t(w)] & (~0u >> shift);
  if (k == 1) {
    while (word == 0) {
      if (--w < 0) return false;
      word = words_[size_t(w)];
    }
    n = uint32_t(w << 5) + (31 - uint32_t(std::countl_zero(word))) + 1;
    return true;
  }
  for (;;) {
    if (word != 0) {
      uint32_t ones = uint32_t(std::popcount(word));
      if (ones >= k) {
        for (uint32_t i = 1; i < k; ++i) word &= ~(0x80000000u >> std::countl_zero(word));
        uint32_t found = uint32_t(w << 5) + (31 - uint32_t(std::countl_zero(word))) + 1;
        n = found;
        return true;
      }
      k -= ones;
    }
    if (--w < 0) return false;
    word = words_[size_t(w)];
  }
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  uint32_t common = std::min(word_count_, other.word_count_);
  for (uint32_t w = 0; w < common; ++w) words_[w] &= other.words_[w];
  // Records the other does not cover are in no intersection.
  for (uint32_t w = common; w < word_count_; ++w) words_[w] = 0;
  if (other.size_ < size_ && other.last_bits_ != 0 && other.word_count_ > 0)
    words_[other.word_count_ - 1] &= other.LastWordMask();
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  uint32_t common = std::min(word_count_, other.word_count_);
  for (uint32_t w = 0; w < common; ++w) words_[w] |= other.words_[w];
  // Records of the other above this Size are not ours to set.
  if (common == word_count_ && word_count_ > 0) words_[word_count_ - 1] &= LastWordMask();
}

void TRecordsBitmap::AndNotWith(const TRecordsBitmap& other) {
  uint32_t common = std::min(word_count_, other.word_count_);
  for (uint32_t w = 0; w < common; ++w) words_[w] &= ~other.words_[w];
}

void TRecordsBitmap::Invert() {
  for (uint32_t w = 0; w < word_count_; ++w) words_[w] = ~words_[w];
  if (word_count_ > 0) words_[word_count_ - 1] &= LastWordMask();
}

void TRecordsBitmap::ClearAll() {
  if (word_count_ > 0) std::memset(words_.data(), 0, size_t(word_count_) * 4);
}

void TRecordsBitmap::SetAll() {
  if (word_count_ == 0) return;
  std::memset(words_.data(), 0xFF, size_t(word_count_) * 4);
  words_[word_count_ - 1] &= LastWordMask();
}

void TRecordsBitmap::IncludeRange(int64_t from, int64_t to) {
  if (from < 1) from = 1;
  if (to > int64_t(size_)) to = size_;
  if (from > to) return;
  uint64_t first = uint64_t(from - 1), last = uint64_t(to - 1);
  uint64_t fw = first >> 5, lw = last >> 5;
  uint32_t first_mask = ~0u << (first & 31);
  uint32_t last_mask = ~0u >> (31 - (last & 31));
  if (fw == lw) {
    words_[fw] |= first_mask & last_mask;
    return;
  }
  words_[fw] |= first_mask;
  for (uint64_t w = fw + 1; w < lw; ++w) words_[w] = ~0u;
  words_[lw] |= last_mask;
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (this == &other) return;
  SetSize(other.size_);
  if (word_count_ > 0) std::memcpy(words_.data(), other.words_.data(), size_t(word_count_) * 4);
}

}  // namespace kvdb
