// The B-tree engine of one index. Descents record a path of page numbers and
// positions (levels 1..64); pages are re-fetched from the table's cache by
// number rather than kept pinned across a whole change, and every page read
// from disk is checked for its place in the tree before it is trusted.
#include "engine/cursor/btree.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"

namespace kvdb {

namespace {

constexpr int kMaxRefreshRetries = 100;

bool IsRootType(uint8_t t) { return t == kPageRoot || t == kPageRootLeaf; }
bool IsInteriorType(uint8_t t) { return t == kPageRoot || t == kPageInterior; }

// Eight bytes loaded from memory as the number they spell first byte highest.
uint64_t BigEndianWord(uint64_t loaded) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(loaded);
  return loaded;
}

// Raw slot moves between pages of one index (slots are key, number, subtree
// count and the two compression bytes).
void AppendSlots(TPage& dst, const TPage& src, uint32_t first, uint32_t count) {
  if (count == 0) return;
  const uint32_t slot = dst.SlotSize();
  const uint32_t old = dst.GetEntryCount();
  dst.SetEntryCount(old + count);
  std::memcpy(dst.Data() + size_t(old) * slot, src.Data() + size_t(first - 1) * slot, size_t(count) * slot);
  dst.MarkDirty();
}

void PrependSlots(TPage& dst, const TPage& src, uint32_t first, uint32_t count) {
  if (count == 0) return;
  const uint32_t slot = dst.SlotSize();
  const uint32_t old = dst.GetEntryCount();
  dst.SetEntryCount(old + count);
  std::memmove(dst.Data() + size_t(count) * slot, dst.Data(), size_t(old) * slot);
  std::memcpy(dst.Data(), src.Data() + size_t(first - 1) * slot, size_t(count) * slot);
  dst.MarkDirty();
}

void DropSlots(TPage& page, uint32_t first, uint32_t count) {
  if (count == 0) return;
  const uint32_t slot = page.SlotSize();
  const uint32_t old = page.GetEntryCount();
  const uint32_t tail = old - (first - 1 + count);
  std::memmove(page.Data() + size_t(first - 1) * slot, page.Data() + size_t(first - 1 + count) * slot,
               size_t(tail) * slot);
  page.SetEntryCount(old - count);
  page.MarkDirty();
}

}  // namespace

// ---------------------------------------------------------------------------
// Pages

BTreeIndex::PageRef& BTreeIndex::PageRef::operator=(PageRef&& o) noexcept {
  if (this != &o) {
    Release();
    file_ = o.file_;
    page_ = o.page_;
    o.page_ = nullptr;
  }
  return *this;
}

void BTreeIndex::PageRef::Release() {
  if (page_) file_->ReleaseBuffer(page_);
  page_ = nullptr;
}

BTreeIndex::BTreeIndex(TIndexFile* file, const IndexKeys* keys, FileCursorServices* cursor)
    : file_(file), keys_(keys), cursor_(cursor) {}

void BTreeIndex::Corrupt() const {
  file_->RaiseCorrupt();
  std::abort();  // never reached: the raise throws
}

void BTreeIndex::ForgetPages() {
  path_ = {};
  edge_ = RightEdge();
  level_ = 0;
  depth_ = 0;
  depth_seen_leaf_ = 0;
  stats_ = BTreeStats();
}

int32_t BTreeIndex::GetRootPage() const { return file_->GetRootPage(IndexNumber()); }
void BTreeIndex::SetRootPage(int32_t page) { file_->SetRootPage(IndexNumber(), page); }

BTreeIndex::PageRef BTreeIndex::LoadPage(int32_t number, ReadDirection ahead) {
  if (number <= 0 || !file_->ValidPageNumber(number)) Corrupt();
  // Pages of an encrypted table are never held undecoded: no read-ahead
  // for them (it would read pages that are not kept).
  TPage* p = static_cast<TPage*>(file_->PinCached(uint32_t(number)));
  if (!p) {
    const TableFileOwner* owner = file_->OwnerTable();
    if (in_change_ || (owner && owner->IsEncrypted())) ahead = ReadDirection::kNone;
    p = file_->GetPage(in_change_ ? nullptr : cursor_, IndexNumber(), uint32_t(number), ahead);
    if (!p) return PageRef();
  }
  PageRef ref(file_, p);
  // A page cached for another index, a free or data page, or an unknown type.
  if (p->Format().raw || p->Format().key_size != keys_->KeyLength() || p->GetPageType() > kPageRootLeaf) Corrupt();
  return ref;
}

BTreeIndex::PageRef BTreeIndex::MustLoadPage(int32_t number) {
  PageRef ref = LoadPage(number);
  if (!ref) Corrupt();
  return ref;
}

BTreeIndex::PageRef BTreeIndex::LeafAt(int32_t number) {
  PageRef leaf = LoadPage(number);
  if (!leaf) leaf = MustLoadPage(number);
  if (!leaf->IsLeaf()) Corrupt();
  return leaf;
}

BTreeIndex::PageRef BTreeIndex::NewPage() {
  TPage* p = file_->AllocatePage(nullptr, IndexNumber());
  PageRef ref(file_, p);
  p->SetEntryCount(0);
  p->SetPrevPage(0);
  p->SetNextPage(0);
  p->RecalcUsedBytes();
  return ref;
}

void BTreeIndex::FreePage(PageRef& page) {
  // A freed page keeps no entries and no links into the tree.
  page->SetEntryCount(0);
  page->SetPrevPage(0);
  page->SetNextPage(0);
  file_->FreePage(page.get());
  page.Release();
}

// ---------------------------------------------------------------------------
// Page searches

namespace {
// Set while FindExactKey descends: the key is mostly one about to be added
// (a unique index's check), which in an append lies behind every entry.
thread_local bool probing_new_key = false;
}  // namespace

