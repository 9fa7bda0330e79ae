// Full-text keys collected by a transaction, put into the index in key order.
#include "engine/cursor/text_key_batch.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kvdb {

namespace {

// About 4.5 MB of keys: large enough that a batch holds many keys per leaf of
// a big index, small enough that a long transaction stays bounded.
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
  // The tree's own order (the word by the table's collation, then the
  // record ID): a run in it visits each leaf once. Sorted by bytes first,
  // the keys of one word come together in record ID order; only the distinct
  // words then need the collation, and the seams between them are checked.
  constexpr size_t kWordEnd = kFullTextKeySize - 4;  // the record ID ends a key
  std::vector<const uint8_t*> bytes(removals_.size());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = removals_[i].key;
  std::sort(bytes.begin(), bytes.end(),
            [](const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kFullTextKeySize) < 0; });
  struct Word {
    uint32_t begin, end;
  };
  std::vector<Word> words;
  for (uint32_t i = 0; i < bytes.size(); ++i) {
    if (i == 0 || std::memcmp(bytes[i], bytes[i - 1], kWordEnd) != 0)
      words.push_back({i, i + 1});
    else
      words.back().end = i + 1;
  }
  auto less = [&](const uint8_t* a, const uint8_t* b) { return keys_.CompareKeys(a, b, kFullTextKeySize) < 0; };
  std::stable_sort(words.begin(), words.end(),
                   [&](const Word& a, const Word& b) { return less(bytes[a.begin], bytes[b.begin]); });
  std::vector<const uint8_t*> order;
  order.reserve(bytes.size());
  bool ordered = true;
  for (const Word& w : words) {
    // Two words the collation holds equal interleave by record ID.
    if (!order.empty() && !less(order.back(), bytes[w.begin])) ordered = false;
    order.insert(order.end(), bytes.begin() + w.begin, bytes.begin() + w.end);
  }
  if (!ordered) std::sort(order.begin(), order.end(), less);
  tree_.RemoveKeys(order.data(), order.size());
  removals_.clear();  // the room stays for the transaction's next batch
  removal_low_id_ = removal_high_id_ = 0;
}

void TTextKeyBatch::Apply() {
  ApplyRemovals();
  if (entries_.empty()) return;
  // Byte order: the field number and the record ID are stored so that it is
  // their order, and the word is upper-cased and zero-filled, so that keys of
  // one word come together whatever the table's collation makes of the
  // words' order. Any order is correct; this one keeps neighbours together.
  std::vector<uint32_t> order(entries_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::memcmp(entries_[a].key, entries_[b].key, kFullTextKeySize) < 0;
  });
  size_t done = 0;
  try {
    for (; done < order.size(); ++done) {
      const Entry& e = entries_[order[done]];
      tree_.InsertKey(e.key, e.record_number);
    }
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
