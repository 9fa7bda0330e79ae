// Full-text keys collected by a transaction, put into the index in key order.
#include "engine/cursor/text_key_batch.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace kvdb {

namespace {

// About 4.5 MB of keys: large enough that a batch holds many keys per leaf of
// a big index, small enough that a long transaction stays bounded.
constexpr size_t kDefaultLimit = 65536;
std::atomic<size_t> g_limit{kDefaultLimit};

// A full-text key ends in the record's 4-byte ID.
constexpr uint32_t kRecordPart = kFullTextKeySize - 4;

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

// The collected keys in the order Apply puts them in.
class OrderedKeys final : public KeyRun {
 public:
  OrderedKeys(const uint8_t* base, size_t stride, size_t number_offset, const std::vector<uint32_t>& order)
      : base_(base), stride_(stride), number_offset_(number_offset), order_(order) {}
  size_t Size() const override { return order_.size(); }
  const uint8_t* Key(size_t i) const override { return base_ + size_t(order_[i]) * stride_; }
  int32_t Number(size_t i) const override {
    int32_t n;
    std::memcpy(&n, Key(i) + number_offset_, sizeof n);
    return n;
  }

 private:
  const uint8_t* base_;
  size_t stride_;
  size_t number_offset_;
  const std::vector<uint32_t>& order_;
};

}  // namespace

void TTextKeyBatch::SortInIndexOrder(std::vector<uint32_t>& order) const {
  auto key = [&](uint32_t i) { return entries_[i].key; };
  // Bytes first: the field number and the record ID are stored so that it is
  // their order, and the word is upper-cased and zero-filled, so that the
  // keys of one field and word come together, by record ID.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return std::memcmp(key(a), key(b), kFullTextKeySize) < 0; });
  // Without a locale the words compare by their bytes too.
  if (keys_.TableLocale() == 0) return;
  // Otherwise the groups of one field and word go in the order of the
  // table's collation, compared once per group rather than once per key.
  struct Group {
    uint32_t start, end;
  };
  std::vector<Group> groups;
  for (uint32_t i = 0; i < order.size(); ++i) {
    if (i == 0 || std::memcmp(key(order[i]), key(order[i - 1]), kRecordPart) != 0)
      groups.push_back({i, i});
    groups.back().end = i + 1;
  }
  if (groups.size() < 2) return;
  auto less = [&](uint32_t a, uint32_t b) { return keys_.CompareKeys(key(a), key(b), kFullTextKeySize) < 0; };
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const Group& a, const Group& b) { return less(order[a.start], order[b.start]); });
  std::vector<uint32_t> sorted;
  sorted.reserve(order.size());
  for (const Group& g : groups)
    sorted.insert(sorted.end(), order.begin() + g.start, order.begin() + g.end);
  order.swap(sorted);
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
      std::memcpy(probe + kRecordPart, a + kRecordPart, kFullTextKeySize - kRecordPart);
      if (keys_.CompareKeys(a, probe, kFullTextKeySize) != 0) break;
      ++h;
      at += groups[h].end - groups[h].start;
    }
    if (h > g) std::stable_sort(order.begin() + std::ptrdiff_t(span_start), order.begin() + std::ptrdiff_t(at), less);
    g = h + 1;
  }
}

void TTextKeyBatch::Apply() {
  if (entries_.empty()) return;
  std::vector<uint32_t> order(entries_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  SortInIndexOrder(order);
  const OrderedKeys run(entries_.front().key, sizeof(Entry), offsetof(Entry, record_number), order);
  size_t done = 0;
  try {
    tree_.InsertKeys(run, &done);
  } catch (...) {
    // What went in stays in (the transaction's rollback takes it back); the
    // rest stays collected for the next attempt.
    std::vector<Entry> rest;
    rest.reserve(order.size() - done);
    for (size_t i = done; i < order.size(); ++i) rest.push_back(entries_[order[i]]);
    entries_.swap(rest);
    throw;
  }
  entries_.clear();
  low_id_ = high_id_ = 0;
}

}  // namespace kvdb