uint32_t BTreeIndex::SearchPage(const TPage& page, const uint8_t* key, uint16_t length, PageSearch mode,
                                bool& found) const {
  found = false;
  const uint32_t n = page.GetEntryCount();
  if (n == 0) Corrupt();
  // Keys of up to eight bytes that order by their bytes compare as one
  // big-endian word each, without a call: the search key's word is made once
  // for the page. Every slot holds the key and ten bytes after it, so eight
  // bytes can be loaded from any entry's key.
  const uint16_t compared = std::min(length, keys_->KeyLength());
  const bool words = keys_->PlainBytes() && compared > 0 && compared <= 8;
  uint64_t want = 0, mask = 0;
  if (words) {
    std::memcpy(&want, key, compared);
    want = BigEndianWord(want);
    mask = ~uint64_t(0) << (64 - 8 * compared);
  }
  auto compare = [&](uint32_t entry) -> int {
    if (!words) return Compare(page.GetEntryKey(entry), key, length);
    uint64_t have;
    std::memcpy(&have, page.GetEntryKey(entry), sizeof have);
    have = BigEndianWord(have) & mask;
    return (have > want) - (have < want);
  };
  if (mode == PageSearch::kInsert && length == keys_->KeyLength()) {
    // Keys that arrive in ascending order belong behind the last entry on
    // every level: one comparison instead of a search of the page.
    const int c = compare(n);
    if (c <= 0) {
      found = c == 0;
      return n;
    }
  } else if (probing_new_key && mode == PageSearch::kExact && words && length == keys_->KeyLength()) {
    // The same for the check that a key about to be appended is new: a key
    // behind every entry ends on the last one, on each level, unfound.
    // Lookups, which mostly land inside the page, do not try it.
    if (compare(n) < 0) return n;
  }
  // lower: first entry not smaller; upper: first entry greater (n + 1 when none).
  // The search remembers how the entry it ends on compared, so that whether
  // it equals the key costs no comparison of its own.
  uint32_t lower;
  bool equal;
  if (words) {
    // Over whole words the search halves the stretch without a branch on
    // the comparison: the page's slots are read at a fixed stride, and the
    // entry it ends on is compared once more for equality.
    const uint8_t* const first = page.GetEntryKey(1);
    const size_t stride = page.SlotSize();
    auto word_at = [&](uint32_t index) -> uint64_t {
      uint64_t have;
      std::memcpy(&have, first + size_t(index) * stride, sizeof have);
      return BigEndianWord(have) & mask;
    };
    uint32_t base = 0, length = n;
    while (length > 1) {
      const uint32_t half = length / 2;
      base = word_at(base + half - 1) < want ? base + half : base;
      length -= half;
    }
    // The first entry not smaller is the one it ended on or the next.
    if (word_at(base) < want) ++base;
    lower = base + 1;
    equal = lower <= n && word_at(base) == want;
  } else {
    uint32_t lo = 1, hi = n + 1;
    bool hi_equal = false;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int c = compare(mid);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
        hi_equal = c == 0;
      }
    }
    lower = lo;
    equal = lower <= n && hi_equal;
  }
  // Equal entries are mostly one (a whole key names one record): the search
  // for the first greater one gallops from the first equal one, one
  // comparison in that case, and ends in a binary search of the stretch
  // where it overshot.
  auto upper = [&]() -> uint32_t {
    if (!equal) return lower;
    uint32_t l = lower + 1, step = 1;
    while (l <= n && compare(l) <= 0) {
      l += step;
      step *= 2;
    }
    // The last entry found not greater is lower (no step taken) or
    // l - step / 2; the first greater one lies after it, at l at the latest.
    uint32_t h = std::min(l, n + 1);
    l = step == 1 ? lower + 1 : l - step / 2 + 1;
    while (l < h) {
      const uint32_t mid = l + (h - l) / 2;
      if (compare(mid) <= 0)
        l = mid + 1;
      else
        h = mid;
    }
    return l;
  };
  if (!page.IsLeaf()) {
    found = equal;
    uint32_t last_not_greater;
    // A partial key may equal the first keys of several children: a search
    // for the first match must enter the child before the first equal one.
    if ((mode == PageSearch::kNearest || mode == PageSearch::kLowBound) && length < keys_->KeyLength())
      last_not_greater = lower - 1;
    else
      last_not_greater = upper() - 1;
    if (last_not_greater == 0) return mode == PageSearch::kInsert ? 0 : 1;
    return last_not_greater;
  }
  switch (mode) {
    case PageSearch::kExact:
      found = equal;
      if (equal) return lower;
      return std::max<uint32_t>(1, lower - 1);
    case PageSearch::kNearest:
    case PageSearch::kLowBound: found = equal; return lower <= n ? lower : n;
    case PageSearch::kInsert: {
      const uint32_t u = upper() - 1;
      found = u != 0 && compare(u) == 0;
      return u;
    }
    case PageSearch::kDelete:
    case PageSearch::kHighBound: {
      const uint32_t u = std::max<uint32_t>(1, upper() - 1);
      found = Compare(page.GetEntryKey(u), key, length) == 0;
      return u;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Insertion

void BTreeIndex::InsertKey(const uint8_t* key, int32_t record_number) {
  const bool along_edge = EdgeHolds();
  ChangeScope scope(this);
  const uint64_t splits_before = stats_.splits;
  if (along_edge && InsertAlongEdge(key, record_number)) {
    NoteEdge(splits_before);
    return;
  }
  const int32_t root = GetRootPage();
  if (root == 0) {
    PageRef page = NewPage();
    page->SetPageType(kPageRootLeaf);
    uint32_t pos = 0;
    page->InsertEntry(key, pos);
    page->SetEntryNumber(1, record_number);
    page->UpdateCompression(1, true);
    SetRootPage(int32_t(page->Number()));
    depth_ = 1;
    last_insert_at_end_ = true;
    return;
  }
  last_insert_at_end_ = false;
  level_ = 1;
  path_[1] = PathLevel{root, 0, 0};
  PageRef cur = MustLoadPage(root);
  if (!IsRootType(cur->GetPageType())) Corrupt();
  // Behind every other key when it goes through the last entry of each page
  // on the way down and after the last one of its leaf.
  bool at_end = true;
  for (;;) {
    if (cur->GetEntryCount() == 0) Corrupt();
    bool found;
    const uint32_t pos = SearchPage(*cur, key, keys_->KeyLength(), PageSearch::kInsert, found);
    path_[level_].position = pos;
    if (cur->IsLeaf()) {
      at_end = at_end && pos == cur->GetEntryCount();
      break;
    }
    const uint32_t through = pos == 0 ? 1 : pos;
    at_end = at_end && through == cur->GetEntryCount();
    cur->IncSubtreeCount(through);
    cur = StepDown(*cur, through);
  }
  depth_ = level_;
  last_insert_at_end_ = at_end;
  InsertIntoPage(std::move(cur), key, 0, record_number);
  NoteEdge(splits_before);
}

bool BTreeIndex::InsertAlongEdge(const uint8_t* key, int32_t record_number) {
  const uint32_t depth = edge_.depth;
  if (depth == 0 || depth > kEdgeLevels) return false;
  // The key must not lie before the last entry of the last leaf; it then
  // lies behind the last entry of every page above it too.
  PageRef leaf = MustLoadPage(edge_.pages[depth]);
  const uint32_t last = leaf->GetEntryCount();
  if (last == 0 || !leaf->IsLeaf() || leaf->GetNextPage() != 0 || IsRootType(leaf->GetPageType()) != (depth == 1) ||
      Compare(leaf->GetEntryKey(last), key, keys_->KeyLength()) > 0)
    return false;
  // Down from the root through the last entry of each page, counting the new
  // key; a page that does not lead where the edge says takes its counts back.
  for (uint32_t lvl = 1; lvl < depth; ++lvl) {
    PageRef page = MustLoadPage(edge_.pages[lvl]);
    const uint32_t n = page->GetEntryCount();
    if (n == 0 || page->IsLeaf() || IsRootType(page->GetPageType()) != (lvl == 1) ||
        page->GetEntryNumber(n) != edge_.pages[lvl + 1]) {
      page.Release();
      for (uint32_t up = 1; up < lvl; ++up) MustLoadPage(path_[up].page)->DecSubtreeCount(path_[up].position);
      return false;
    }
    page->IncSubtreeCount(n);
    path_[lvl] = PathLevel{edge_.pages[lvl], n, lvl == 1 ? 0 : edge_.pages[lvl - 1]};
  }
  path_[depth] = PathLevel{edge_.pages[depth], last, depth == 1 ? 0 : edge_.pages[depth - 1]};
  level_ = depth;
  depth_ = depth;
  last_insert_at_end_ = true;
  InsertIntoPage(std::move(leaf), key, 0, record_number);
  return true;
}

void BTreeIndex::NoteEdge(uint64_t splits_before) {
  if (!last_insert_at_end_ || stats_.splits != splits_before || depth_ == 0 || depth_ > kEdgeLevels) return;
  for (uint32_t lvl = 1; lvl <= depth_; ++lvl) edge_.pages[lvl] = path_[lvl].page;
  edge_.depth = depth_;
  edge_.noted = true;
}

void BTreeIndex::ConfirmEdge() {
  if (!edge_.noted) return;
  edge_.noted = false;
  edge_.valid = true;
  edge_.stamp = file_->Stamp();
  edge_.counter = file_->GetChangeCount();
}

BTreeIndex::PageRef BTreeIndex::StepDown(const TPage& page, uint32_t through) {
  const int32_t child = page.GetEntryNumber(through);
  if (level_ >= kMaxLevels) Corrupt();
  const int32_t parent = path_[level_].page;
  ++level_;
  path_[level_] = PathLevel{child, 0, parent};
  PageRef next = MustLoadPage(child);
  if (IsRootType(next->GetPageType())) Corrupt();
  return next;
}

void BTreeIndex::PropagateFirstKey(const uint8_t* key) {
  uint32_t lvl = level_;
  while (lvl > 1 && path_[lvl].parent != 0 && path_[lvl].position == 1) {
    PageRef parent = MustLoadPage(path_[lvl].parent);
    --lvl;
    if (path_[lvl].position == 0) path_[lvl].position = 1;
    if (path_[lvl].position > parent->GetEntryCount()) Corrupt();
    parent->SetEntryKey(path_[lvl].position, key);
  }
}

void BTreeIndex::InsertIntoPage(PageRef page, const uint8_t* key, int32_t subtree_count, int32_t number) {
  const uint32_t lvl = level_;
  uint32_t pos = path_[lvl].position;
  if (page->GetEntryCount() >= 0xFFFF) Corrupt();
  page->InsertMeasuredEntry(key, pos, number, subtree_count);
  path_[lvl].position = pos;
  if (pos == 1) PropagateFirstKey(key);
  if (!page->IsOverfull()) return;

  const uint8_t old_type = page->GetPageType();
  // Keys that arrive in ascending order always land at the end of a page: a
  // split there that halved the page would leave every page of the level
  // half empty behind the run, so the old page stays full instead. A root
  // still splits in halves.
  const bool at_end = !IsRootType(old_type) && pos == page->GetEntryCount();
  PageRef fresh = NewPage();
  SplitPage(*page, *fresh, at_end);
  ++stats_.splits;
  if (IsRootType(old_type)) {
    ++stats_.root_splits;
    if (lvl != 1) file_->RaiseFileError(KVDB_TABLEFULL);
    PageRef root = NewPage();
    root->SetPageType(kPageRoot);
    uint32_t at = 0;
    root->InsertEntry(page->GetEntryKey(1), at);
    root->SetEntryNumber(1, int32_t(page->Number()));
    root->SetSubtreeCount(1, int32_t(page->GetTotalCount()));
    root->InsertEntry(fresh->GetEntryKey(1), at);
    root->SetEntryNumber(2, int32_t(fresh->Number()));
    root->SetSubtreeCount(2, int32_t(fresh->GetTotalCount()));
    SetRootPage(int32_t(root->Number()));
    path_[1].position = 2;
    ++depth_;
    return;
  }
  const int32_t parent_number = path_[lvl].parent;
  if (parent_number == 0) Corrupt();
  PageRef parent = MustLoadPage(parent_number);
  level_ = lvl - 1;
  uint32_t& ppos = path_[level_].position;
  if (ppos == 0) ppos = 1;
  if (ppos > parent->GetEntryCount() || parent->GetEntryNumber(ppos) != int32_t(page->Number())) Corrupt();
  parent->SetSubtreeCount(ppos, int32_t(page->GetTotalCount()));
  const int32_t fresh_count = int32_t(fresh->GetTotalCount());
  const int32_t fresh_number = int32_t(fresh->Number());
  page.Release();
  // The fresh page stays pinned, so its first key can be read in place.
  InsertIntoPage(std::move(parent), fresh->GetEntryKey(1), fresh_count, fresh_number);
  level_ = lvl;
}

void BTreeIndex::SplitPage(TPage& page, TPage& fresh, bool at_end) {
  const uint32_t n = page.GetEntryCount();
  const uint32_t move = at_end && n > 1 ? 1 : n / 2;
  if (at_end && n > 1) ++stats_.edge_splits;
  const uint32_t keep = n - move;
  const uint8_t type = IsInteriorType(page.GetPageType()) ? kPageInterior : kPageLeaf;
  page.SetPageType(type);
  fresh.SetPageType(type);
  AppendSlots(fresh, page, keep + 1, move);
  page.SetEntryCount(keep);

  const int32_t old_next = page.GetNextPage();
  if (old_next != 0) {
    PageRef next = MustLoadPage(old_next);
    next->SetPrevPage(int32_t(fresh.Number()));
  }
  fresh.SetNextPage(old_next);
  page.SetNextPage(int32_t(fresh.Number()));
  fresh.SetPrevPage(int32_t(page.Number()));
  page.MarkDirty();
  fresh.MarkDirty();

  fresh.UpdateCompression(1, true);
  page.RecalcUsedBytes();
  fresh.RecalcUsedBytes();

  if (type == kPageLeaf && keys_->Setup().compression != 0) {
    // Halves by entries may differ much in encoded bytes: entries move across
    // one at a time until both pages fit.
    const uint32_t room = file_->PageSize() - kPageHeaderSize;
    while (page.GetUsedBytes() > room && page.GetEntryCount() > 1) {
      const uint32_t last = page.GetEntryCount();
      PrependSlots(fresh, page, last, 1);
      fresh.UpdateCompression(1, true);
      page.UpdateCompression(last, false);
      DropSlots(page, last, 1);
      page.RecalcUsedBytes();
      fresh.RecalcUsedBytes();
    }
    while (page.GetUsedBytes() <= room && fresh.GetUsedBytes() > room && fresh.GetEntryCount() > 1) {
      AppendSlots(page, fresh, 1, 1);
      page.UpdateCompression(page.GetEntryCount(), true);
      fresh.UpdateCompression(1, false);
      DropSlots(fresh, 1, 1);
      page.RecalcUsedBytes();
      fresh.RecalcUsedBytes();
    }
  }
  if (page.IsOverfull() || fresh.IsOverfull()) Corrupt();
}

// ---------------------------------------------------------------------------
// Deletion

void BTreeIndex::RemoveKey(const uint8_t* key) { DeleteTreeKey(key); }

void BTreeIndex::ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, int32_t record_number) {
  DeleteTreeKey(old_key);
  InsertKey(new_key, record_number);
}

// A key the index must hold: its absence is corruption.
void BTreeIndex::DeleteTreeKey(const uint8_t* key) {
  if (!RemoveKeyIfPresent(key)) Corrupt();
}

void BTreeIndex::RemoveFromPage(PageRef page) {
  const uint32_t lvl = level_;
  uint32_t pos = path_[lvl].position;
  if (pos == 0 || pos > page->GetEntryCount()) Corrupt();
  const bool was_first = pos == 1;
  const bool measured = page->SlotsMeasured();
  page->UpdateCompression(pos, false);
  page->DeleteEntry(pos);
  // The entry that took its place is the only one with a new predecessor.
  page->RecomputeCompression(pos);
  page->EndRearrangement(measured);
  path_[lvl].position = pos;
  if (page->GetEntryCount() > 0 && was_first) {
    path_[lvl].position = 1;
    PropagateFirstKey(page->GetEntryKey(1));
    path_[lvl].position = pos;
  }
  if (!page->IsLeaf()) {
    if (page->GetEntryCount() < page->GetMaxKeys() / 2 || page->GetEntryCount() == 0)
      RebalanceInterior(std::move(page));
    return;
  }
  if (page->GetEntryCount() > 0) return;
  if (path_[lvl].parent == 0) {
    page->SetPrevPage(0);
    page->SetNextPage(0);
    FreePage(page);
    SetRootPage(0);
    return;
  }
  RemoveEmptyChild(std::move(page));
}

// Unlinks an empty non-root page, frees it and removes its parent's entry.
void BTreeIndex::RemoveEmptyChild(PageRef page) {
  const uint32_t lvl = level_;
  const int32_t number = int32_t(page->Number());
  const int32_t prev = page->GetPrevPage(), next = page->GetNextPage();
  if (next != 0) {
    PageRef n = MustLoadPage(next);
    if (n->GetPrevPage() != number) Corrupt();
    n->SetPrevPage(prev);
  }
  if (prev != 0) {
    PageRef p = MustLoadPage(prev);
    if (p->GetNextPage() != number) Corrupt();
    p->SetNextPage(next);
  }
  page->SetPrevPage(0);
  page->SetNextPage(0);
  FreePage(page);
  const int32_t parent_number = path_[lvl].parent;
  if (parent_number == 0) Corrupt();
  PageRef parent = MustLoadPage(parent_number);
  level_ = lvl - 1;
  const uint32_t ppos = path_[level_].position;
  if (ppos == 0 || ppos > parent->GetEntryCount() || parent->GetEntryNumber(ppos) != number) Corrupt();
  RemoveFromPage(std::move(parent));
  level_ = lvl;
}

void BTreeIndex::RebalanceInterior(PageRef page) {
  const uint32_t lvl = level_;
  const int32_t parent_number = path_[lvl].parent;
  if (parent_number == 0) return;  // a root: CollapseRoot shrinks it when it must
  const int32_t number = int32_t(page->Number());
  PageRef parent = MustLoadPage(parent_number);
  level_ = lvl - 1;
  const uint32_t p = path_[level_].position;
  if (p == 0 || p > parent->GetEntryCount() || parent->GetEntryNumber(p) != number) Corrupt();
  const uint32_t max_keys = page->GetMaxKeys();

  if (parent->GetEntryCount() == 1) {
    ++stats_.lone_child_rebalances;
    // The page is its parent's only entry, so both neighbours live under other
    // parents: borrowing or merging here would address a parent entry that
    // does not exist. An empty page goes away with its parent's entry; else
    // the parent, now as small as it can be, is rebalanced on its own level.
    if (page->GetEntryCount() == 0) {
      parent.Release();
      level_ = lvl;
      RemoveEmptyChild(std::move(page));
    } else {
      page.Release();
      if (path_[level_].parent != 0 && parent->GetEntryCount() < parent->GetMaxKeys() / 2)
        RebalanceInterior(std::move(parent));
    }
    level_ = lvl;
    return;
  }

  if (p > 1) {
    const int32_t left_number = parent->GetEntryNumber(p - 1);
    if (page->GetPrevPage() != left_number || left_number == 0) Corrupt();
    PageRef left = MustLoadPage(left_number);
    if (left->GetPageType() != kPageInterior || left->GetNextPage() != number) Corrupt();
    const uint32_t total = left->GetEntryCount() + page->GetEntryCount();
    if (total < max_keys) {
      // MergeIntoLeft
      ++stats_.merges;
      AppendSlots(*left, *page, 1, page->GetEntryCount());
      const int32_t next = page->GetNextPage();
      left->SetNextPage(next);
      if (next != 0) {
        PageRef n = MustLoadPage(next);
        n->SetPrevPage(left_number);
      }
      FreePage(page);
      parent->SetSubtreeCount(p - 1, int32_t(left->GetTotalCount()));
      left.Release();
      path_[level_].position = p;
      RemoveFromPage(std::move(parent));
    } else {
      // BorrowFromLeft: the left page keeps the larger half.
      ++stats_.borrows;
      const uint32_t want = total / 2;
      const uint32_t moving = want - page->GetEntryCount();
      const uint32_t from = left->GetEntryCount() - moving + 1;
      PrependSlots(*page, *left, from, moving);
      DropSlots(*left, from, moving);
      parent->SetEntryKey(p, page->GetEntryKey(1));
      parent->SetSubtreeCount(p, int32_t(page->GetTotalCount()));
      parent->SetSubtreeCount(p - 1, int32_t(left->GetTotalCount()));
    }
  } else {
    const int32_t right_number = parent->GetEntryNumber(2);
    if (page->GetNextPage() != right_number || right_number == 0) Corrupt();
    PageRef right = MustLoadPage(right_number);
    if (right->GetPageType() != kPageInterior || right->GetPrevPage() != number) Corrupt();
    const uint32_t total = right->GetEntryCount() + page->GetEntryCount();
    if (total < max_keys) {
      // MergeIntoRight
      ++stats_.merges;
      PrependSlots(*right, *page, 1, page->GetEntryCount());
      const int32_t prev = page->GetPrevPage();
      right->SetPrevPage(prev);
      if (prev != 0) {
        PageRef pv = MustLoadPage(prev);
        pv->SetNextPage(right_number);
      }
      FreePage(page);
      parent->SetEntryKey(2, right->GetEntryKey(1));
      parent->SetSubtreeCount(2, int32_t(right->GetTotalCount()));
      right.Release();
      path_[level_].position = 1;
      RemoveFromPage(std::move(parent));
    } else {
      // BorrowFromRight: this page keeps the smaller half.
      ++stats_.borrows;
      const uint32_t want = total / 2;
      const uint32_t moving = want - page->GetEntryCount();
      AppendSlots(*page, *right, 1, moving);
      DropSlots(*right, 1, moving);
      parent->SetSubtreeCount(1, int32_t(page->GetTotalCount()));
      parent->SetEntryKey(2, right->GetEntryKey(1));
      parent->SetSubtreeCount(2, int32_t(right->GetTotalCount()));
      // An emptied page took new first entries: its separator follows them.
      parent->SetEntryKey(1, page->GetEntryKey(1));
      path_[level_].position = 1;
      PropagateFirstKey(page->GetEntryKey(1));
    }
  }
  level_ = lvl;
}

void BTreeIndex::CollapseRoot() {
  for (uint32_t guard = 0; guard <= kMaxLevels; ++guard) {
    const int32_t root = GetRootPage();
    if (root == 0) return;
    PageRef r = MustLoadPage(root);
    if (r->GetPageType() != kPageRoot) return;
    if (r->GetEntryCount() == 0) {
      r->SetPrevPage(0);
      r->SetNextPage(0);
      FreePage(r);
      SetRootPage(0);
      return;
    }
    if (r->GetEntryCount() != 1) return;
    const int32_t child_number = r->GetEntryNumber(1);
    PageRef child = MustLoadPage(child_number);
    if (IsRootType(child->GetPageType())) Corrupt();
    child->SetPageType(child->IsLeaf() ? kPageRootLeaf : kPageRoot);
    child->SetPrevPage(0);
    child->SetNextPage(0);
    child->RecalcUsedBytes();
    r->SetPrevPage(0);
    r->SetNextPage(0);
    FreePage(r);
    SetRootPage(child_number);
    ++stats_.root_collapses;
  }
  Corrupt();
}

// ---------------------------------------------------------------------------
// Searches and stepping

bool BTreeIndex::DescendTo(const uint8_t* key, uint16_t length, PageSearch mode, BTreePosition& pos, bool& found,
                           bool want_number, uint8_t* entry_key, int32_t* entry_number) {
  // Summing the counts before an entry walks the page: existence tests skip it.
  const bool counts = want_number && !keys_->Setup().no_subtree_counts;
  for (int attempt = 0; attempt < kMaxRefreshRetries; ++attempt) {
    found = false;
    const int32_t root = GetRootPage();
    if (root == 0) return false;
    PageRef cur = LoadPage(root);
    if (!cur) continue;
    if (!IsRootType(cur->GetPageType())) Corrupt();
    int64_t number = 1;
    uint32_t depth = 1;
    bool restart = false;
    for (;;) {
      const uint32_t at = SearchPage(*cur, key, length, mode, found);
      if (cur->IsLeaf()) {
        pos.page = int32_t(cur->Number());
        pos.entry = at;
        pos.record_number = counts ? number + int64_t(at) - 1 : 0;
        break;
      }
      if (counts) number += cur->CountBefore(at);
      const int32_t child = cur->GetEntryNumber(at);
      if (++depth > kMaxLevels) Corrupt();
      // A refresh on the miss may drop every cached page: hold none across it.
      cur.Release();
      cur = LoadPage(child);
      if (!cur) {
        restart = true;
        break;
      }
      if (IsRootType(cur->GetPageType()) || cur->GetEntryCount() == 0) Corrupt();
    }
    if (restart) continue;
    // Nearest: the first entry not smaller may open the next leaf.
    if ((mode == PageSearch::kNearest || mode == PageSearch::kLowBound) &&
        Compare(cur->GetEntryKey(pos.entry), key, length) < 0 && cur->GetNextPage() != 0) {
      const int32_t next_number = cur->GetNextPage();
      const int32_t from = int32_t(cur->Number());
      cur.Release();
      PageRef next = LoadPage(next_number);
      if (!next) continue;
      next.Release();
      next = NeighbourLeaf(from, next_number, true);
      pos.page = int32_t(next->Number());
      pos.entry = 1;
      if (counts) ++pos.record_number;
      found = Compare(next->GetEntryKey(1), key, length) == 0;
      cur = std::move(next);
    }
    // The entry it stopped on, read while its leaf is at hand.
    if (entry_key || entry_number) {
      if (pos.entry == 0 || pos.entry > cur->GetEntryCount()) Corrupt();
      if (entry_key) std::memcpy(entry_key, cur->GetEntryKey(pos.entry), keys_->KeyLength());
      if (entry_number) *entry_number = cur->GetEntryNumber(pos.entry);
    }
    return true;
  }
  Corrupt();
}

bool BTreeIndex::SeekKey(const uint8_t* key, uint16_t length, PageSearch mode, BTreePosition& pos, bool& found,
                         bool count, uint8_t* entry_key, int32_t* entry_number) {
  return DescendTo(key, length, mode, pos, found, count, entry_key, entry_number);
}

size_t BTreeIndex::FindSortedKeys(size_t first, size_t count, const uint8_t* keys, uint32_t most,
                                  std::vector<uint32_t>& numbers, std::vector<size_t>* found) {
  const uint16_t kl = keys_->KeyLength();
  const int64_t hop_limit = int64_t(file_->GetBufferCount());
  auto key_at = [&](size_t k) { return keys + k * kl; };
  uint32_t taken = 0;
  size_t i = first;
  while (i < count) {
    BTreePosition p;
    bool equal = false;
    if (!DescendTo(key_at(i), kl, PageSearch::kLowBound, p, equal, false)) return count;
    int32_t page = p.page;
    PageRef leaf = LeafAt(page);
    for (int64_t hops = 0;;) {
      const uint32_t n = leaf->GetEntryCount();
      if (n == 0) Corrupt();
      const uint8_t* last = leaf->GetEntryKey(n);
      // Every key up to the leaf's last one is here or nowhere.
      while (i < count) {
        const uint8_t* key = key_at(i);
        if (Compare(key, last, kl) > 0) break;
        const uint32_t at = SearchPage(*leaf, key, kl, PageSearch::kExact, equal);
        const int32_t number = equal ? leaf->GetEntryNumber(at) : 0;
        if (number > 0) {
          numbers.push_back(uint32_t(number));
          if (found) found->push_back(i);
          if (++taken >= most) return i + 1;
        }
        ++i;
      }
      if (i >= count) return count;
      const int32_t next = leaf->GetNextPage();
      // Past the last leaf: the index holds none of the keys left.
      if (next == 0) return count;
      if (++hops > hop_limit) Corrupt();
      leaf.Release();
      leaf = NeighbourLeaf(page, next, true);
      page = next;
      // A key beyond the next leaf is sought from the root.
      if (Compare(key_at(i), leaf->GetEntryKey(leaf->GetEntryCount()), kl) > 0) break;
    }
  }
  return i;
}

bool BTreeIndex::SeekExactKey(const uint8_t* key, BTreePosition& pos) {
  bool found = false;
  return DescendTo(key, keys_->KeyLength(), PageSearch::kExact, pos, found, true) && found;
}

bool BTreeIndex::FindExactKey(const uint8_t* key) {
  // A key behind the last entry of the last leaf is not in the tree.
  if (EdgeHolds()) {
    PageRef leaf = LoadPage(edge_.pages[edge_.depth]);
    if (leaf && leaf->IsLeaf() && leaf->GetNextPage() == 0 && leaf->GetEntryCount() != 0 &&
        Compare(leaf->GetEntryKey(leaf->GetEntryCount()), key, keys_->KeyLength()) < 0)
      return false;
  }
  BTreePosition pos;
  bool found = false;
  struct Probing {
    Probing() { probing_new_key = true; }
    ~Probing() { probing_new_key = false; }
  } probing;
  return DescendTo(key, keys_->KeyLength(), PageSearch::kExact, pos, found, false) && found;
}

bool BTreeIndex::Edge(BTreePosition& pos, bool last) {
  const bool counts = !keys_->Setup().no_subtree_counts;
  for (int attempt = 0; attempt < kMaxRefreshRetries; ++attempt) {
    const int32_t root = GetRootPage();
    if (root == 0) return false;
    PageRef cur = LoadPage(root);
    if (!cur) continue;
    if (!IsRootType(cur->GetPageType()) || cur->GetEntryCount() == 0) Corrupt();
    int64_t number = 1;
    uint32_t depth = 1;
    bool restart = false;
    while (!cur->IsLeaf()) {
      const uint32_t at = last ? cur->GetEntryCount() : 1;
      if (counts && last) number += cur->CountBefore(at);
      if (++depth > kMaxLevels) Corrupt();
      const int32_t child = cur->GetEntryNumber(at);
      cur.Release();
      cur = LoadPage(child);
      if (!cur) {
        restart = true;
        break;
      }
      if (IsRootType(cur->GetPageType()) || cur->GetEntryCount() == 0) Corrupt();
    }
    if (restart) continue;
    pos.page = int32_t(cur->Number());
    pos.entry = last ? cur->GetEntryCount() : 1;
    pos.record_number = counts ? number + int64_t(pos.entry) - 1 : 0;
    return true;
  }
  Corrupt();
}

bool BTreeIndex::First(BTreePosition& pos) { return Edge(pos, false); }
bool BTreeIndex::Last(BTreePosition& pos) { return Edge(pos, true); }

BTreeIndex::PageRef BTreeIndex::NeighbourLeaf(int32_t from, int32_t number, bool forward) {
  if (number == from || number < 0) Corrupt();
  const ReadDirection ahead = forward ? ReadDirection::kForward : ReadDirection::kBackward;
  PageRef n = LoadPage(number, ahead);
  if (!n) n = MustLoadPage(number);
  if (n->GetPageType() != kPageLeaf || n->GetEntryCount() == 0) Corrupt();
  if ((forward ? n->GetPrevPage() : n->GetNextPage()) != from) Corrupt();
  return n;
}

bool BTreeIndex::InsideIndex(int64_t record_number) {
  if (record_number < 1) return false;
  const int32_t root = GetRootPage();
  if (root == 0) return false;
  PageRef r = LoadPage(root);
  if (!r) r = MustLoadPage(root);
  return record_number <= r->GetTotalCount();
}

bool BTreeIndex::Next(BTreePosition& pos) {
  PageRef leaf = LeafAt(pos.page);
  // A position found without counting (number 0) moves on uncounted.
  const bool counts = !keys_->Setup().no_subtree_counts && pos.record_number > 0;
  if (pos.entry < leaf->GetEntryCount()) {
    ++pos.entry;
    if (counts) ++pos.record_number;
    return true;
  }
  const int32_t next = leaf->GetNextPage();
  if (next == 0) return false;
  leaf.Release();
  if (counts && !InsideIndex(pos.record_number + 1)) Corrupt();
  PageRef n = NeighbourLeaf(pos.page, next, true);
  pos.page = next;
  pos.entry = 1;
  if (counts) ++pos.record_number;
  return true;
}

bool BTreeIndex::Prior(BTreePosition& pos) {
  PageRef leaf = LeafAt(pos.page);
  // A position found without counting (number 0) moves on uncounted.
  const bool counts = !keys_->Setup().no_subtree_counts && pos.record_number > 0;
  if (pos.entry > 1) {
    pos.entry = std::min<uint32_t>(pos.entry - 1, leaf->GetEntryCount());
    if (counts) --pos.record_number;
    return true;
  }
  const int32_t prev = leaf->GetPrevPage();
  if (prev == 0) return false;
  leaf.Release();
  if (counts && !InsideIndex(pos.record_number - 1)) Corrupt();
  PageRef p = NeighbourLeaf(pos.page, prev, false);
  pos.page = prev;
  pos.entry = p->GetEntryCount();
  if (counts) --pos.record_number;
  return true;
}

bool BTreeIndex::PeekStep(const BTreePosition& pos, bool forward, BTreePosition& to, int32_t& number,
                          const uint8_t*& key) {
  LeafHint hint;
  return PeekStep(pos, forward, to, number, key, hint);
}

bool BTreeIndex::PeekStep(const BTreePosition& pos, bool forward, BTreePosition& to, int32_t& number,
                          const uint8_t*& key, LeafHint& hint) {
  if (in_change_ || pos.page <= 0 || pos.entry == 0) return false;
  const TPage* kept = hint.leaf;
  // The stamp first: while it stays, the kept leaf is still in the cache.
  if (!kept || hint.page != pos.page || !(hint.stamp == file_->Stamp()) || kept->IsParked() || file_->InSavepoint() ||
      file_->SpilledCount() > 0) {
    hint.leaf = nullptr;
    if (!file_->ValidPageNumber(pos.page)) return false;
    kept = static_cast<const TPage*>(file_->PeekCached(uint32_t(pos.page)));
    if (!kept) return false;
  }
  const TPage& leaf = *kept;
  // Anything LeafAt would find wrong is left to it.
  if (leaf.Format().raw || leaf.Format().key_size != keys_->KeyLength() || !leaf.IsLeaf()) return false;
  if (!hint.leaf) {
    hint.leaf = kept;
    hint.page = pos.page;
    hint.stamp = file_->Stamp();
  }
  const uint32_t n = leaf.GetEntryCount();
  if (pos.entry > n || (forward ? pos.entry >= n : pos.entry <= 1)) return false;
  to = pos;
  to.entry = forward ? pos.entry + 1 : pos.entry - 1;
  if (!keys_->Setup().no_subtree_counts && to.record_number > 0) to.record_number += forward ? 1 : -1;
  number = leaf.GetEntryNumber(to.entry);
  key = leaf.GetEntryKey(to.entry);
  return true;
}

bool BTreeIndex::GoToRecordNumber(int64_t record_number, BTreePosition& pos) {
  if (keys_->Setup().no_subtree_counts || record_number < 1) return false;
  for (int attempt = 0; attempt < kMaxRefreshRetries; ++attempt) {
    const int32_t root = GetRootPage();
    if (root == 0) return false;
    PageRef cur = LoadPage(root);
    if (!cur) continue;
    if (!IsRootType(cur->GetPageType()) || cur->GetEntryCount() == 0) Corrupt();
    if (record_number > cur->GetTotalCount()) return false;
    int64_t left = record_number;
    uint32_t depth = 1;
    bool restart = false;
    while (!cur->IsLeaf()) {
      const uint32_t n = cur->GetEntryCount();
      uint32_t at = 1;
      for (; at < n; ++at) {
        const int64_t c = cur->GetSubtreeCount(at);
        if (left <= c) break;
        left -= c;
      }
      if (++depth > kMaxLevels) Corrupt();
      const int32_t child = cur->GetEntryNumber(at);
      cur.Release();
      cur = LoadPage(child);
      if (!cur) {
        restart = true;
        break;
      }
      if (IsRootType(cur->GetPageType()) || cur->GetEntryCount() == 0) Corrupt();
    }
    if (restart) continue;
    if (left < 1 || left > int64_t(cur->GetEntryCount())) Corrupt();
    pos.page = int32_t(cur->Number());
    pos.entry = uint32_t(left);
    pos.record_number = record_number;
    return true;
  }
  Corrupt();
}

int64_t BTreeIndex::CountKeys() {
  const int32_t root = GetRootPage();
  if (root == 0 || keys_->Setup().no_subtree_counts) return 0;
  PageRef r = MustLoadPage(root);
  return r->GetTotalCount();
}

int32_t BTreeIndex::ReadEntry(const BTreePosition& pos, uint8_t* key) {
  PageRef leaf = MustLoadPage(pos.page);
  if (!leaf->IsLeaf() || pos.entry == 0 || pos.entry > leaf->GetEntryCount()) Corrupt();
  if (key) std::memcpy(key, leaf->GetEntryKey(pos.entry), keys_->KeyLength());
  return leaf->GetEntryNumber(pos.entry);
}

uint32_t BTreeIndex::Depth() {
  uint32_t depth = 0;
  int32_t page = GetRootPage();
  while (page != 0) {
    if (++depth > kMaxLevels) Corrupt();
    PageRef p = MustLoadPage(page);
    if (p->IsLeaf()) break;
    if (p->GetEntryCount() == 0) Corrupt();
    page = p->GetEntryNumber(1);
  }
  return depth;
}

// ---------------------------------------------------------------------------
// Checks

void BTreeIndex::RaiseKeyViolation(const std::string& table_name) const {
  const std::string& name = keys_->Setup().name;
  RaiseError(KVDB_KEYVIOL, {.table = table_name, .index = name.empty() ? "Primary" : name});
}

bool BTreeIndex::VerifyKeyPath(const uint8_t* key, int32_t record_number) {
  const int32_t root = GetRootPage();
  if (root == 0) return false;
  PageRef cur = MustLoadPage(root);
  if (!IsRootType(cur->GetPageType())) return false;
  const uint16_t length = keys_->KeyLength();
  for (uint32_t depth = 1;; ++depth) {
    if (depth > kMaxLevels) Corrupt();
    if (cur->GetEntryCount() == 0) return false;
    bool found;
    const uint32_t at = SearchPage(*cur, key, length, PageSearch::kExact, found);
    if (cur->IsLeaf()) return found && cur->GetEntryNumber(at) == record_number;
    const int32_t child = cur->GetEntryNumber(at);
    if (child <= 0 || !file_->ValidPageNumber(child)) return false;
    move_key_.assign(cur->GetEntryKey(at), cur->GetEntryKey(at) + length);
    cur.Release();
    PageRef next = MustLoadPage(child);
    if (IsRootType(next->GetPageType()) || next->GetEntryCount() == 0) return false;
    if (Compare(move_key_.data(), next->GetEntryKey(1), length) != 0) return false;
    cur = std::move(next);
  }
}

bool BTreeIndex::VerifyNode(int32_t page, const uint8_t* separator, int64_t expected, int64_t slots, uint32_t depth,
                            PageSet& seen) {
  if (depth > kMaxLevels) Corrupt();
  if (page <= 0 || !file_->ValidPageNumber(page)) return false;
  // A page met twice is a cycle or a shared child: the walk must not go on.
  if (!seen.insert(page).second) Corrupt();
  PageRef p = MustLoadPage(page);
  const uint32_t n = p->GetEntryCount();
  if (n == 0) return false;
  if (depth == 1 ? !IsRootType(p->GetPageType()) : IsRootType(p->GetPageType())) return false;
  const uint16_t length = keys_->KeyLength();
  if (separator && Compare(separator, p->GetEntryKey(1), length) != 0) return false;
  for (uint32_t i = 2; i <= n; ++i)
    if (Compare(p->GetEntryKey(i - 1), p->GetEntryKey(i), length) >= 0) return false;
  if (p->IsLeaf()) {
    for (uint32_t i = 1; i <= n; ++i) {
      const int32_t r = p->GetEntryNumber(i);
      if (r < 1 || r > slots) return false;
    }
    if (depth_seen_leaf_ == 0)
      depth_seen_leaf_ = depth;
    else if (depth_seen_leaf_ != depth)
      return false;
    return expected < 0 || int64_t(n) == expected;
  }
  const bool counts = !keys_->Setup().no_subtree_counts;
  int64_t sum = 0;
  std::vector<uint8_t> key(p->GetEntryKey(1), p->GetEntryKey(1) + length);
  p.Release();
  for (uint32_t i = 1; i <= n; ++i) {
    // The page may leave the cache during the children's walk: copy what we need.
    PageRef again = MustLoadPage(page);
    std::memcpy(key.data(), again->GetEntryKey(i), length);
    const int32_t child = again->GetEntryNumber(i);
    const int64_t count = counts ? again->GetSubtreeCount(i) : -1;
    again.Release();
    if (!VerifyNode(child, key.data(), count, slots, depth + 1, seen)) return false;
    if (counts) sum += count;
  }
  return !counts || expected < 0 || sum == expected;
}

bool BTreeIndex::VerifyIndexSubtree(int32_t page, const uint8_t* separator, int64_t expected, int64_t record_slots) {
  PageSet seen;
  depth_seen_leaf_ = 0;
  // Without a separator the page is the root, whose type differs.
  const uint32_t depth = separator ? 2 : 1;
  return VerifyNode(page, separator, expected, record_slots, depth, seen);
}

bool BTreeIndex::VerifyIndex(int64_t active_records, int64_t record_slots) {
  const int32_t root = GetRootPage();
  if (root == 0) return active_records == 0;
  if (!VerifyIndexSubtree(root, nullptr, keys_->Setup().no_subtree_counts ? -1 : active_records, record_slots))
    return false;
  // Every level's chain, bounded by the file's page count.
  const int64_t limit = int64_t(file_->GetBufferCount());
  int32_t first = root;
  for (uint32_t depth = 1; depth <= kMaxLevels; ++depth) {
    PageRef head = MustLoadPage(first);
    if (head->GetPrevPage() != 0) return false;
    const bool leaf = head->IsLeaf();
    const int32_t below = leaf ? 0 : head->GetEntryNumber(1);
    int64_t entries = head->GetEntryCount();
    int32_t prev = first;
    int32_t next = head->GetNextPage();
    head.Release();
    PageSet seen{first};
    for (int64_t hops = 0; next != 0; ++hops) {
      // A chain that comes back to a page it passed is a cycle.
      if (hops > limit || next < 0 || !file_->ValidPageNumber(next) || !seen.insert(next).second) Corrupt();
      PageRef p = MustLoadPage(next);
      if (p->GetPrevPage() != prev || p->IsLeaf() != leaf || p->GetEntryCount() == 0) return false;
      entries += p->GetEntryCount();
      prev = next;
      next = p->GetNextPage();
    }
    if (leaf) return keys_->Setup().no_subtree_counts || entries == active_records;
    first = below;
  }
  Corrupt();
}

// ---------------------------------------------------------------------------
// Whole subtrees and runs

void BTreeIndex::FreeSubtree(int32_t page, uint32_t depth, PageSet& seen) {
  if (depth > kMaxLevels || page <= 0 || !file_->ValidPageNumber(page) || !seen.insert(page).second) Corrupt();
  PageRef p = MustLoadPage(page);
  if (IsInteriorType(p->GetPageType())) {
    const uint32_t n = p->GetEntryCount();
    p.Release();
    for (uint32_t i = 1; i <= n; ++i) {
      PageRef again = MustLoadPage(page);
      if (i > again->GetEntryCount()) Corrupt();
      const int32_t child = again->GetEntryNumber(i);
      again.Release();
      FreeSubtree(child, depth + 1, seen);
    }
    p = MustLoadPage(page);
  }
  p->SetPrevPage(0);
  FreePage(p);
}

void BTreeIndex::FreeIndexPages(int32_t page) {
  if (page == 0) return;
  ChangeScope scope(this);
  PageSet seen;
  FreeSubtree(page, 1, seen);
}

uint32_t BTreeIndex::CountConsecutiveRecords(int32_t leaf_page, uint32_t limit, uint32_t entry,
                                             ReadDirection direction) {
  PageRef p = MustLoadPage(leaf_page);
  const uint32_t n = p->GetEntryCount();
  if (n == 0) Corrupt();
  if (entry == 0 || entry > n || limit == 0) return 0;
  uint32_t count = 1;
  int64_t last = p->GetEntryNumber(entry);
  const bool forward = direction != ReadDirection::kBackward;
  uint32_t i = entry;
  while (count < limit) {
    if (forward ? i >= n : i <= 1) break;
    i = forward ? i + 1 : i - 1;
    const int64_t r = p->GetEntryNumber(i);
    if (r != (forward ? last + 1 : last - 1)) break;
    last = r;
    ++count;
  }
  return count;
}

void BTreeIndex::CollectRangeRecords(int32_t page, TRecordsBitmap& bitmap, uint32_t entry, const uint8_t* end_key,
                                     uint16_t length) {
  const int64_t limit = int64_t(file_->GetBufferCount());
  int32_t from = 0;  // the leaf the walk came from, which the next must link back to
  PageSet seen;      // a chain that comes back to a leaf it passed is a cycle
  for (int64_t hops = 0; page != 0; ++hops) {
    if (hops > limit || !seen.insert(page).second) Corrupt();
    PageRef p = MustLoadPage(page);
    if (!p->IsLeaf() || (from != 0 && p->GetPrevPage() != from)) Corrupt();
    from = page;
    const uint32_t n = p->GetEntryCount();
    if (n == 0) Corrupt();
    if (entry == 0) entry = 1;
    if (entry > n) return;
    if (Compare(p->GetEntryKey(entry), end_key, length) > 0) return;
    uint32_t last = n;
    if (Compare(p->GetEntryKey(n), end_key, length) > 0) {
      bool found;
      last = SearchPage(*p, end_key, length, PageSearch::kHighBound, found);
    }
    for (uint32_t i = entry; i <= last; ++i) bitmap.Include(p->GetEntryNumber(i));
    if (last < n) return;
    page = p->GetNextPage();
    entry = 1;
  }
}

// ---------------------------------------------------------------------------
// Removal of a key that may be absent: the whole path is found first, so an
// absent key leaves every subtree count as it was.

bool BTreeIndex::RemoveKeyIfPresent(const uint8_t* key) {
  ChangeScope scope(this);
  const int32_t root = GetRootPage();
  if (root == 0) return false;
  level_ = 1;
  path_[1] = PathLevel{root, 0, 0};
  PageRef cur = MustLoadPage(root);
  if (!IsRootType(cur->GetPageType())) Corrupt();
  for (;;) {
    if (cur->GetEntryCount() == 0) Corrupt();
    bool found;
    const uint32_t pos = SearchPage(*cur, key, keys_->KeyLength(), PageSearch::kDelete, found);
    path_[level_].position = pos;
    if (cur->IsLeaf()) {
      // Nothing changed yet: an absent key leaves the tree as it was.
      if (!found) return false;
      break;
    }
    cur = StepDown(*cur, pos);
  }
  depth_ = level_;
  for (uint32_t l = 1; l < level_; ++l) {
    PageRef p = MustLoadPage(path_[l].page);
    p->DecSubtreeCount(path_[l].position);
  }
  RemoveFromPage(std::move(cur));
  CollapseRoot();
  return true;
}

BTreeIndex::PageRef BTreeIndex::DescendForRun(const uint8_t* key, PageSearch mode, bool& bounded) {
  const uint16_t length = keys_->KeyLength();
  const int32_t root = GetRootPage();
  level_ = 1;
  path_[1] = PathLevel{root, 0, 0};
  PageRef cur = MustLoadPage(root);
  if (!IsRootType(cur->GetPageType())) Corrupt();
  run_bound_.resize(length);
  bounded = false;
  for (;;) {
    if (cur->GetEntryCount() == 0) Corrupt();
    bool found;
    const uint32_t pos = SearchPage(*cur, key, length, mode, found);
    path_[level_].position = pos;
    if (cur->IsLeaf()) break;
    const uint32_t through = pos == 0 ? 1 : pos;
    if (through < cur->GetEntryCount()) {
      std::memcpy(run_bound_.data(), cur->GetEntryKey(through + 1), length);
      bounded = true;
    }
    cur = StepDown(*cur, through);
  }
  depth_ = level_;
  return cur;
}

size_t BTreeIndex::RemoveKeys(const uint8_t* const* keys, size_t count) {
  ChangeScope scope(this);
  const uint16_t length = keys_->KeyLength();
  const bool counts = !keys_->Setup().no_subtree_counts;
  std::vector<uint32_t> marks;
  size_t removed = 0;
  size_t i = 0;
  while (i < count) {
    if (GetRootPage() == 0) break;
    // The first key of the subtree after the leaf's: the keys of the run
    // below it all land in this leaf.
    bool bounded = false;
    PageRef cur = DescendForRun(keys[i], PageSearch::kDelete, bounded);
    const uint8_t* bound = run_bound_.data();
    // The leaf's entries the run names: each key's first entry not smaller,
    // searched among the entries after the previous key's.
    const uint32_t n = cur->GetEntryCount();
    marks.clear();
    uint32_t from = 1;
    size_t j = i;
    for (; j < count; ++j) {
      if (j > i && bounded && Compare(keys[j], bound, length) >= 0) break;
      if (from > n) continue;
      // The run's keys lie a few entries apart in the leaf: a galloping
      // search from where the key before stopped, then halving.
      // `equal`: entry hi is the key (hi <= n only).
      uint32_t lo = from, hi = n + 1;
      bool equal = false;
      for (uint32_t step = 1; lo + step - 1 <= n; step *= 2) {
        const uint32_t probe = lo + step - 1;
        const int c = Compare(cur->GetEntryKey(probe), keys[j], length);
        if (c >= 0) {
          hi = probe;
          equal = c == 0;
          break;
        }
        lo = probe + 1;
      }
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = Compare(cur->GetEntryKey(mid), keys[j], length);
        if (c < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
          equal = c == 0;
        }
      }
      from = lo;
      if (lo <= n && equal) {
        marks.push_back(lo);
        ++from;
      }
    }
    i = j;
    if (marks.empty()) continue;  // nothing of the run here: the tree stays as it was
    const uint32_t gone = uint32_t(marks.size());
    removed += gone;
    if (counts) {
      for (uint32_t l = 1; l < level_; ++l) {
        PageRef p = MustLoadPage(path_[l].page);
        const uint32_t at = path_[l].position;
        p->SetSubtreeCount(at, int32_t(uint32_t(p->GetSubtreeCount(at)) - gone));
      }
    }
    const bool first_gone = marks.front() == 1;
    cur->DeleteEntries(marks.data(), gone);
    const uint32_t lvl = level_;
    if (cur->GetEntryCount() > 0) {
      if (first_gone) {
        path_[lvl].position = 1;
        PropagateFirstKey(cur->GetEntryKey(1));
      }
    } else if (path_[lvl].parent == 0) {
      FreePage(cur);
      SetRootPage(0);
    } else {
      RemoveEmptyChild(std::move(cur));
    }
    CollapseRoot();
  }
  return removed;
}

