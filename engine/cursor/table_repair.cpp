// Repair and verification of a table: TDataCursor::RepairTable and the
// checks it is made of (see table_repair.h for the order of the work).
//
// The run holds the table exclusively, so it works on the pinned buffers of
// the table files directly and leaves them to be written when the table
// closes. A verify-only run never dirties a buffer. Findings go to the log
// with the texts the users of the log (the SQL statements VERIFY and REPAIR,
// the table component, the server) rely on word for word.
#include "engine/cursor/table_repair.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_key.h"
#include "engine/expr/value.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

std::string RepairTimeText() { return TimestampToText(true, GetLocalNow()); }

uint32_t RepairFileServices::GetReadAheadCount(ReadDirection direction) {
  // The record pass reads every slot forward once; anything else one at a time.
  return direction == ReadDirection::kForward ? 64 : 1;
}

void RepairFileServices::LogLine(const std::string& line) { cursor_.DoLog(line); }

namespace {

constexpr size_t kMaxLogLine = 255;

// A pinned buffer of a table file, released on every path.
template <class BufferType>
class Pinned {
 public:
  Pinned(TBufferedFile* file, BufferType* buffer) : file_(file), buffer_(buffer) {}
  ~Pinned() { Release(); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  void Release() {
    if (buffer_) file_->ReleaseBuffer(buffer_);
    buffer_ = nullptr;
  }
  BufferType* operator->() const { return buffer_; }
  BufferType* get() const { return buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }

 private:
  TBufferedFile* file_;
  BufferType* buffer_;
};

TRecord* LoadRecord(TDataFile* file, FileCursorServices* services, uint32_t n) {
  TRecord* r = static_cast<TRecord*>(file->GetBuffer(services, 0, n, ReadDirection::kForward, true));
  // The repair holds the table alone: a refresh in the middle means the file
  // changed under it, which it cannot work on.
  if (!r) file->RaiseCorrupt();
  return r;
}

TBlock* LoadBlock(TBlobFile* file, FileCursorServices* services, int32_t n, bool read_ahead) {
  TBlock* b = file->GetBlock(services, uint32_t(n), read_ahead);
  if (!b) file->RaiseCorrupt();
  return b;
}

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "Unknown error";
  }
}

bool IsAutoIncField(const FieldDescriptor& f) { return f.data_type == dtInteger && f.sub_type == dstAutoInc; }

}  // namespace

// ---------------------------------------------------------------------------
// The run

class TableRepairRun {
 public:
  TableRepairRun(TDataCursor& cursor, bool verify_only, bool owner_stamping, bool rebuild)
      : c_(cursor), verify_(verify_only), stamping_(owner_stamping), rebuild_(rebuild), services_(cursor) {}

  bool Run();

 private:
  void Log(std::string line) {
    if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
    c_.DoLog(line);
  }
  // Stepped progress with the session's progress step; each step ends with 100.

  std::string RecordEnding(int32_t id) const {
    return " (logical record ID of " + std::to_string(id) + (verify_ ? ")" : "), error fixed");
  }
  std::string Fixed() const { return verify_ ? "" : ", error fixed"; }

  void CheckHeaders();
  void CheckTextParams();
  void LoadIndexes();
  void RecordPass();
  void CheckRecord(TRecord* rec, uint32_t n);
  void CheckActiveRecord(TRecord* rec, uint32_t n);
  void CheckRecordBlobs(TRecord* rec, uint32_t n, int32_t id);
  void GiveNewRecordIDs();
  void IndexStructurePass();
  void RebuildIndexes();
  void RebuildRecordKeys(TRecord* rec, uint32_t n);
  void RemoveRefusedRecord(TRecord* rec, uint32_t n);
  void CheckTextIndexKeys();
  void CheckUnreachableBlocks();
  void FixCounters();
  void FreeUnwrittenSlot(TRecord* rec, uint32_t n);

  TDataCursor& c_;
  const bool verify_;
  const bool stamping_;
  const bool rebuild_;
  RepairFileServices services_;
  TDataTable* t_ = nullptr;
  bool result_ = true;
  bool index_valid_ = true;
  int32_t start_last_id_ = 0;
  int32_t highest_id_ = 0;
  int32_t highest_autoinc_ = 0;
  int64_t active_ = 0;
  uint32_t slots_ = 0;
  // Slots whose record ID was 0 or repeated: they get new IDs once the pass
  // has seen every ID, from a counter that stands above all of them.
  std::vector<uint32_t> bad_id_slots_;
  bool id_counter_bad_ = false;
  // The primary and secondary indexes, resolved against the repaired header.
  struct IndexCheck {
    IndexKeys keys;
    std::unique_ptr<BTreeIndex> tree;
  };
  std::vector<IndexCheck> indexes_;
  std::vector<uint8_t> key_;
  TDataCursor::SteppedProgressMeter steps_{c_};
  // The data-loss question's answers, asked once per refused record until
  // the answer says to stop asking.
  bool stop_asking_ = false;
  bool last_answer_ = true;
};

