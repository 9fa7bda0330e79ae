// Full-text keys collected by a transaction, put into the index in key order.
#include "engine/cursor/text_key_batch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

#include "engine/core/coding.h"

namespace kvdb {

namespace {

// About 4.5 MB of keys (and a third of that again while they are sorted):
// large enough that a batch holds many keys per leaf of a big index, small
// enough that a long transaction stays bounded. Four times as many keys
// visit each leaf fewer times but raise the peak memory of a large
// transaction by some 25 MB.
constexpr size_t kDefaultLimit = 65536;
std::atomic<size_t> g_limit{kDefaultLimit};

}  // namespace

size_t TTextKeyBatch::Limit() { return g_limit.load(std::memory_order_relaxed); }

void TTextKeyBatch::SetLimit(size_t keys) {
  g_limit.store(keys == 0 ? kDefaultLimit : keys, std::memory_order_relaxed);
}

TTextKeyBatch::TTextKeyBatch(TIndexFile* file, const IndexKeys& keys) : keys_(keys), tree_(file, &keys_, nullptr) {}

void TTextKeyBatch::Add(const uint8_t* key, int32_t record_number, int32_t record_id) {
  if (entries_.empty()) {
    low_id_ = high_id_ = record_id;
  } else {
    low_id_ = std::min(low_id_, record_id);
    high_id_ = std::max(high_id_, record_id);
  }
  Entry& e = entries_.emplace_back();
  std::memcpy(e.key, key, kFullTextKeySize);
  e.record_number = record_number;
}

bool TTextKeyBatch::Remove(const uint8_t* key) {
  // The latest keys are the likeliest: an append taken back drops its own.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (std::memcmp(entries_[i].key, key, kFullTextKeySize) != 0) continue;
    entries_.erase(entries_.begin() + std::ptrdiff_t(i));
    if (entries_.empty()) low_id_ = high_id_ = 0;
    return true;
  }
  return false;
}

namespace {

// The collected keys, in place.
class CollectedKeys final : public KeyRun {
 public:
  CollectedKeys(const uint8_t* base, size_t stride, size_t number_offset, size_t count)
      : base_(base), stride_(stride), number_offset_(number_offset), count_(count) {}
  size_t Size() const override { return count_; }
  const uint8_t* Key(size_t i) const override { return base_ + i * stride_; }
  int32_t Number(size_t i) const override {
    int32_t n;
    std::memcpy(&n, Key(i) + number_offset_, sizeof n);
    return n;
  }