// ---------------------------------------------------------------------------
// Building from sorted keys

void SortedKeyRun::Add(const uint8_t* key, int32_t number) {
  const size_t stride = Stride();
  if (in_byte_order_ && count_ != 0 && std::memcmp(Entry(count_ - 1), key, key_length_) > 0) in_byte_order_ = false;
  const size_t chunk = count_ >> kChunkShift;
  if (chunk == chunks_.size()) {
    // The first chunk starts with room for a few pages' worth and grows
    // from there; a later one is taken whole and filled from its start,
    // its pages made at once.
    Chunk& fresh = chunks_.emplace_back();
    if (chunk == 0)
      fresh.reserve(std::min(kChunkEntries * stride, std::max(kFirstChunkBytes, stride)));
    else
      fresh.reserve(kChunkEntries * stride);
  }
  Chunk& bytes = chunks_[chunk];
  const size_t at = bytes.size();
  bytes.resize(at + stride);
  std::memcpy(bytes.data() + at, key, key_length_);
  PutI32(bytes.data() + at + key_length_, number);
  if (!in_added_order_) order_.push_back(uint32_t(count_));
  ++count_;
}

void SortedKeyRun::Reserve(size_t count) {
  if (count <= count_) return;
  const size_t stride = Stride();
  for (size_t chunk = 0; chunk * kChunkEntries < count; ++chunk) {
    if (chunk == chunks_.size()) chunks_.emplace_back();
    chunks_[chunk].reserve(std::min(kChunkEntries, count - chunk * kChunkEntries) * stride);
  }
  if (!in_added_order_) {
    const size_t had_order = order_.capacity();
    order_.reserve(count);
    if (order_.capacity() != had_order)
      PopulatePages(order_.data() + order_.size(), (order_.capacity() - order_.size()) * sizeof(uint32_t));
  }
}