bool TableRepairRun::Run() {
  t_ = c_.GetTable();
  const std::string& name = c_.GetTableName();
  Log((verify_ ? "Verification of table " : "Repair of table ") + name + " " + "started at " + RepairTimeText());
  CheckHeaders();
  CheckTextParams();
  LoadIndexes();
  RecordPass();
  GiveNewRecordIDs();
  IndexStructurePass();
  CheckTextIndexKeys();
  if (rebuild_ || !index_valid_) RebuildIndexes();
  CheckUnreachableBlocks();
  FixCounters();
  Log((verify_ ? "Verification of table " : "Repair of table ") + name + " " + "completed at " + RepairTimeText());
  return result_;
}

void TableRepairRun::CheckHeaders() {
  steps_.Start(verify_ ? "Verifying headers" : "Repairing headers");
  const TDataCursor::HeaderCheck h = c_.RepairHeaders(verify_);
  if (!h.data_ok || !h.blob_ok || !h.index_ok) result_ = false;
  if (!h.index_ok) index_valid_ = false;
  // The header check has derived the record layout and count from what the
  // file holds (a verification only in memory): the cursor's copies follow
  // the table again, and every pass below works on that layout.
  c_.TakeTableLayout();
  // A layout that cannot hold its fields (too many or too large for any
  // record) leaves nothing the records could be read by.
  if (!t_->DataFile()->RecordLayoutUsable()) RaiseError(KVDB_HEADERCORRUPT, c_.NameArgs());
}

void TableRepairRun::CheckTextParams() {
  try {
    c_.LoadTextIndexParams();
  } catch (...) {
    result_ = false;
    Log(verify_ ? "Invalid or corrupt text indexing parameters in index"
                : "Invalid or corrupt text indexing parameters in index, error fixed");
    if (!verify_) {
      TLocaleStringList stop_words(c_.LocaleID());
      stop_words.SetSorted(true);
      stop_words.SetDuplicates(TLocaleStringList::Duplicates::kIgnore);
      CharSet spaces{}, includes{};
      GetEngine()->GetDefaultTextIndexSettings(stop_words, spaces, includes);
      c_.SetTextIndexParams(stop_words, spaces, includes);
      index_valid_ = false;
    }
  }
  steps_.End();
}

void TableRepairRun::LoadIndexes() {
  const uint32_t count = std::min<uint32_t>(t_->GetIndexCount(), kMaxSecondaryIndexes);
  indexes_.resize(size_t(count) + 1);
  uint16_t largest = 0;
  for (uint32_t i = 0; i <= count; ++i) {
    IndexCheck& ic = indexes_[i];
    ic.keys.SetTableLocale(t_->GetLocaleID());
    const IndexDescriptor& d = t_->GetIndexDescriptor(i);
    if (!d.IsDefined() || !ic.keys.LoadIndexSetup(uint8_t(i), d, c_.FieldDescriptors(), c_.GetRecordSize())) {
      // A definition the records cannot be keyed by: the rebuild cannot use
      // it either, but the checks must not call the tree with it.
      index_valid_ = false;
      continue;
    }
    ic.tree = std::make_unique<BTreeIndex>(t_->IndexFile(), &ic.keys, &services_);
    largest = std::max(largest, ic.keys.KeyLength());
  }
  key_.assign(std::max<size_t>(largest, 1), 0);
}

void TableRepairRun::RecordPass() {
  steps_.Start(verify_ ? "Verifying record, index, and BLOB data" : "Repairing record, index, and BLOB data");
  TDataFile* df = t_->DataFile();
  slots_ = t_->GetPhysicalRecordCount();
  start_last_id_ = t_->GetLastRecordID();
  RepairWalkState& walk = c_.RepairWalk();
  walk.record_ids.clear();
  walk.record_ids.reserve(slots_);
  c_.ClearTextKeysChecked();
  if (TBlobFile* bf = t_->BlobFile(); bf && bf->IsOpen()) {
    walk.block_marks.assign(size_t(c_.RepairBlobBlockCount()) + 1, 0);
    walk.chain_mark = 0;
  }
  for (uint32_t n = 1; n <= slots_; ++n) {
    TRecord* raw = nullptr;
    try {
      raw = LoadRecord(df, &services_, n);
    } catch (...) {
      // A slot that cannot even be read is one record's error: the run goes on.
      result_ = false;
      Log("Unexpected error '" + ExceptionText(std::current_exception()) + "'" +
          (verify_ ? " during verification for physical record # " : " during repair for physical record # ") +
          std::to_string(n) + " (logical record ID of 0), " +
          (verify_ ? "continuing with verification" : "continuing with repair"));
      steps_.At(n, slots_);
      continue;
    }
    Pinned<TRecord> rec(df, raw);
    CheckRecord(rec.get(), n);
    steps_.At(n, slots_);
  }
  steps_.End();
}

