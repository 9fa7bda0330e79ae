// Engine base objects shared by the rest of the engine:
//  - TSafeObject, the base of every object handed out as a handle, with its
//    signature and a process-wide table of 32-bit handle ids, so that a
//    number a client sends is looked up, never read as a pointer;
//  - THandleTable, the same id scheme for any other kind of object;
//  - TThreadTimer, a timer whose handler runs on a thread of its own;
//  - TRecordsBitmap, a bit set over physical record numbers (filter results,
//    ranges, record-lock marks), word-wise for speed.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvdb {

// The engine's fixed signature text: 10 characters. It is also the default of
// the engine signature setting; the setting may change, this marker never does.
inline constexpr char kEngineSignatureText[] = "'KVDB4.25'";

class TSafeObject {
 public:
  TSafeObject();
  virtual ~TSafeObject();
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  // True while the object is alive: its signature equals the fixed text.
  bool IsValid() const;
  // False for an absent object.
  static bool IsValid(const TSafeObject* object) { return object != nullptr && object->IsValid(); }

  // The object's 32-bit handle id, unique among live objects, never 0.
  uint32_t Handle() const { return handle_; }
  // The live object with that id, or none: the only way from a number a
  // client sent to an object. The caller keeps the object alive while it
  // uses the result (the owner of the object decides when it is freed).
  static TSafeObject* FromHandle(uint32_t handle);
  // The same, checked to be of class T.
  template <class T>
  static T* FromHandleAs(uint32_t handle) {
    return dynamic_cast<T*>(FromHandle(handle));
  }

 private:
  uint8_t signature_[11];  // length byte + 10 characters
  uint32_t handle_ = 0;
};

// Numbered handles for objects that are not TSafeObjects (BLOB handles inside
// record buffers, remote ids). Ids count up from 1 to 2147483647 and then
// wrap, skipping ids in use, so that every id also fits a signed 32-bit
// field negated (a BLOB reference) and the protocol's int32 handles; they are
// never a pointer. Thread-safe.
template <class T>
class THandleTable {
 public:
  uint32_t Add(T* object) {
    std::lock_guard<std::mutex> guard(mutex_);
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    size_t at;
    for (;;) {
      last_ = last_ >= uint32_t(INT32_MAX) ? 1u : last_ + 1u;
      if (!Locate(last_, at)) break;
    }
    slots_[at] = Entry{last_, object};
    ++count_;
    return last_;
  }
  T* Find(uint32_t id) const {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t at;
    return Locate(id, at) ? slots_[at].object : nullptr;
  }
  bool Remove(uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t at;
    if (!Locate(id, at)) return false;
    Erase(at);
    --count_;
    return true;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }

 private:
  // Open addressing with linear probing over a power-of-two number of
  // slots, at most half of them used; id 0 marks a free slot. Objects come
  // and go by the thousand (every BLOB buffer is one), so no slot is a
  // separate allocation.
  struct Entry {
    uint32_t id = 0;
    T* object = nullptr;
  };
  size_t Home(uint32_t id) const { return size_t((uint64_t(id) * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1); }
  // True with `at` the slot of `id`; false with `at` the free slot where it
  // would go.
  bool Locate(uint32_t id, size_t& at) const {
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (at = Home(id);; at = (at + 1) & mask) {
      if (slots_[at].id == id) return true;
      if (slots_[at].id == 0) return false;
    }
  }
  // Frees slot `at`, moving later entries of its run back so that every
  // entry stays reachable from its home slot.
  void Erase(size_t at) {
    const size_t mask = slots_.size() - 1;
    for (size_t next = (at + 1) & mask; slots_[next].id != 0; next = (next + 1) & mask) {
      const size_t home = Home(slots_[next].id);
      if (((next - home) & mask) >= ((next - at) & mask)) {
        slots_[at] = slots_[next];
        at = next;
      }
    }
    slots_[at] = Entry{};
  }
  void Grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Entry{});
    for (const Entry& e : old) {
      if (e.id == 0) continue;
      size_t at;
      Locate(e.id, at);
      slots_[at] = e;
    }
  }

  mutable std::mutex mutex_;
  std::vector<Entry> slots_;
  size_t count_ = 0;
  uint32_t last_ = 0;
};