void SortedKeyRun::DropLast() {
  if (Empty()) return;
  if (!in_added_order_) order_.pop_back();
  --count_;
  Chunk& bytes = chunks_[count_ >> kChunkShift];
  bytes.resize(bytes.size() - Stride());
}

int32_t SortedKeyRun::Number(size_t i) const { return GetI32(Key(i) + key_length_); }

void SortedKeyRun::SpellOrder() {
  if (!in_added_order_) return;
  order_.resize(count_);
  for (size_t i = 0; i < count_; ++i) order_[i] = uint32_t(i);
  in_added_order_ = false;
}

void SortedKeyRun::Keep(const std::vector<bool>& keep) {
  SpellOrder();
  size_t out = 0;
  for (size_t i = 0; i < order_.size(); ++i)
    if (i < keep.size() && keep[i]) order_[out++] = order_[i];
  order_.resize(out);
}

size_t SortedKeyRun::CapacityBytes() const {
  size_t bytes = chunks_.capacity() * sizeof(chunks_[0]) + order_.capacity() * sizeof(uint32_t);
  for (const Chunk& chunk : chunks_) bytes += chunk.capacity();
  return bytes;
}

void SortedKeyRun::Clear() {
  // The chunks keep their room for the entries of the next batch.
  for (Chunk& chunk : chunks_) chunk.clear();
  order_.clear();
  count_ = 0;
  in_byte_order_ = true;
  in_added_order_ = true;
}