 private:
  const uint8_t* base_;
  size_t stride_;
  size_t number_offset_;
  size_t count_;
};

uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// What the byte-order sort compares: the key's first 16 bytes and its
// record part as numbers, so that most comparisons never reach the keys.
struct ByteOrder {
  uint64_t head, next;
  uint32_t record, index;
};

// The positions 0..n-1 of `n` full-text keys (the i-th at key(i)) in the
// order of the index's comparison, which a run must follow to visit each
// leaf once.
template <class KeyOf>
std::vector<uint32_t> IndexOrder(const IndexKeys& keys, size_t n, KeyOf key) {
  // Bytes first: the field number and the record ID are stored so that it is
  // their order, and the word is upper-cased and zero-filled, so that the
  // keys of one field and word come together, by record ID.
  std::vector<ByteOrder> sorted(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* k = key(i);
    sorted[i] = {BigEndian64(k), BigEndian64(k + 8), GetBE32(k + kFullTextRecordOffset), i};
  }
  std::sort(sorted.begin(), sorted.end(), [&](const ByteOrder& a, const ByteOrder& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    // Words that reach byte 15 go on in the bytes after it; shorter ones
    // (both: the first 16 bytes are equal) are zero up to the record part.
    if ((a.next & 0xFF) != 0) {
      const int c = std::memcmp(key(a.index) + 16, key(b.index) + 16, kFullTextRecordOffset - 16);
      if (c != 0) return c < 0;
    }
    if (a.record != b.record) return a.record < b.record;
    return a.index < b.index;
  });
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = sorted[i].index;
  sorted = std::vector<ByteOrder>();

  // With a locale the words are ordered by the table's collation: the groups
  // of one field and word go in that order, compared once per group rather
  // than once per key.
  if (keys.TableLocale() != 0) {
    struct Group {
      uint32_t start, end;
    };
    std::vector<Group> groups;
    for (uint32_t i = 0; i < n; ++i) {
      if (i == 0 || std::memcmp(key(order[i]), key(order[i - 1]), kFullTextRecordOffset) != 0) groups.push_back({i, i});
      groups.back().end = i + 1;
    }
    auto less = [&](uint32_t a, uint32_t b) { return keys.CompareKeys(key(a), key(b), kFullTextKeySize) < 0; };
    if (groups.size() > 1) {
      std::stable_sort(groups.begin(), groups.end(),
                       [&](const Group& a, const Group& b) { return less(order[a.start], order[b.start]); });
      std::vector<uint32_t> regrouped;
      regrouped.reserve(n);
      for (const Group& g : groups) regrouped.insert(regrouped.end(), order.begin() + g.start, order.begin() + g.end);
      order.swap(regrouped);
      // Words of different bytes that the collation holds equal interleave by
      // record ID: such neighbouring groups are sorted key by key.
      uint8_t probe[kFullTextKeySize];
      size_t at = 0;
      for (size_t g = 0; g < groups.size();) {
        const size_t span_start = at;
        size_t h = g;
        at += groups[h].end - groups[h].start;
        while (h + 1 < groups.size()) {
          const uint8_t* a = key(order[span_start]);
          std::memcpy(probe, key(order[at]), kFullTextKeySize);
          std::memcpy(probe + kFullTextRecordOffset, a + kFullTextRecordOffset, kFullTextKeySize - kFullTextRecordOffset);
          if (keys.CompareKeys(a, probe, kFullTextKeySize) != 0) break;
          ++h;
          at += groups[h].end - groups[h].start;
        }
        if (h > g)
          std::stable_sort(order.begin() + std::ptrdiff_t(span_start), order.begin() + std::ptrdiff_t(at), less);
        g = h + 1;
      }
    }
  }
  return order;
}

}  // namespace

void TTextKeyBatch::RemoveLater(const uint8_t* key, int32_t record_id) {
  if (MayHold(record_id) && Remove(key)) return;
  if (removals_.empty()) {
    removal_low_id_ = removal_high_id_ = record_id;
  } else {
    removal_low_id_ = std::min(removal_low_id_, record_id);
    removal_high_id_ = std::max(removal_high_id_, record_id);
  }
  // Room for a full batch at once: growing by copies would move megabytes.
  if (removals_.empty()) removals_.reserve(Limit());
  std::memcpy(removals_.emplace_back().key, key, kFullTextKeySize);
}

void TTextKeyBatch::ApplyRemovals() {
  if (removals_.empty()) return;
  const std::vector<uint32_t> order =
      IndexOrder(keys_, removals_.size(), [&](uint32_t i) { return removals_[i].key; });
  std::vector<const uint8_t*> run(order.size());
  for (size_t i = 0; i < order.size(); ++i) run[i] = removals_[order[i]].key;
  tree_.RemoveKeys(run.data(), run.size());
  removals_.clear();  // the room stays for the transaction's next batch
  removal_low_id_ = removal_high_id_ = 0;
}

void TTextKeyBatch::SortInIndexOrder() {
  std::vector<uint32_t> order = IndexOrder(keys_, entries_.size(), [&](uint32_t i) { return entries_[i].key; });
  const size_t n = order.size();
  // The entries move into that order in place (cycle by cycle), so that the
  // insertion reads them front to back.
  for (size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    const Entry held = entries_[i];
    size_t j = i;
    for (;;) {
      const size_t from = order[j];
      order[j] = uint32_t(j);
      if (from == i) {
        entries_[j] = held;
        break;
      }
      entries_[j] = entries_[from];
      j = from;
    }
  }
}

void TTextKeyBatch::Apply() {
  ApplyRemovals();
  if (entries_.empty()) return;
  SortInIndexOrder();
  const CollectedKeys run(entries_.front().key, sizeof(Entry), offsetof(Entry, record_number), entries_.size());
  size_t done = 0;
  try {
    tree_.InsertKeys(run, &done);
  } catch (...) {
    // What went in stays in (the transaction's rollback takes it back); the
    // rest stays collected for the next attempt.
    entries_.erase(entries_.begin(), entries_.begin() + std::ptrdiff_t(done));
    throw;
  }
  entries_.clear();
  low_id_ = high_id_ = 0;
}

}  // namespace kvdb
