// Full-text keys collected by a transaction, put into the index in key order.
#include "engine/cursor/text_key_batch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>

#include "engine/core/coding.h"
#include "engine/core/hash_slots.h"

namespace kvdb {

namespace {

// A megabyte of collected keys at most (12 bytes each, their words apart),
// and as much again while a pass sorts them: a bulk load of a hundred
// thousand records' words goes in with several passes, each of which still
// fills the leaves it visits in key order, and the keys of a transaction of
// any size stay within the memory of the index's cache.
constexpr size_t kBatchBytes = size_t(1) << 20;
constexpr size_t kDefaultLimit = kBatchBytes / 12;
std::atomic<size_t> g_limit{kDefaultLimit};

// Keys spelled out at a time when a batch's removals leave the index (some
// 200 KB of whole keys).
constexpr size_t kSpelledKeys = 4096;

// Scratch of the tree's run merges kept from one batch to the next at most
// (a few leaves' worth).
constexpr size_t kLargeRunScratch = size_t(64) << 10;

// Entries a batch first makes room for.
constexpr size_t kFirstEntries = 256;

// Room for one more item. Collected items grow by doubling up to the batch's
// limit and by an eighth past it: the batch is applied once it is full, and
// a doubling at the limit would take twice the memory of a full batch (a
// huge page or two) for the few keys of one record more.
template <class V>
void MakeRoom(V& items) {
  const size_t n = items.size();
  if (n < items.capacity()) return;
  const size_t limit = TTextKeyBatch::Limit();
  items.reserve(n < limit ? std::min(std::max<size_t>(2 * n, 16), limit + TTextKeyBatch::kRecordKeysSlack)
                          : n + std::max(n / 8, TTextKeyBatch::kRecordKeysSlack));
}

uint64_t HashHead(const uint8_t* p, size_t length) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= length; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, sizeof v);
    // A head's word is zero-filled to its end: the hash stops at the first
    // eight zero bytes, most words' second eight (heads alike up to there
    // are told apart by their comparison), and mixes what it took fully
    // once, so that every byte reaches the low bits a slot is chosen by.
    if (v == 0) break;
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

}  // namespace

size_t TTextKeyBatch::Limit() {
  static_assert(sizeof(Entry) == 12);
  return g_limit.load(std::memory_order_relaxed);
}

void TTextKeyBatch::SetLimit(size_t keys) {
  g_limit.store(keys == 0 ? kDefaultLimit : keys, std::memory_order_relaxed);
}

TTextKeyBatch::TTextKeyBatch(TIndexFile* file, const IndexKeys& keys) : keys_(keys), tree_(file, &keys_, nullptr) {}

uint32_t TTextKeyBatch::WordOf(const uint8_t* key, bool add) {
  if (buckets_.empty()) {
    if (!add) return kNoWord;
    buckets_.assign(1024, 0);
  }
  const size_t mask = buckets_.size() - 1;
  size_t i = HashHead(key, kHeadSize) & mask;
  for (uint32_t b; (b = buckets_[i]) != 0; i = (i + 1) & mask)
    if (std::memcmp(Head(b - 1), key, kHeadSize) == 0) return b - 1;
  if (!add) return kNoWord;
  const uint32_t word = uint32_t(WordCount());
  if ((size_t(word) + 1) * 2 > buckets_.size()) {
    // At most half full: a miss ends after a probe or two.
    RebuildSlots(buckets_, buckets_.size() * 2, word, [&](size_t w) { return HashHead(Head(uint32_t(w)), kHeadSize); });
    PlaceInSlots(buckets_, HashHead(key, kHeadSize), word);
  } else {
    buckets_[i] = word + 1;
  }
  heads_.insert(heads_.end(), key, key + kHeadSize);
  return word;
}

void TTextKeyBatch::MakeKey(uint32_t word, uint32_t record, uint8_t* key) const {
  std::memcpy(key, Head(word), kHeadSize);
  PutBE32(key + kFullTextRecordOffset, record);
}

void TTextKeyBatch::ForgetWordsIfIdle() {
  if (!entries_.empty() || !removals_.empty()) return;
  heads_.clear();
  std::fill(buckets_.begin(), buckets_.end(), 0);
}

void TTextKeyBatch::Add(const uint8_t* key, int32_t record_number, int32_t record_id) {
  if (entries_.empty()) {
    low_id_ = high_id_ = record_id;
    // A few records' keys at first: a one-row transaction takes no more,
    // and a large one doubles from there.
    if (entries_.capacity() == 0) entries_.reserve(std::min<size_t>(Limit(), kFirstEntries));
  } else {
    low_id_ = std::min(low_id_, record_id);
    high_id_ = std::max(high_id_, record_id);
  }
  MakeRoom(entries_);
  entries_.push_back({WordOf(key, true), GetBE32(key + kFullTextRecordOffset), record_number});
  if (!entry_buckets_.empty()) {
    if (entries_.size() * 2 > entry_buckets_.size())
      IndexEntries(entry_buckets_.size() * 2);
    else
      IndexEntry(entries_.size() - 1);
  }
}