namespace {

// Orders `items` by their 96-bit value (high, then low) with a stable
// least-significant-digit radix sort over the bytes: a byte position that
// is the same in every item takes no pass.
template <typename Item, typename High, typename Low>
void RadixSortItems(std::vector<Item>& items, High high, Low low) {
  if (items.size() < 2) return;
  uint64_t high_differs = 0;
  uint32_t low_differs = 0;
  const uint64_t high0 = high(items[0]);
  const uint32_t low0 = low(items[0]);
  for (const Item& it : items) {
    high_differs |= high(it) ^ high0;
    low_differs |= low(it) ^ low0;
  }
  std::vector<Item> other(items.size());
  uint32_t count[256];
  auto pass = [&](auto digit) {
    std::fill(std::begin(count), std::end(count), 0u);
    for (const Item& it : items) ++count[digit(it)];
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (const Item& it : items) other[count[digit(it)]++] = it;
    items.swap(other);
  };
  for (uint32_t b = 0; b < 32; b += 8)
    if ((low_differs >> b) & 0xff) pass([&](const Item& it) { return (low(it) >> b) & 0xff; });
  for (uint32_t b = 0; b < 64; b += 8)
    if ((high_differs >> b) & 0xff) pass([&](const Item& it) { return uint32_t(high(it) >> b) & 0xff; });
}

}  // namespace