void TableRepairRun::CheckRecord(TRecord* rec, uint32_t n) {
  uint8_t* r = rec->Data();
  const int32_t id = RecordIdOf(r);
  try {
    if (r[0] != 0) {
      // A deleted slot: its ID is retired, not checked, but no new ID may
      // ever repeat it.
      if (id > highest_id_) highest_id_ = id;
      if (!verify_) t_->DataFile()->FreeRecord(rec);
      for (const FieldDescriptor& f : c_.FieldDescriptors()) {
        if (f.data_type != dtBlob || uint32_t(f.offset) + 9 > c_.GetRecordSize()) continue;
        if (GetI32(r + f.offset + 1) == 0) continue;
        Log("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n) + RecordEnding(id));
        result_ = false;
        if (!verify_) {
          r[f.offset] = 0;
          PutI32(r + f.offset + 1, 0);
          rec->MarkDirty();
        }
      }
      return;
    }
    CheckActiveRecord(rec, n);
  } catch (...) {
    result_ = false;
    Log("Unexpected error '" + ExceptionText(std::current_exception()) + "'" +
        (verify_ ? " during verification for physical record # " : " during repair for physical record # ") +
        std::to_string(n) + " (logical record ID of " + std::to_string(id) + "), " +
        (verify_ ? "continuing with verification" : "continuing with repair"));
  }
}

void TableRepairRun::CheckActiveRecord(TRecord* rec, uint32_t n) {
  uint8_t* r = rec->Data();
  const int32_t id = RecordIdOf(r);
  Digest16 hash{};
  c_.ComputeRecordHash(r, hash);
  const bool hash_ok = std::memcmp(hash.data(), r + 9, hash.size()) == 0;
  // An append whose write was cut short (a power cut while its page was
  // half on the disk) leaves a slot without its ID and with a body its hash
  // does not match: it never held a record a reader saw, so it is given
  // back to the free chain rather than kept as a record of NULL fields.
  if (id == 0 && !hash_ok) {
    FreeUnwrittenSlot(rec, n);
    return;
  }
  size_t at = 0;
  if (id == 0 || c_.FindRecordID(id, at)) {
    Log("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(n) + " is invalid" + Fixed());
    result_ = false;
    bad_id_slots_.push_back(n);
  } else {
    std::vector<int32_t>& ids = c_.RepairWalk().record_ids;
    ids.insert(ids.begin() + ptrdiff_t(at), id);
    if (id > highest_id_) highest_id_ = id;
  }

  if (!hash_ok) {
    Log("Checksum for physical record # " + std::to_string(n) + " (logical record ID of " + std::to_string(id) +
        ") is invalid and " +
        (verify_ ? "the data is most likely corrupted" : "the data is most likely corrupted, error fixed"));
    result_ = false;
    if (!verify_) {
      std::memcpy(r + 9, hash.data(), hash.size());
      rec->MarkDirty();
    }
  }
  ++active_;

  if (!rebuild_ && index_valid_) {
    try {
      for (IndexCheck& ic : indexes_) {
        if (!ic.tree) continue;
        ic.keys.BuildKey(r, key_.data());
        if (!ic.tree->VerifyKeyPath(key_.data(), int32_t(n))) {
          index_valid_ = false;
          break;
        }
      }
    } catch (...) {
      index_valid_ = false;
    }
  }

  if (c_.HasAutoIncField()) {
    for (const FieldDescriptor& f : c_.FieldDescriptors()) {
      if (!IsAutoIncField(f) || uint32_t(f.offset) + 5 > c_.GetRecordSize() || r[f.offset] == 0) continue;
      const int32_t v = GetI32(r + f.offset + 1);
      if (v != 0 && v > highest_autoinc_) highest_autoinc_ = v;
    }
  }

  CheckRecordBlobs(rec, n, id);

  if (!rebuild_ && index_valid_ && c_.HasTextIndex()) {
    try {
      if (!c_.CheckRecordTextWords(int32_t(n), r)) index_valid_ = false;
    } catch (...) {
      index_valid_ = false;
    }
  }
}

void TableRepairRun::FreeUnwrittenSlot(TRecord* rec, uint32_t n) {
  result_ = false;
  Log("Physical record # " + std::to_string(n) + " (logical record ID of 0) was never completely written" +
      (verify_ ? "" : " and is freed"));
  if (verify_) return;
  // Whatever BLOB references the torn bytes seem to hold belong to no record:
  // the unreachable-block pass gives their blocks back.
  uint8_t* r = rec->Data();
  for (const FieldDescriptor& f : c_.FieldDescriptors()) {
    if (f.data_type != dtBlob || uint32_t(f.offset) + 9 > c_.GetRecordSize()) continue;
    r[f.offset] = 0;
    PutI32(r + f.offset + 1, 0);
    PutU32(r + f.offset + 5, 0);
  }
  t_->DataFile()->FreeRecord(rec);
}

void TableRepairRun::CheckRecordBlobs(TRecord* rec, uint32_t n, int32_t id) {
  uint8_t* r = rec->Data();
  TBlobFile* bf = t_->BlobFile();
  const bool have_file = bf && bf->IsOpen();
  for (const FieldDescriptor& f : c_.FieldDescriptors()) {
    if (f.data_type != dtBlob || uint32_t(f.offset) + 9 > c_.GetRecordSize()) continue;
    uint8_t* v = r + f.offset;
    int32_t first = GetI32(v + 1);
    if (first == 0) continue;
    if (v[0] == 0) {
      // A NULL field that still names a chain.
      Log("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n) + RecordEnding(id));
      result_ = false;
      if (!verify_) {
        PutI32(v + 1, 0);
        rec->MarkDirty();
      }
      continue;
    }
    if (!have_file || first < 1 || int64_t(first) > int64_t(c_.RepairBlobBlockCount())) {
      Log("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n) +
          (verify_ ? RecordEnding(id) : "(logical record ID of " + std::to_string(id) + "), error fixed"));
      result_ = false;
      if (!verify_) {
        PutI32(v + 1, 0);
        rec->MarkDirty();
      }
      continue;
    }
    const int32_t before = first;
    if (!c_.VerifyBlobChain(first, {.verify_only = verify_,
                                    .owner_stamping = stamping_,
                                    .record_id = id,
                                    .record_number = int32_t(n),
                                    .serial = GetU32(v + 5)}))
      result_ = false;
    if (!verify_ && first != before) {
      PutI32(v + 1, first);
      rec->MarkDirty();
    }
  }
}

void TableRepairRun::GiveNewRecordIDs() {
  // The counter is corrected before any record is given a new ID, so that no
  // new ID repeats one of a record further on in the file.
  const int32_t stored = t_->GetLastRecordID();
  id_counter_bad_ = stored < highest_id_ || start_last_id_ == kHighestCounterValue;
  if (verify_) return;
  if (id_counter_bad_) t_->SetLastRecordID(highest_id_);
  if (bad_id_slots_.empty()) return;
  TDataFile* df = t_->DataFile();
  for (uint32_t n : bad_id_slots_) {
    Pinned<TRecord> rec(df, LoadRecord(df, &services_, n));
    const int32_t id = t_->NextRecordID();
    rec->SetRecordID(id);
    size_t at = 0;
    if (!c_.FindRecordID(id, at)) {
      std::vector<int32_t>& ids = c_.RepairWalk().record_ids;
      ids.insert(ids.begin() + ptrdiff_t(at), id);
    }
    if (id > highest_id_) highest_id_ = id;
  }
  // The keys of those records carry their old IDs.
  index_valid_ = false;
}

void TableRepairRun::IndexStructurePass() {
  if (!index_valid_) return;
  steps_.Start(verify_ ? "Verifying index data" : "Repairing index data");
  const size_t secondary = indexes_.size() - 1;
  for (size_t i = 0; i < indexes_.size() && index_valid_; ++i) {
    IndexCheck& ic = indexes_[i];
    if (!ic.tree) continue;
    // Also run without active records: keys left over in an empty table are
    // as wrong as missing ones.
    try {
      if (!ic.tree->VerifyIndex(active_, slots_)) index_valid_ = false;
    } catch (...) {
      index_valid_ = false;
    }
    if (secondary > 0) steps_.At(i, secondary);
  }
  steps_.End();
}

void TableRepairRun::RebuildIndexes() {
  result_ = false;
  if (verify_) {
    Log("Indexes do not match record data and are invalid");
    return;
  }
  if (!rebuild_) Log("Indexes do not match record data and are invalid, starting to fix indexes");
  steps_.Start(rebuild_ ? "Rebuilding indexes" : "Repairing indexes");
  c_.MarkTextIndexParamsChanged();
  t_->EmptyIndexFile();
  TDataFile* df = t_->DataFile();
  for (uint32_t n = 1; n <= slots_; ++n) {
    Pinned<TRecord> rec(df, LoadRecord(df, &services_, n));
    if (rec->Data()[0] == 0) RebuildRecordKeys(rec.get(), n);
    steps_.At(n, slots_);
  }
  steps_.End();
  if (!rebuild_) Log("Invalid indexes fixed");
}

void TableRepairRun::RebuildRecordKeys(TRecord* rec, uint32_t n) {
  const uint8_t* r = rec->Data();
  const int32_t id = RecordIdOf(r);
  auto unexpected = [&](const std::exception_ptr& e) {
    result_ = false;
    Log("Unexpected error '" + ExceptionText(e) + "'" + " during rebuild of index keys for physical record # " +
        std::to_string(n) + " (logical record ID of " + std::to_string(id) + "), " + "continuing with repair");
  };
  try {
    for (IndexCheck& ic : indexes_) {
      if (!ic.tree || !ic.keys.Setup().unique) continue;
      ic.keys.BuildKey(r, key_.data());
      if (ic.tree->KeyExists(key_.data()))
        RaiseError(KVDB_KEYVIOL, {.table = c_.GetDisplayTableName(), .index = ic.keys.Setup().name});
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    bool key_violation = false;
    std::string message;
    try {
      std::rethrow_exception(error);
    } catch (const EKVDBEngineError& e) {
      key_violation = e.ErrorCode() == KVDB_KEYVIOL;
      message = e.what();
    } catch (...) {
    }
    if (!key_violation) {
      unexpected(error);
      return;
    }
    // The record cannot stay beside the one that holds its key. Unless the
    // data-loss answer keeps it (then out of every index, and reported as
    // not fixed), it goes.
    bool keep_going = true;
    if (!stop_asking_)
      c_.DoDataLost(dlKeyViolation, message, keep_going, stop_asking_);
    else
      keep_going = last_answer_;
    last_answer_ = keep_going;
    if (!keep_going) {
      unexpected(error);
      return;
    }
    Log("Error rebuilding index keys for physical record # " + std::to_string(n) + " (logical record ID of " +
        std::to_string(id) + "), " + "error fixed but physical record deleted");
    RemoveRefusedRecord(rec, n);
    return;
  }
  try {
    for (IndexCheck& ic : indexes_) {
      if (!ic.tree) continue;
      ic.keys.BuildKey(r, key_.data());
      ic.tree->AddKey(key_.data(), int32_t(n));
    }
    if (c_.HasTextIndex()) c_.RebuildRecordTextWords(int32_t(n), r);
  } catch (...) {
    unexpected(std::current_exception());
  }
}

void TableRepairRun::RemoveRefusedRecord(TRecord* rec, uint32_t n) {
  // Its BLOB chains go back to the free blocks and its slot to the deleted
  // records; none of its keys or words were added yet.
  uint8_t* r = rec->Data();
  TBlobFile* bf = t_->BlobFile();
  for (const FieldDescriptor& f : c_.FieldDescriptors()) {
    if (f.data_type != dtBlob || uint32_t(f.offset) + 9 > c_.GetRecordSize()) continue;
    const int32_t first = GetI32(r + f.offset + 1);
    if (first != 0 && bf && bf->IsOpen()) {
      try {
        bf->FreeChain(&services_, first);
      } catch (...) {
        // A chain the checks left alone but that still cannot be walked stays
        // where it is; only its blocks are lost.
      }
    }
    r[f.offset] = 0;
    PutI32(r + f.offset + 1, 0);
    PutU32(r + f.offset + 5, 0);
  }
  rec->MarkDirty();
  t_->DataFile()->FreeRecord(rec);
  (void)n;
  if (active_ > 0) --active_;
}

void TableRepairRun::CheckTextIndexKeys() {
  // The record pass found every key the records' words need; a key beyond
  // those belongs to a word no record holds any more (or to a record that is
  // gone), and a search for that word would answer with the wrong record.
  if (rebuild_ || !index_valid_ || !c_.HasTextIndex()) return;
  IndexCheck ic;
  ic.keys.SetTableLocale(t_->GetLocaleID());
  if (!ic.keys.LoadIndexSetup(kFullTextIndex, t_->GetIndexDescriptor(kFullTextIndex), c_.FieldDescriptors(),
                              c_.GetRecordSize())) {
    index_valid_ = false;
    return;
  }
  BTreeIndex tree(t_->IndexFile(), &ic.keys, &services_);
  const uint64_t expected = c_.TextKeysChecked();
  uint64_t found = 0;
  try {
    BTreePosition pos;
    // Bounded by what is expected, so a leaf chain that loops ends too.
    for (bool more = tree.First(pos); more && found <= expected; more = tree.Next(pos)) ++found;
  } catch (...) {
    index_valid_ = false;
    return;
  }
  if (found != expected) index_valid_ = false;
}

void TableRepairRun::CheckUnreachableBlocks() {
  // A block that no record's chain reaches and that is not in the free chain
  // is lost to the table for good: nothing would ever reuse it.
  TBlobFile* bf = t_->BlobFile();
  if (!bf || !bf->IsOpen()) return;
  const uint32_t count = c_.RepairBlobBlockCount();
  if (count == 0) return;
  enum : uint8_t { kUnseen = 0, kOwned = 1, kFree = 2 };
  std::vector<uint8_t> seen(size_t(count) + 1, kUnseen);
  TDataFile* df = t_->DataFile();
  try {
    for (uint32_t n = 1; n <= slots_; ++n) {
      Pinned<TRecord> rec(df, LoadRecord(df, &services_, n));
      const uint8_t* r = rec->Data();
      if (r[0] != 0) continue;
      for (const FieldDescriptor& f : c_.FieldDescriptors()) {
        if (f.data_type != dtBlob || uint32_t(f.offset) + 9 > c_.GetRecordSize() || r[f.offset] == 0) continue;
        const uint32_t serial = GetU32(r + f.offset + 5);
        // The chain as the record pass left it: its own blocks, up to the
        // first link that leaves the file, loops or reaches another owner.
        for (int32_t b = GetI32(r + f.offset + 1); b >= 1 && uint32_t(b) <= count && seen[size_t(b)] == kUnseen;) {
          Pinned<TBlock> block(bf, LoadBlock(bf, &services_, b, false));
          if (block->GetOwnerSerial() != serial) break;
          seen[size_t(b)] = kOwned;
          b = block->GetNextBlock();
        }
      }
    }
    // The free chain, up to a link that leaves the file or meets a block
    // already seen: repairing cuts it there, so that no block is handed out
    // twice or while a record still holds it.
    int32_t last = 0;
    for (int32_t b = bf->FreeChainHead(); b != 0;) {
      const bool bad = b < 1 || uint32_t(b) > count || seen[size_t(b)] != kUnseen;
      if (bad) {
        Log("Invalid free BLOB block chain" + Fixed());
        result_ = false;
        if (!verify_) {
          if (last == 0) {
            bf->SetFreeBlock(0);
          } else {
            Pinned<TBlock> prior(bf, LoadBlock(bf, &services_, last, false));
            prior->SetNextBlock(0);
          }
        }
        break;
      }
      seen[size_t(b)] = kFree;
      Pinned<TBlock> block(bf, LoadBlock(bf, &services_, b, false));
      last = b;
      b = block->GetNextBlock();
    }
  } catch (...) {
    // What cannot be read was reported by the record pass; nothing can be
    // told about the blocks nobody reaches.
    return;
  }
  uint32_t lost = 0;
  for (uint32_t b = 1; b <= count; ++b)
    if (seen[b] == kUnseen) ++lost;
  if (lost == 0) return;
  Log("Unused BLOB blocks not in the free BLOB block chain: " + std::to_string(lost) + Fixed());
  result_ = false;
  if (verify_) return;
  for (uint32_t b = count; b >= 1; --b)
    if (seen[b] == kUnseen) bf->FreeBlock(&services_, int32_t(b));
}

void TableRepairRun::FixCounters() {
  if (id_counter_bad_) {
    Log("Invalid next available record ID of " + std::to_string(start_last_id_) + Fixed());
    result_ = false;
  }
  const int32_t autoinc = t_->GetLastAutoInc();
  if (autoinc < highest_autoinc_ || (c_.HasAutoIncField() && autoinc == kHighestCounterValue)) {
    Log("Invalid next available auto-increment value of " + std::to_string(autoinc) + Fixed());
    result_ = false;
    if (!verify_) t_->SetLastAutoInc(highest_autoinc_);
  }
  const int64_t stored_count = int64_t(t_->GetRecordCount());
  if (stored_count != active_) {
    Log("Invalid total record count of " + std::to_string(stored_count) + Fixed());
    result_ = false;
    if (!verify_) t_->SetRecordCount(int32_t(active_));
  }
}

// ---------------------------------------------------------------------------
// Cursor operations

bool TDataCursor::RepairTable(const RepairOptions& options) {
  const bool verify_only = options.verify_only;
  const bool owner_stamping = options.owner_stamping;
  const bool rebuild_indexes = options.rebuild_indexes;
  CommitBeforeMaintenance();
  // A remote cursor's repair is the server's; the log and step wishes travel
  // with the request.
  if (auto* r = Remote())
    return r->RepairTable(*this, verify_only, owner_stamping, rebuild_indexes, options.log_wanted,
                          options.steps_wanted);
  CheckNotOpen();
  CheckExclusive();
  if (!verify_only) CheckWritable();

  // Closing a cursor drops its callbacks; the caller's stay for after the run.
  LogCallback log = log_cb_;
  SteppedProgressCallback steps = stepped_progress_cb_;
  ProgressCallback progress = progress_cb_;
  DataLostCallback data_lost = data_lost_cb_;
  auto restore_callbacks = [&] {
    log_cb_ = log;
    stepped_progress_cb_ = steps;
    progress_cb_ = progress;
    data_lost_cb_ = data_lost;
  };
  const bool was_repair_open = repair_open_;
  repair_open_ = true;
  try {
    OpenCursor();
  } catch (...) {
    repair_open_ = was_repair_open;
    restore_callbacks();
    throw;
  }
  repair_open_ = was_repair_open;

  // A repair changes the table in many places (headers, records, every index
  // page when the indexes are rebuilt): all of it is one journal unit, so a
  // repair that is stopped half way leaves the table as it found it.
  TCommitJournal* journal = verify_only || IsRemote() || !directory_ ? nullptr : directory_->Journal();
  if (journal && journal->InUnit()) journal = nullptr;
  auto give_back = [&] {
    if (!journal) return;
    std::vector<std::string> tables = journal->AbortUnit();
    directory_->AfterJournalRollback(tables);
  };
  if (journal) journal->BeginUnit(true);
  bool result = false;
  try {
    TableRepairRun run(*this, verify_only, owner_stamping, rebuild_indexes);
    RepairFileServices services(*this);
    RepairWalk().services = &services;
    result = run.Run();
    repair_walk_.reset();
  } catch (...) {
    repair_walk_.reset();
    try {
      CloseCursor(true);
    } catch (...) {
    }
    give_back();
    restore_callbacks();
    throw;
  }
  try {
    CloseCursor(false);
    if (journal) journal->FinishUnit();
  } catch (...) {
    give_back();
    restore_callbacks();
    throw;
  }
  restore_callbacks();
  return result;
}

TDataCursor::HeaderCheck TDataCursor::RepairHeaders(bool verify_only) {
  HeaderCheck out;
  if (!table_) return out;
  RepairFileServices services(*this);
  const TDataTable::HeaderRepair r = table_->RepairHeaders(&services, verify_only);
  out.data_ok = r.data_ok;
  out.index_ok = r.index_ok;
  out.blob_ok = table_->HasBlobFields() ? r.blob_ok : true;
  return out;
}

uint32_t TDataCursor::RepairBlobBlockCount() const {
  TBlobFile* bf = table_ ? table_->BlobFile() : nullptr;
  if (!bf || !bf->IsOpen()) return 0;
  // Blocks the header counts but the file does not hold cannot be read, and
  // must not size the walk's marks either.
  const int64_t block = int64_t(bf->GetDiskBufferSize());
  const int64_t on_disk = block > 0 ? std::max<int64_t>(0, bf->GetSize() - kBlobHeaderSize) / block : 0;
  return uint32_t(std::min<int64_t>(int64_t(bf->GetBufferCount()), on_disk));
}

bool TDataCursor::FindRecordID(int32_t record_id, size_t& position) const {
  position = 0;
  if (!repair_walk_) return false;
  const std::vector<int32_t>& ids = repair_walk_->record_ids;
  auto it = std::lower_bound(ids.begin(), ids.end(), record_id);
  position = size_t(it - ids.begin());
  return it != ids.end() && *it == record_id;
}

bool TDataCursor::VerifyBlobChain(int32_t& first_block, const BlobChainCheck& check) {
  const bool verify_only = check.verify_only;
  const bool owner_stamping = check.owner_stamping;
  const int32_t record_id = check.record_id;
  const int32_t record_number = check.record_number;
  const uint32_t serial = check.serial;
  if (first_block == 0) return true;
  if (!table_) return false;
  TBlobFile* bf = table_->BlobFile();
  if (!bf || !bf->IsOpen()) return false;
  RepairFileServices own_services(*this);
  RepairWalkState& walk = RepairWalk();
  FileCursorServices* services = walk.services ? walk.services : &own_services;
  auto* blob_services = dynamic_cast<RepairFileServices*>(services);

  const std::string ending =
      " (logical record ID of " + std::to_string(record_id) + (verify_only ? ")" : "), error fixed");
  const std::string at_record = std::to_string(record_number) + ending;
  auto report = [&](const char* what) {
    std::string line = what + at_record;
    if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
    DoLog(line);
  };

  const uint32_t room = bf->GetBufferSize();
  const int64_t count = int64_t(RepairBlobBlockCount());
  // Marks of this walk: a block already marked with it closes a loop.
  if (walk.block_marks.size() != size_t(count) + 1) {
    walk.block_marks.assign(size_t(count) + 1, 0);
    walk.chain_mark = 0;
  }
  if (++walk.chain_mark == 0) {
    std::fill(walk.block_marks.begin(), walk.block_marks.end(), 0);
    walk.chain_mark = 1;
  }
  const uint32_t mark = walk.chain_mark;

  if (first_block < 1 || first_block > count) {
    report("Invalid BLOB offset into BLOB file for physical record # ");
    if (!verify_only) first_block = 0;
    return false;
  }
  TBlock* head_raw = nullptr;
  try {
    head_raw = LoadBlock(bf, services, first_block, false);
  } catch (...) {
    // A block that cannot even be read cannot start a chain.
    report("Invalid BLOB offset in BLOB file for physical record # ");
    if (!verify_only) first_block = 0;
    return false;
  }
  Pinned<TBlock> head(bf, head_raw);
  walk.block_marks[size_t(first_block)] = mark;
  if (head->GetOwnerSerial() != serial) {
    if (!owner_stamping) {
      report("Invalid BLOB offset in BLOB file for physical record # ");
      if (!verify_only) first_block = 0;
      return false;
    }
    if (!verify_only) head->SetOwnerSerial(serial);
  }
  const int64_t total = int64_t(int32_t(head->GetBlobSize()));
  if (!verify_only) head->SetPrevBlock(0);
  if (total <= 0) {
    report("BLOB size mismatch in BLOB file for physical record # ");
    if (!verify_only) first_block = 0;
    return false;
  }

  bool ok = true;
  int64_t sum = 0;
  // Blocks that are not full although more follows: the bytes may all be
  // there, in blocks of another size (tables upgraded from an older block
  // size). Such a chain is packed again instead of being cut, when its bytes
  // add up to its size and nothing else is wrong with it.
  int32_t first_short_block = 0;
  int64_t sum_before_short = 0;
  bool cut = false;
  int32_t cur_no = first_block;
  std::unique_ptr<Pinned<TBlock>> cur_holder;  // the current block unless it is the head
  TBlock* cur = head.get();
  while (cur->GetNextBlock() != 0) {
    const int64_t due = std::max<int64_t>(0, total - sum);
    const int64_t expected = std::min<int64_t>(room, due);
    const int32_t next_no = cur->GetNextBlock();
    const char* failure = nullptr;
    if (int64_t(cur->GetUsedSize()) != expected) {
      if (first_short_block == 0) {
        report("Invalid block size in BLOB file for physical record # ");
        ok = false;
        first_short_block = cur_no;
        sum_before_short = sum;
      }
    }
    TBlock* next_raw = nullptr;
    if (next_no < 1 || next_no > count) {
      failure = "Invalid intra-block pointer in BLOB file for physical record # ";
    } else if (walk.block_marks[size_t(next_no)] == mark) {
      failure = "Recursive intra-block pointer in BLOB file for physical record # ";
    } else {
      if (blob_services) {
        const int64_t left = std::max<int64_t>(0, total - sum - cur->GetUsedSize());
        blob_services->SetBlobReadAhead(
            uint32_t(std::min<int64_t>(64, (left + room - 1) / std::max<uint32_t>(room, 1))));
      }
      try {
        next_raw = LoadBlock(bf, services, next_no, true);
      } catch (...) {
        next_raw = nullptr;
        failure = "Invalid intra-block pointer in BLOB file for physical record # ";
      }
      if (blob_services) blob_services->SetBlobReadAhead(1);
      if (next_raw && next_raw->GetOwnerSerial() != serial) {
        if (owner_stamping) {
          if (!verify_only) next_raw->SetOwnerSerial(serial);
        } else {
          bf->ReleaseBuffer(next_raw);
          next_raw = nullptr;
          failure = "Invalid intra-block pointer in BLOB file for physical record # ";
        }
      }
    }
    if (failure) {
      report(failure);
      ok = false;
      cut = true;
      if (!verify_only) cur->SetNextBlock(0);
      break;
    }
    sum += cur->GetUsedSize();
    if (!verify_only) next_raw->SetPrevBlock(cur_no);
    walk.block_marks[size_t(next_no)] = mark;
    cur_holder = std::make_unique<Pinned<TBlock>>(bf, next_raw);
    cur = next_raw;
    cur_no = next_no;
  }

  // The block where the walk ended holds the rest, and no more than the rest.
  {
    const int64_t due = std::max<int64_t>(0, total - sum);
    const int64_t expected = std::min<int64_t>(room, due);
    if (!cut && int64_t(cur->GetUsedSize()) != expected && first_short_block == 0) {
      report("Invalid block size in BLOB file for physical record # ");
      ok = false;
      // Bytes past the BLOB's size are not the BLOB's: the size decides.
      if (!verify_only && int64_t(cur->GetUsedSize()) > due) cur->SetUsedSize(uint32_t(due));
    }
    sum += cur->GetUsedSize();
  }
  cur_holder.reset();

  if (first_short_block != 0) {
    if (!cut && sum == total) {
      // Every byte is there: pack the chain again in full blocks.
      if (!verify_only) {
        std::vector<uint8_t> bytes;
        bytes.reserve(size_t(total));
        for (int32_t n = first_block; n != 0 && int64_t(bytes.size()) < total;) {
          Pinned<TBlock> b(bf, n == first_block ? nullptr : LoadBlock(bf, services, n, false));
          TBlock* blk = n == first_block ? head.get() : b.get();
          const size_t old = bytes.size();
          bytes.resize(old + blk->GetUsedSize());
          blk->ReadData(0, blk->GetUsedSize(), bytes.data() + old);
          n = blk->GetNextBlock();
        }
        head.Release();
        first_block = bf->WriteChain(services, first_block, serial, bytes.data(), uint32_t(bytes.size()));
      }
      return false;
    }
    // Otherwise cut after the first block that was not full.
    if (!verify_only) {
      Pinned<TBlock> b(bf,
                       first_short_block == first_block ? nullptr : LoadBlock(bf, services, first_short_block, false));
      TBlock* blk = first_short_block == first_block ? head.get() : b.get();
      const int64_t due = std::max<int64_t>(0, total - sum_before_short);
      if (int64_t(blk->GetUsedSize()) > due) blk->SetUsedSize(uint32_t(due));
      blk->SetNextBlock(0);
      sum = sum_before_short + blk->GetUsedSize();
    }
  }

  if (sum != total) {
    report("BLOB size mismatch in BLOB file for physical record # ");
    ok = false;
    if (!verify_only) {
      if (sum <= 0) {
        head.Release();
        bf->FreeChain(services, first_block);
        first_block = 0;
      } else {
        head->SetBlobSize(uint32_t(sum));
      }
    }
  }
  return ok;
}

void TDataCursor::GetIndexHeader(uint8_t* header) const {
  if (table_) table_->GetIndexHeader(header);
}

void TDataCursor::GetBlobHeader(uint8_t* header) const {
  if (table_ && table_->HasBlobFields()) table_->GetBlobHeader(header);
}

void TDataCursor::SetTableHeaderInfo(const TableDefinition& header_values) {
  if (table_) table_->SetHeaderInfo(header_values);
}

}  // namespace kvdb