namespace {

// Entries searched from the newest back before the index of entries is used:
// a record's words taken back right after its append are found among them.
constexpr size_t kRecentEntries = 256;

size_t EntryHash(uint32_t word, uint32_t record) {
  const uint64_t h = (uint64_t(word) << 32 | record) * 0x9E3779B97F4A7C15ull;
  return size_t(h ^ (h >> 29));
}

}  // namespace

void TTextKeyBatch::IndexEntry(size_t position) {
  const Entry& e = entries_[position];
  PlaceInSlots(entry_buckets_, EntryHash(e.word, e.record), uint32_t(position));
}

void TTextKeyBatch::IndexEntries(size_t buckets) {
  entry_buckets_.assign(buckets, 0);
  for (size_t p = 0; p < entries_.size(); ++p)
    if (entries_[p].word != kNoWord) IndexEntry(p);
}

void TTextKeyBatch::DropEntry(size_t position) {
  entries_[position].word = kNoWord;
  if (++dropped_ == entries_.size()) {
    entries_.clear();
    dropped_ = 0;
    entry_buckets_.clear();
    low_id_ = high_id_ = 0;
  }
}

bool TTextKeyBatch::Remove(const uint8_t* key) {
  const uint32_t word = WordOf(key, false);
  if (word == kNoWord) return false;
  const uint32_t record = GetBE32(key + kFullTextRecordOffset);
  // The latest keys are the likeliest: an append taken back drops its own.
  const size_t n = entries_.size();
  for (size_t i = n; i-- > 0 && n - i <= kRecentEntries;) {
    if (entries_[i].word != word || entries_[i].record != record) continue;
    DropEntry(i);
    return true;
  }
  if (n <= kRecentEntries) return false;
  if (entry_buckets_.empty()) IndexEntries(std::bit_ceil(n * 2));
  const size_t mask = entry_buckets_.size() - 1;
  for (size_t i = EntryHash(word, record) & mask; entry_buckets_[i] != 0; i = (i + 1) & mask) {
    const size_t p = entry_buckets_[i] - 1;
    if (entries_[p].word != word || entries_[p].record != record) continue;
    DropEntry(p);
    return true;
  }
  return false;
}

void TTextKeyBatch::RankWords() {
  // The field number and the record ID are stored so that their bytes are
  // their order, and the word is upper-cased and zero-filled: without a
  // locale the bytes are the index's order.
  const uint32_t n = uint32_t(WordCount());
  by_bytes_.resize(n);
  std::iota(by_bytes_.begin(), by_bytes_.end(), 0u);
  std::sort(by_bytes_.begin(), by_bytes_.end(),
            [&](uint32_t a, uint32_t b) { return std::memcmp(Head(a), Head(b), kHeadSize) < 0; });
  rank_.clear();
  if (keys_.TableLocale() == 0) return;
  // With a locale the words follow the table's collation, each compared as
  // a key whose record part is zero. Words it holds equal share a rank:
  // their keys interleave by record ID, and keys equal in both keep the
  // words' byte order.
  uint8_t a_key[kFullTextKeySize], b_key[kFullTextKeySize];
  auto compare = [&](uint32_t a, uint32_t b) {
    MakeKey(by_bytes_[a], 0, a_key);
    MakeKey(by_bytes_[b], 0, b_key);
    return keys_.CompareKeys(a_key, b_key, kFullTextKeySize);
  };
  std::vector<uint32_t> collated(n);
  std::iota(collated.begin(), collated.end(), 0u);
  std::stable_sort(collated.begin(), collated.end(), [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
  rank_.resize(n);
  uint32_t rank = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && compare(collated[i - 1], collated[i]) != 0) ++rank;
    rank_[collated[i]] = rank;
  }
}

template <class T>
void TTextKeyBatch::SortInIndexOrder(Collected<T>& items) {
  RankWords();
  const uint32_t words = uint32_t(by_bytes_.size());
  std::vector<uint32_t> byte_rank(words);
  for (uint32_t i = 0; i < words; ++i) byte_rank[by_bytes_[i]] = i;
  for (T& t : items) t.word = byte_rank[t.word];
  // Keys come in mostly by record: a stable pass by word (by rank under a
  // collation) leaves most groups in order, and only the others are sorted
  // by record ID (then by the word's bytes).
  const bool collated = !rank_.empty();
  auto group = [&](const T& t) { return collated ? rank_[t.word] : t.word; };
  std::vector<uint32_t> start(size_t(words) + 1, 0);
  for (const T& t : items) ++start[group(t) + 1];
  for (uint32_t g = 0; g < words; ++g) start[g + 1] += start[g];
  // Each item's place is worked out first (a third of an item's bytes) and
  // the items are then moved there a cycle at a time, within their own
  // room: a full batch is not held twice while it is sorted.
  const size_t n = items.size();
  Collected<uint32_t> place(n);  // every place is written below
  sort_scratch_bytes_ = std::max(sort_scratch_bytes_, n * sizeof(uint32_t));
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for (size_t i = 0; i < n; ++i) place[i] = next[group(items[i])]++;
  for (size_t i = 0; i < n; ++i) {
    while (place[i] != i) {
      const uint32_t to = place[i];
      std::swap(items[i], items[to]);
      std::swap(place[i], place[to]);
    }
  }
  place = Collected<uint32_t>();
  auto less = [](const T& a, const T& b) { return a.record != b.record ? a.record < b.record : a.word < b.word; };
  for (uint32_t g = 0; g < words; ++g) {
    const auto first = items.begin() + std::ptrdiff_t(start[g]), last = items.begin() + std::ptrdiff_t(start[g + 1]);
    if (!std::is_sorted(first, last, less)) std::sort(first, last, less);
  }
}