bool SortedKeyRun::SortBytes() {
  // 16 bytes of scratch per key, twice for keys longer than twelve bytes:
  // up to 8 MiB; a larger run (an index built over a large table) is sorted
  // by its keys in place.
  constexpr size_t kMostWordKeys = size_t(1) << 18;
  const size_t n = Size();
  // Entries only ever leave the order they came in (Keep, DropLast), which
  // keeps keys that came in ordered in order.
  if (in_byte_order_ || n < 2) return true;
  if (n > kMostWordKeys) return false;
  SpellOrder();
  struct WordEntry {
    uint64_t word;  // the key's first bytes, most significant first
    uint32_t at;    // position in the order before the sort
  };
  const size_t head = std::min<size_t>(key_length_, 8);
  const size_t rest = key_length_ - head;
  auto word_at = [&](const uint8_t* key, size_t from, size_t count) {
    if (count == 8) {
      uint64_t word;
      std::memcpy(&word, key + from, 8);
      return __builtin_bswap64(word);
    }
    uint64_t word = 0;
    for (size_t b = 0; b < count; ++b) word |= uint64_t(key[from + b]) << (56 - 8 * b);
    return word;
  };
  if (rest <= 4) {
    // Keys of up to twelve bytes are sorted by their bytes, least
    // significant first, one stable pass per byte position at which the
    // keys differ: equal keys keep the order they came in, and a run whose
    // keys share most of their bytes (record IDs, keys of a narrow range)
    // takes a few passes.
    if (rest == 0) {
      struct [[gnu::packed]] Item {
        uint64_t high;
        uint32_t at;
      };
      std::vector<Item> items(n);
      for (size_t i = 0; i < n; ++i) items[i] = {word_at(Entry(order_[i]), 0, head), uint32_t(i)};
      RadixSortItems(
          items, [](const Item& it) { return it.high; }, [](const Item&) { return uint32_t(0); });
      for (Item& it : items) it.at = order_[it.at];
      for (size_t i = 0; i < n; ++i) order_[i] = items[i].at;
      return true;
    }
    struct Item {
      uint64_t high;
      uint32_t low;
      uint32_t at;
    };
    std::vector<Item> items(n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* key = Entry(order_[i]);
      items[i] = {word_at(key, 0, head), uint32_t(word_at(key, head, rest) >> 32), uint32_t(i)};
    }
    RadixSortItems(
        items, [](const Item& it) { return it.high; }, [](const Item& it) { return it.low; });
    for (Item& it : items) it.at = order_[it.at];
    for (size_t i = 0; i < n; ++i) order_[i] = items[i].at;
    return true;
  }
  std::vector<WordEntry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    entries[i] = {word_at(Entry(order_[i]), 0, head), uint32_t(i)};
  }
  const size_t length = key_length_;
  // Equal keys keep their order: the position breaks the tie. `from`: the
  // byte the entries' words start at, every byte before it alike.
  auto less_from = [&](size_t from) {
    return [&, from](const WordEntry& a, const WordEntry& b) {
      if (a.word != b.word) return a.word < b.word;
      const size_t tail = from + 8 < length ? from + 8 : length;
      if (tail < length) {
        const int r = std::memcmp(Entry(order_[a.at]) + tail, Entry(order_[b.at]) + tail, length - tail);
        if (r != 0) return r < 0;
      }
      return a.at < b.at;
    };
  };
  bool ordered = true;
  {
    const auto less = less_from(0);
    for (size_t i = 1; i < n && ordered; ++i) ordered = less(entries[i - 1], entries[i]);
  }
  if (ordered) return true;
  // A group this small is sorted by comparing its keys; a larger one takes
  // a stable pass per byte at which its words differ, and each set of its
  // keys whose words tie is then sorted the same way by its next word. The
  // entries come in by position, so ties stay in the order they came in.
  constexpr size_t kCompareGroup = 48;
  std::vector<WordEntry> scratch(n);
  // One tally for every group: a group is done with it before its own
  // groups are sorted, so that a long key's depth costs no stack.
  uint32_t tally[256];
  auto sort_group = [&](auto& self, WordEntry* group, WordEntry* spare, size_t count, size_t from) -> void {
    if (count < kCompareGroup) {
      std::sort(group, group + count, less_from(from));
      return;
    }
    uint64_t differs = 0;
    for (size_t i = 1; i < count; ++i) differs |= group[i].word ^ group[0].word;
    WordEntry* in = group;
    WordEntry* out = spare;
    for (uint32_t b = 0; b < 64; b += 8) {
      if (((differs >> b) & 0xff) == 0) continue;
      std::fill(std::begin(tally), std::end(tally), 0u);
      for (size_t i = 0; i < count; ++i) ++tally[(in[i].word >> b) & 0xff];
      uint32_t sum = 0;
      for (uint32_t& t : tally) {
        const uint32_t here = t;
        t = sum;
        sum += here;
      }
      for (size_t i = 0; i < count; ++i) out[tally[(in[i].word >> b) & 0xff]++] = in[i];
      std::swap(in, out);
    }
    if (in != group) std::copy(in, in + count, group);
    const size_t next = from + 8;
    if (next >= length) return;
    const size_t width = std::min<size_t>(8, length - next);
    for (size_t first = 0; first < count;) {
      size_t last = first + 1;
      while (last < count && group[last].word == group[first].word) ++last;
      if (last - first > 1) {
        for (size_t i = first; i < last; ++i) group[i].word = word_at(Entry(order_[group[i].at]), next, width);
        self(self, group + first, spare + first, last - first, next);
      }
      first = last;
    }
  };
  sort_group(sort_group, entries.data(), scratch.data(), n, 0);
  for (size_t i = 0; i < n; ++i) scratch[i].at = order_[entries[i].at];
  for (size_t i = 0; i < n; ++i) order_[i] = scratch[i].at;
  return true;
}