// A timer whose handler runs on a thread of its own. A thread runs exactly
// while Interval is not 0, Enabled is true and OnTimer is assigned; every
// change restarts the count of the interval. A stopped thread never calls
// the handler again, even when the stop arrives while the handler runs, and
// destroying the timer waits for its threads, so no thread calls into a
// destroyed timer. Properties are set by the owner's thread; the handler
// runs concurrently with it and takes whatever locks it needs.
class TThreadTimer {
 public:
  using Handler = std::function<void(TThreadTimer* sender)>;
  TThreadTimer();
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  uint32_t Interval() const { return interval_; }
  bool Enabled() const { return enabled_; }
  void SetInterval(uint32_t milliseconds);
  void SetEnabled(bool enabled);
  // Always restarts the thread (when it is to run at all).
  void SetOnTimer(Handler handler);
  // Calls the handler with this timer as sender; runs on the timer thread.
  void DoTimer();
  // True while a timer thread is current (for tests and diagnostics).
  bool Running() const { return current_ != nullptr; }
  // How many timer threads this timer has started (each start restarts the
  // count of the interval).
  uint32_t Starts() const { return starts_; }

 private:
  struct ThreadState;
  void UpdateTimer();
  void StopCurrent();
  void ReapFinished(bool wait);

  uint32_t interval_ = 1000;
  bool enabled_ = false;
  Handler on_timer_;
  std::shared_ptr<ThreadState> current_;
  uint32_t starts_ = 0;
  std::vector<std::shared_ptr<ThreadState>> retired_;
};

// A set of records 1..Size. Record n is bit (n - 1) mod 32 of word
// (n - 1) div 32. Every bit above Size is 0. Record numbers outside 1..Size
// are ignored by Include and Exclude and are never set; bitmaps of different
// sizes combine over the records both cover. Used by one thread at a time.
class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;
  TRecordsBitmap(const TRecordsBitmap& other) { Assign(other); }
  TRecordsBitmap& operator=(const TRecordsBitmap& other) {
    if (this != &other) Assign(other);
    return *this;
  }

  uint32_t Size() const { return size_; }
  // Shrinking clears the records above the new size; 0 frees the buffer.
  void SetSize(uint32_t n);
  // Grows the buffer to `bytes` (rounded up to whole words), new bytes zeroed;
  // never below the words in use. 0 frees it and empties the bitmap (Size 0).
  void SetBufferSize(uint64_t bytes);
  uint64_t BufferSize() const { return uint64_t(words_.size()) * 4; }

  bool IsSet(int64_t n) const {
    if (n < 1 || n > int64_t(size_)) return false;
    uint64_t i = uint64_t(n - 1);
    return (words_[i >> 5] >> (i & 31)) & 1u;
  }
  void Include(int64_t n) {
    if (n < 1 || n > int64_t(size_)) return;
    uint64_t i = uint64_t(n - 1);
    words_[i >> 5] |= 1u << (i & 31);
  }
  void Exclude(int64_t n) {
    if (n < 1 || n > int64_t(size_)) return;
    uint64_t i = uint64_t(n - 1);
    words_[i >> 5] &= ~(1u << (i & 31));
  }
  uint32_t Count() const;
  bool IsEmpty() const;
  // The k-th set record after n (n = 0 starts before the first); stores it
  // in n and returns true, or false with n unchanged.
  bool FindNext(uint32_t& n, uint32_t k = 1) const;
  // The k-th set record before n (n = Size + 1 starts after the last).
  bool FindPrior(uint32_t& n, uint32_t k = 1) const;
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  // Keeps the records of this set that are not in the other.
  void AndNotWith(const TRecordsBitmap& other);
  void Invert();
  void ClearAll();
  void SetAll();
  // Sets the records from..to (clamped to 1..Size).
  void IncludeRange(int64_t from, int64_t to);
  void Assign(const TRecordsBitmap& other);

  // The words in use (for transfer and tests).
  uint32_t WordCount() const { return word_count_; }
  const uint32_t* Words() const { return words_.data(); }

 private:
  // Mask of the valid bits of the last word in use.
  uint32_t LastWordMask() const { return last_bits_ == 0 ? ~0u : (1u << last_bits_) - 1u; }

  std::vector<uint32_t> words_;  // the buffer; only grows, except to empty
  uint32_t size_ = 0;
  uint32_t last_bits_ = 0;   // Size mod 32
  uint32_t word_count_ = 0;  // words in use
};

// A component the dataset layer wraps an engine object in (a session or a
// folder the engine made itself, so that event handlers receive components).
// The engine object is its one owner: it frees the component when it goes.
class AttachedComponent {
 public:
  virtual ~AttachedComponent() = default;
};

}  // namespace kvdb