template <class T>
void TTextKeyBatch::UnrankWords(Collected<T>& items) const {
  for (T& t : items) t.word = by_bytes_[t.word];
}

void TTextKeyBatch::RemoveLater(const uint8_t* key, int32_t record_id) {
  if (MayHold(record_id) && Remove(key)) return;
  if (removals_.empty()) {
    removal_low_id_ = removal_high_id_ = record_id;
  } else {
    removal_low_id_ = std::min(removal_low_id_, record_id);
    removal_high_id_ = std::max(removal_high_id_, record_id);
  }
  MakeRoom(removals_);
  removals_.push_back({WordOf(key, true), GetBE32(key + kFullTextRecordOffset)});
}

void TTextKeyBatch::ApplyRemovals() {
  if (removals_.empty()) return;
  SortInIndexOrder(removals_);
  // Spelled out a share at a time, in order: each share removes its keys
  // leaf by leaf where the one before stopped.
  const size_t n = removals_.size();
  const size_t share = std::min(n, kSpelledKeys);
  Collected<uint8_t> spelled(share * kFullTextKeySize);  // each key is written before its use
  std::vector<const uint8_t*> run(share);
  for (size_t at = 0; at < n; at += share) {
    const size_t m = std::min(share, n - at);
    for (size_t i = 0; i < m; ++i) {
      uint8_t* key = spelled.data() + i * kFullTextKeySize;
      MakeKey(by_bytes_[removals_[at + i].word], removals_[at + i].record, key);
      run[i] = key;
    }
    try {
      tree_.RemoveKeys(run.data(), m);
    } catch (...) {
      // They all stay collected: removing a key twice changes nothing.
      UnrankWords(removals_);
      throw;
    }
  }
  removals_.clear();  // the room stays for the transaction's next batch
  removal_low_id_ = removal_high_id_ = 0;
  ForgetWordsIfIdle();
}

void TTextKeyBatch::Apply() {
  ApplyRemovals();
  entry_buckets_ = std::vector<uint32_t>();
  if (dropped_ != 0) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.word == kNoWord; }),
                   entries_.end());
    dropped_ = 0;
  }
  if (entries_.empty()) return;
  SortInIndexOrder(entries_);
  // The whole batch goes in as one run, each key spelled out when the tree
  // asks for it: a tree walks a run in order and holds at most two of its
  // keys at once, so a few spelled keys are enough, and every leaf the
  // batch reaches is merged once (keys spelled a share at a time merged
  // into each leaf once a share, and an empty tree was built from the first
  // share and split leaf by leaf by the others).
  class SpelledOnDemand final : public KeyRun {
   public:
    explicit SpelledOnDemand(const TTextKeyBatch& batch) : batch_(batch) {}
    size_t Size() const override { return batch_.entries_.size(); }
    const uint8_t* Key(size_t i) const override {
      Spelled& s = spelled_[i % std::size(spelled_)];
      if (s.entry != i) {
        const Entry& e = batch_.entries_[i];
        batch_.MakeKey(batch_.by_bytes_[e.word], e.record, s.key);
        s.entry = i;
      }
      return s.key;
    }
    int32_t Number(size_t i) const override { return batch_.entries_[i].record_number; }

   private:
    struct Spelled {
      size_t entry = SIZE_MAX;
      uint8_t key[kFullTextKeySize];
    };
    const TTextKeyBatch& batch_;
    mutable Spelled spelled_[4];
  };
  const SpelledOnDemand run(*this);
  size_t inserted = 0;
  try {
    tree_.InsertKeys(run, &inserted);
  } catch (...) {
    // What went in stays in (the transaction's rollback takes it back); the
    // rest stays collected for the next attempt.
    entries_.erase(entries_.begin(), entries_.begin() + std::ptrdiff_t(inserted));
    UnrankWords(entries_);
    throw;
  }
  entries_.clear();
  low_id_ = high_id_ = 0;
  ForgetWordsIfIdle();
  // A merge that filled many leaves at once (the first batch of a bulk
  // load) keeps its scratch otherwise for the rest of the transaction.
  if (tree_.RunScratchBytes() > kLargeRunScratch) tree_.ReleaseRunScratch();
}

}  // namespace kvdb