void BTreeIndex::SortKeys(SortedKeyRun& run) const {
  const uint16_t length = keys_->KeyLength();
  if (keys_->PlainBytes() && run.KeyLength() == length && run.SortBytes()) return;
  run.Sort([&](const uint8_t* a, const uint8_t* b) { return Compare(a, b, length) < 0; });
}

namespace {

class SortedRunKeys final : public KeyRun {
 public:
  explicit SortedRunKeys(const SortedKeyRun& run) : run_(run) {}
  size_t Size() const override { return run_.Size(); }
  const uint8_t* Key(size_t i) const override { return run_.Key(i); }
  int32_t Number(size_t i) const override { return run_.Number(i); }

 private:
  const SortedKeyRun& run_;
};

// Entries of page `i` of `pages` when `n` entries are spread evenly over the
// fewest pages of at most `max` entries: neighbours differ by one at most,
// so no page of a level ends up nearly empty.
uint32_t EvenShare(size_t n, size_t pages, size_t i) { return uint32_t(n / pages + (i < n % pages ? 1 : 0)); }

// Keys merged into one leaf per descent: bounds the scratch of a run that
// all falls behind the last key of the index.
constexpr size_t kMaxLeafRun = 8192;

// Keys spelled into slot form at a time by a build from sorted keys: a few
// pages' worth, so that the scratch stays small and warm (the pages are cut
// the same whatever the window, the last one carried into the next window).
constexpr size_t kBuildWindow = 1024;

}  // namespace

void BTreeIndex::AddSortedKeys(const SortedKeyRun& run) {
  if (run.Empty()) return;
  InsertKeys(SortedRunKeys(run));
}

void BTreeIndex::InsertKeys(const KeyRun& run, size_t* done) {
  if (done) *done = 0;
  const size_t n = run.Size();
  if (n == 0) return;
  ChangeScope scope(this);
  if (GetRootPage() == 0) {
    BuildFromSorted(run);
    if (done) *done = n;
    return;
  }
  for (size_t i = 0; i < n;) {
    i = InsertLeafRun(run, i);
    if (done) *done = i;
  }
}

size_t BTreeIndex::InsertLeafRun(const KeyRun& run, size_t first) {
  const uint16_t length = keys_->KeyLength();
  const uint8_t* key = run.Key(first);
  // The leaf takes the keys below the separator that follows the entry the
  // descent passes through on the deepest level that has one.
  bool bounded = false;
  PageRef cur = DescendForRun(key, PageSearch::kInsert, bounded);
  const size_t limit = std::min(run.Size(), first + kMaxLeafRun);
  size_t end = first + 1;
  while (end < limit && (!bounded || Compare(run.Key(end), run_bound_.data(), length) < 0)) {
#ifndef NDEBUG
    if (Compare(run.Key(end - 1), run.Key(end), length) > 0) Corrupt();  // not in index order
#endif
    ++end;
  }
  const int32_t added = int32_t(end - first);
  for (uint32_t l = 1; l < level_; ++l) {
    PageRef p = MustLoadPage(path_[l].page);
    const uint32_t through = path_[l].position == 0 ? 1 : path_[l].position;
    p->SetSubtreeCount(through, int32_t(uint32_t(p->GetSubtreeCount(through)) + uint32_t(added)));
  }
  MergeRunIntoLeaf(std::move(cur), run, first, end);
  return end;
}

void BTreeIndex::CutIntoPages(const TPage& format, uint8_t* base, size_t total, bool fill, size_t measured) {
  const uint16_t length = keys_->KeyLength();
  const uint32_t slot = format.SlotSize();
  run_parts_.clear();
  if (keys_->Setup().compression == 0) {
    const size_t max = std::max<uint32_t>(1, format.GetMaxKeys());
    const size_t pages = (total + max - 1) / max;
    for (size_t p = 0, left = total; p < pages; ++p) {
      const size_t share = fill ? std::min(max, left) : EvenShare(total, pages, p);
      run_parts_.push_back(uint32_t(share));
      left -= share;
    }
    return;
  }
  // Encoded sizes: each entry against the one before it; the first entry
  // of a page is measured against none.
  if (!fill) measured = 0;
  run_sizes_.resize(total);
  for (size_t e = std::min(measured, total); e < total; ++e)
    run_sizes_[e] = format.SlotCompression(base + e * slot, e ? base + (e - 1) * slot : nullptr);
  const size_t room = file_->PageSize() - kPageHeaderSize;
  std::vector<uint8_t>& tmp = move_key_;
  tmp.resize(slot);
  auto first_size = [&](size_t e) {
    std::memcpy(tmp.data(), base + e * slot, slot);
    return size_t(format.SlotCompression(tmp.data(), nullptr));
  };
  size_t bytes = 0;
  for (size_t e = 0; e < total; ++e) bytes += run_sizes_[e];
  size_t target = room;
  if (bytes > room && !fill) {
    const size_t pages = (bytes + room - 1) / room;
    target = std::min(room, bytes / pages + (size_t(length) + 6) / 2);
  }
  for (size_t e = 0; e < total;) {
    size_t used = first_size(e), c = 1;
    if (used > room) Corrupt();
    while (e + c < total && used + run_sizes_[e + c] <= target) used += run_sizes_[e + c++];
    run_parts_.push_back(uint32_t(c));
    e += c;
  }
}

void BTreeIndex::MergeRunIntoLeaf(PageRef leaf, const KeyRun& run, size_t first, size_t end) {
  const uint16_t length = keys_->KeyLength();
  const uint32_t slot = leaf->SlotSize();
  const uint32_t m = leaf->GetEntryCount();
  const size_t total = size_t(m) + (end - first);
  const int32_t leaf_number = int32_t(leaf->Number());
  const uint32_t leaf_level = level_;

  // A leaf holds far fewer entries than a page count allows, and a run is
  // cut at kMaxLeafRun keys.
  if (total > 0xFFFF) Corrupt();
  const bool compressed = keys_->Setup().compression != 0;
  // The most entries a page of this index can hold (compressed: the
  // smallest entry takes 5 bytes).
  const size_t fits =
      compressed ? (file_->PageSize() - kPageHeaderSize) / 5 : std::max<uint32_t>(1, leaf->GetMaxKeys());
  // A merge that cannot fit is made in scratch space that is kept from run
  // to run, not in the leaf, which would grow to the whole run first.
  const bool in_place = total <= fits;
  uint8_t* base = nullptr;
  size_t first_new_at = total;
  {
    // Merged from the back, so that only the entries behind the first new
    // key move, once each; a leaf that then overflows is cut from a copy.
    uint8_t* slots;
    const bool measured = leaf->SlotsMeasured();
    if (in_place) {
      leaf->SetEntryCount(uint32_t(total));
      slots = leaf->SlotsForUpdate();
    } else {
      if (run_slots_.size() < total * slot) run_slots_.resize(total * slot);
      slots = run_slots_.data();
      if (m > 0) std::memcpy(slots, leaf->GetEntryKey(1), size_t(m) * slot);
    }
    auto at = [&](size_t n) { return slots + (n - 1) * slot; };
    // A run whose first key sorts behind the leaf's last entry (ascending
    // appends, a batch's keys after the first share) lands behind all of
    // them: no key needs its own comparison.
    const bool behind = m == 0 || Compare(at(m), run.Key(first), length) <= 0;
    size_t oi = m, w = total;
    run_sizes_.clear();  // positions of the new entries
    for (size_t r = end; r-- > first;) {
      const uint8_t* key = run.Key(r);
      if (!behind && oi >= 1 && Compare(at(oi), key, length) > 0) {
        // The entries greater than the key: a galloping search back from oi,
        // then a binary one (equal entries stay before the key).
        size_t hi = oi, low = 1;
        for (size_t step = 1; step < hi; step *= 2) {
          const size_t probe = hi - step;
          if (Compare(at(probe), key, length) <= 0) {
            low = probe + 1;
            break;
          }
          hi = probe;
        }
        while (low < hi) {
          const size_t mid = low + (hi - low) / 2;
          if (Compare(at(mid), key, length) > 0)
            hi = mid;
          else
            low = mid + 1;
        }
        const size_t moving = oi - low + 1;
        std::memmove(at(w - moving + 1), at(low), moving * slot);
        w -= moving;
        oi = low - 1;
      }
      uint8_t* s = at(w);
      std::memcpy(s, key, length);
      PutI32(s + length, run.Number(r));
      std::memset(s + length + 4, 0, 6);
      run_sizes_.push_back(uint32_t(w));
      --w;
    }
    first_new_at = w;  // entries 1 .. w kept their places
    if (in_place) {
      // L and T change for each new entry and for the entry behind it.
      if (compressed) {
        for (const uint32_t p : run_sizes_) {
          leaf->RecomputeCompression(p);
          if (p < total) leaf->RecomputeCompression(p + 1);
        }
        // Only a new entry or the one right behind it has a new predecessor:
        // the rest kept theirs, moved as a block.
        leaf->EndRearrangement(measured);
      }
      leaf->RecalcUsedBytes();
      if (!leaf->IsOverfull()) {
        if (first_new_at == 0 && leaf_level > 1) {
          run_firsts_.assign(leaf->GetEntryKey(1), leaf->GetEntryKey(1) + length);
          path_[leaf_level].position = 1;
          PropagateFirstKey(run_firsts_.data());
        }
        return;
      }
      if (run_slots_.size() < total * slot) run_slots_.resize(total * slot);
      base = run_slots_.data();
      std::memcpy(base, slots, total * slot);
    } else {
      base = slots;
    }
  }

  // Keys that all land behind the leaf's entries (ascending appends) fill
  // whole pages, as a split at the end of a page does; keys among the
  // entries are spread evenly so that every page keeps room.
  const uint8_t old_type = leaf->GetPageType();
  const bool fill = first_new_at >= m && old_type != kPageRootLeaf;
  CutIntoPages(*leaf, base, total, fill);

  // Page 0 is the leaf itself; the others are new pages linked behind it.
  if (run_parts_.size() > 1 && old_type == kPageRootLeaf) leaf->SetPageType(kPageLeaf);
  leaf->SetEntries(base, run_parts_[0]);
  if (leaf->IsOverfull()) Corrupt();
  run_firsts_.assign(leaf->GetEntryKey(1), leaf->GetEntryKey(1) + length);
  if (first_new_at == 0 && leaf_level > 1) {
    path_[leaf_level].position = 1;
    PropagateFirstKey(run_firsts_.data());
  }
  if (run_parts_.size() == 1) return;
  ++stats_.splits;
  if (run_parts_.size() > 2 || fill) ++stats_.edge_splits;

  std::vector<int32_t> numbers;
  numbers.reserve(run_parts_.size());
  numbers.push_back(leaf_number);
  const int32_t old_next = leaf->GetNextPage();
  PageRef prev = std::move(leaf);
  size_t offset = run_parts_[0];
  for (size_t p = 1; p < run_parts_.size(); ++p) {
    PageRef fresh = NewPage();
    fresh->SetPageType(kPageLeaf);
    fresh->SetEntries(base + offset * slot, run_parts_[p]);
    if (fresh->IsOverfull()) Corrupt();
    offset += run_parts_[p];
    fresh->SetPrevPage(int32_t(prev->Number()));
    prev->SetNextPage(int32_t(fresh->Number()));
    numbers.push_back(int32_t(fresh->Number()));
    run_firsts_.insert(run_firsts_.end(), fresh->GetEntryKey(1), fresh->GetEntryKey(1) + length);
    prev = std::move(fresh);
  }
  prev->SetNextPage(old_next);
  if (old_next != 0) {
    PageRef next = MustLoadPage(old_next);
    next->SetPrevPage(numbers.back());
  }
  prev.Release();

  // The leaf's own parent entry keeps only what stayed in it; a root leaf
  // gets a root above it first (the tree grows by one level).
  if (old_type == kPageRootLeaf) {
    ++stats_.root_splits;
    PageRef root = NewPage();
    root->SetPageType(kPageRoot);
    uint32_t at = 0;
    root->InsertEntry(run_firsts_.data(), at);
    root->SetEntryNumber(1, leaf_number);
    root->SetSubtreeCount(1, int32_t(run_parts_[0]));
    SetRootPage(int32_t(root->Number()));
    ++depth_;
  } else {
    PageRef parent = MustLoadPage(path_[leaf_level].parent);
    uint32_t ppos = path_[leaf_level - 1].position;
    if (ppos == 0) ppos = 1;
    if (ppos > parent->GetEntryCount() || parent->GetEntryNumber(ppos) != leaf_number) Corrupt();
    parent->SetSubtreeCount(ppos, int32_t(run_parts_[0]));
    // What left the leaf comes back to the levels above with each new page,
    // so that a parent split on the way counts only what it holds.
    const uint32_t moved = uint32_t(total - run_parts_[0]);
    for (uint32_t l = 1; l + 1 < leaf_level; ++l) {
      PageRef p = MustLoadPage(path_[l].page);
      const uint32_t through = path_[l].position == 0 ? 1 : path_[l].position;
      p->SetSubtreeCount(through, int32_t(uint32_t(p->GetSubtreeCount(through)) - moved));
    }
  }
  // Each new page's separator goes in behind its left neighbour's (a root
  // split on the way moves the leaves one level down).
  for (size_t p = 1; p < run_parts_.size(); ++p) {
    const uint32_t parent_level = depth_ - 1;
    const uint8_t* first_key = run_firsts_.data() + p * length;
    PageRef parent = LocateLevel(first_key, parent_level, int32_t(run_parts_[p]));
    if (parent->GetEntryNumber(path_[parent_level].position) != numbers[p - 1]) Corrupt();
    InsertIntoPage(std::move(parent), first_key, int32_t(run_parts_[p]), numbers[p]);
  }
}

BTreeIndex::PageRef BTreeIndex::LocateLevel(const uint8_t* key, uint32_t target, int32_t add) {
  const uint16_t length = keys_->KeyLength();
  const int32_t root = GetRootPage();
  level_ = 1;
  path_[1] = PathLevel{root, 0, 0};
  PageRef cur = MustLoadPage(root);
  if (!IsRootType(cur->GetPageType())) Corrupt();
  for (;;) {
    if (cur->GetEntryCount() == 0 || cur->IsLeaf()) Corrupt();
    bool found;
    const uint32_t pos = SearchPage(*cur, key, length, PageSearch::kInsert, found);
    path_[level_].position = pos;
    if (level_ >= target) return cur;
    const uint32_t through = pos == 0 ? 1 : pos;
    cur->SetSubtreeCount(through, int32_t(uint32_t(cur->GetSubtreeCount(through)) + uint32_t(add)));
    cur = StepDown(*cur, through);
  }
}

void BTreeIndex::BuildFromSorted(const KeyRun& run) {
  ChangeScope scope(this);
  const uint16_t length = keys_->KeyLength();
  const size_t n = run.Size();
  // The first key, number and entry count of every page of the level, in
  // buffers kept for the next build (a canned result builds at every run).
  std::vector<uint8_t>& firsts = build_firsts_;
  std::vector<int32_t>& pages = build_pages_;
  std::vector<int64_t>& counts = build_counts_;
  firsts.clear();
  pages.clear();
  counts.clear();
  PageRef page;
  auto start_page = [&](uint8_t type) {
    PageRef fresh = NewPage();
    fresh->SetPageType(type);
    if (page) {
      page->SetNextPage(int32_t(fresh->Number()));
      fresh->SetPrevPage(int32_t(page->Number()));
      counts.back() = page->GetTotalCount();
    }
    page = std::move(fresh);
    pages.push_back(int32_t(page->Number()));
    counts.push_back(0);
  };
  // Leaves, each as full as it may be (uncompressed: as even as they may be
  // at that), cut from the run spelled into slot form a window at a time;
  // the last page of a window carries over into the next.
  start_page(kPageLeaf);
  const uint32_t slot = page->SlotSize();
  auto spell = [&](uint8_t* s, size_t i) {
    std::memcpy(s, run.Key(i), length);
    PutI32(s + length, run.Number(i));
    std::memset(s + length + 4, 0, 6);
  };
  bool first_leaf = true;
  auto put_leaf = [&](const uint8_t* slots, uint32_t count) {
    if (!first_leaf) start_page(kPageLeaf);
    first_leaf = false;
    page->SetEntries(slots, count);
    if (page->IsOverfull()) Corrupt();
    firsts.insert(firsts.end(), page->GetEntryKey(1), page->GetEntryKey(1) + length);
  };
  if (keys_->Setup().compression == 0) {
    const size_t max = std::max<uint32_t>(1, page->GetMaxKeys());
    const size_t leaves = (n + max - 1) / max;
    if (run_slots_.size() < max * slot) run_slots_.resize(max * slot);
    for (size_t leaf = 0, next = 0; leaf < leaves; ++leaf) {
      const uint32_t share = EvenShare(n, leaves, leaf);
      for (uint32_t j = 0; j < share; ++j) spell(run_slots_.data() + size_t(j) * slot, next + j);
      put_leaf(run_slots_.data(), share);
      next += share;
    }
  } else {
    size_t carry = 0;
    for (size_t next = 0; next < n;) {
      const size_t take = std::min(n - next, kBuildWindow);
      const size_t total = carry + take;
      if (run_slots_.size() < total * slot) run_slots_.resize(total * slot);
      uint8_t* base = run_slots_.data();
      for (size_t j = 0; j < take; ++j) spell(base + (carry + j) * slot, next + j);
      next += take;
      CutIntoPages(*page, base, total, true, carry);
      // The last page of a window may take more of the next one.
      const size_t keep = next < n ? run_parts_.back() : 0;
      const size_t parts = run_parts_.size() - (keep ? 1 : 0);
      size_t offset = 0;
      for (size_t p = 0; p < parts; ++p) {
        put_leaf(base + offset * slot, run_parts_[p]);
        offset += run_parts_[p];
      }
      std::memmove(base, base + offset * slot, keep * slot);
      // The entries carried over keep their sizes: the next cut measures
      // only the window's new ones.
      std::copy(run_sizes_.begin() + std::ptrdiff_t(offset), run_sizes_.begin() + std::ptrdiff_t(offset + keep),
                run_sizes_.begin());
      carry = keep;
    }
  }
  counts.back() = page->GetTotalCount();
  page.Release();

  uint32_t levels = 1;
  while (pages.size() > 1) {
    if (++levels > kMaxLevels) Corrupt();
    BuildInteriorLevel(firsts, pages, counts);
  }
  PageRef root = MustLoadPage(pages[0]);
  root->SetPageType(root->IsLeaf() ? kPageRootLeaf : kPageRoot);
  root->RecalcUsedBytes();
  SetRootPage(pages[0]);
  depth_ = levels;
}

void BTreeIndex::BuildInteriorLevel(std::vector<uint8_t>& firsts, std::vector<int32_t>& pages,
                                    std::vector<int64_t>& counts) {
  const uint16_t length = keys_->KeyLength();
  const size_t n = pages.size();
  std::vector<uint8_t> up_firsts;
  std::vector<int32_t> up_pages;
  std::vector<int64_t> up_counts;
  PageRef page;
  size_t next = 0;
  size_t parents = 0;
  for (size_t parent = 0; next < n; ++parent) {
    PageRef fresh = NewPage();
    fresh->SetPageType(kPageInterior);
    if (parent == 0) {
      const size_t max = std::max<uint32_t>(2, fresh->GetMaxKeys());
      parents = (n + max - 1) / max;
    }
    if (page) {
      page->SetNextPage(int32_t(fresh->Number()));
      fresh->SetPrevPage(int32_t(page->Number()));
    }
    page = std::move(fresh);
    const uint32_t share = EvenShare(n, parents, parent);
    int64_t total = 0;
    for (uint32_t j = 0; j < share; ++j, ++next) {
      const uint8_t* key = firsts.data() + next * length;
      uint32_t pos = page->GetEntryCount();
      page->InsertEntry(key, pos);
      page->SetEntryNumber(pos, pages[next]);
      // A subtree count past what the page format holds is a table too big
      // for its index.
      if (counts[next] > INT32_MAX) file_->RaiseFileError(KVDB_TABLEFULL);
      page->SetSubtreeCount(pos, int32_t(counts[next]));
      total += counts[next];
    }
    up_firsts.insert(up_firsts.end(), page->GetEntryKey(1), page->GetEntryKey(1) + length);
    up_pages.push_back(int32_t(page->Number()));
    up_counts.push_back(total);
  }
  page.Release();
  firsts.swap(up_firsts);
  pages.swap(up_pages);
  counts.swap(up_counts);
}

}  // namespace kvdb
