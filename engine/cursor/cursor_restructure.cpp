// ALTER TABLE: giving an existing table a new structure the cheapest way.
//
// When the stored records must change, every record is copied into a new
// table built in the work area and the new files then take the old table's
// place in one swap (the old files become the backup or go); when only
// indexes changed, the changed ones are emptied and rebuilt in place behind a
// copy of the index file; otherwise only the definitions and header values
// are rewritten. Fields of the old and the new structure are matched by
// field number. What cannot be carried over is put to the data-loss question.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/key_encoding.h"
#include "engine/core/locales.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/record_values.h"
#include "engine/cursor/slot_blocks.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/expr/value.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"
#include "engine/storage/fault_injection.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/open_table.h"

namespace kvdb {

// What one ALTER TABLE works with, resolved before anything changes.
struct TDataCursor::AlterPlan {
  TableStructure next;  // validated; defaults of the present table filled in
  bool keep_backup = true;
  TDataDirectory* work = nullptr;  // where the new table or the index copy goes
  TLocaleStringList stop_words;
  CharSet space_chars{};
  CharSet include_chars{};
  bool text_params_differ = false;
  // The answers of the data-loss question, kept for the whole operation.
  bool go_on = true;
  bool stop_asking = false;
};

// A copy of the table's index file made in the work area before the records
// are copied (see CopyIndexFileAhead).
struct TDataCursor::IndexFileCopy {
  std::string stem;  // the name reserved for it in the work area
  std::string path;  // empty: no copy
  int64_t size = 0;
  std::vector<uint8_t> header;  // the file's header as it was copied
};

namespace {

// A run of collected keys up to this size is kept for the next collection.
constexpr size_t kSpareRunBytes = size_t(64) << 10;

// The records a rewrite reads from the old data file and writes into the new
// one at a time: large enough that a block costs one system call, small
// enough that its fresh memory costs few page faults.
constexpr size_t kRecordBlockBytes = size_t(256) << 10;

bool SameText(const std::string& a, const std::string& b) { return SameTextIgnoringCase(a, b); }

const FieldDescriptor* FieldByNumber(const std::vector<FieldDescriptor>& fields, int32_t number) {
  for (const FieldDescriptor& f : fields)
    if (f.number == number) return &f;
  return nullptr;
}

IndexDescriptor EffectivePrimary(const IndexDescriptor& d) { return d.IsDefined() ? d : DefaultPrimaryIndex(); }

// The definition index slot n has now. An empty full-text slot (a table
// written before every table stored the definition) is the definition
// without fields.
IndexDescriptor PresentIndexDefinition(const TDataTable& table, uint32_t n) {
  if (n == kFullTextIndex) return NormalizedFullTextIndex(table.GetIndexDescriptor(n));
  return n == kPrimaryIndex ? EffectivePrimary(table.GetIndexDescriptor(0)) : table.GetIndexDescriptor(n);
}

// The definition the new structure gives index slot n.
IndexDescriptor NewIndexDefinition(const TableStructure& s, uint32_t n) {
  if (n == kPrimaryIndex) return EffectivePrimary(s.primary_index);
  if (n == kFullTextIndex) return s.text_index;
  return s.secondary_indexes[n - 1];
}

bool SameStopWords(const TLocaleStringList& a, const TLocaleStringList& b, uint32_t locale) {
  if (a.Count() != b.Count()) return false;
  for (size_t i = 0; i < a.Count(); ++i)
    if (CompareLocaleText(locale, a[i], b[i], true) != 0) return false;
  return true;
}

// Restores the session's password list however the rewrite ends.
class PasswordLease {
 public:
  PasswordLease(TDataSession* session, const TableStructure& s) {
    if (session && s.encrypted && !session->HasPassword(s.password)) {
      session->AddPassword(s.password);
      session_ = session;
      password_ = s.password;
    }
  }
  ~PasswordLease() {
    if (session_) session_->RemovePassword(password_);
  }
  PasswordLease(const PasswordLease&) = delete;
  PasswordLease& operator=(const PasswordLease&) = delete;

 private:
  TDataSession* session_ = nullptr;
  std::string password_;
};

// Whether the `n` bytes at `p` are all zero, a word at a time.
bool AllZero(const uint8_t* p, size_t n) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    any |= word;
  }
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

// Runs `f` and swallows what it raises: clean-up on a path that is already
// failing must not hide the first error.
template <typename F>
void Quietly(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// An index's field numbers as the renumbering after a rewrite leaves them:
// each the position of its field in `fields` (see RenumberFields).
std::array<int16_t, kMaxIndexFields> FieldsByPosition(const IndexDescriptor& index,
                                                      const std::vector<FieldDescriptor>& fields) {
  std::array<int16_t, kMaxIndexFields> numbers = index.fields;
  if (!index.IsDefined()) return numbers;
  const uint32_t count = std::min<uint32_t>(index.field_count, kMaxIndexFields);
  for (uint32_t i = 0; i < count; ++i) {
    if (numbers[i] <= 0) continue;
    for (size_t p = 0; p < fields.size(); ++p) {
      if (fields[p].number == numbers[i]) {
        numbers[i] = int16_t(p + 1);
        break;
      }
    }
  }
  return numbers;
}

}  // namespace

// ---------------------------------------------------------------------------
// Change tests

bool TDataCursor::FieldDefChanged(const FieldDescriptor& present, const FieldDescriptor& next) {
  return present.number != next.number || present.data_type != next.data_type ||
         (present.data_type == dtInteger && present.sub_type == dstNone && next.sub_type == dstAutoInc) ||
         present.physical_size != next.physical_size || present.physical_decimals != next.physical_decimals ||
         present.required != next.required || present.char_case != next.char_case ||
         present.blob_compression != next.blob_compression || !SameText(present.default_value, next.default_value) ||
         !SameText(present.min_value, next.min_value) || !SameText(present.max_value, next.max_value);
}

bool TDataCursor::IndexDefChanged(const IndexDescriptor& present, const IndexDescriptor& next,
                                  const std::vector<FieldDescriptor>& new_fields) const {
  const uint32_t next_count = std::min<uint32_t>(next.field_count, kMaxIndexFields);
  for (uint32_t i = 0; i < next_count; ++i) {
    const int16_t n = next.fields[i];
    if (n > 0 && FieldByNumber(new_fields, n) == nullptr) {
      ErrorArgs args = NameArgs();
      args.field = std::to_string(n);
      RaiseError(KVDB_OUTOFRANGE, args);
    }
  }
  if (present.key_size != next.key_size || present.field_count != next.field_count ||
      present.case_insensitive != next.case_insensitive || present.unique != next.unique ||
      present.compression != next.compression || present.descending != next.descending)
    return true;
  for (uint32_t i = 0; i < next_count; ++i) {
    if (present.fields[i] != next.fields[i] || present.field_descending[i] != next.field_descending[i]) return true;
    const int16_t n = next.fields[i];
    if (n <= 0) continue;
    const FieldDescriptor* old_field = FieldByNumber(fields_, n);
    const FieldDescriptor* new_field = FieldByNumber(new_fields, n);
    if (old_field == nullptr || new_field == nullptr || FieldDefChanged(*old_field, *new_field)) return true;
  }
  return false;
}

void TDataCursor::MapIndexFieldsToPositions(IndexDescriptor& index) const {
  const uint32_t count = std::min<uint32_t>(index.field_count, kMaxIndexFields);
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t n = index.fields[i];
    if (n <= 0) continue;
    for (size_t p = 0; p < fields_.size(); ++p) {
      if (fields_[p].number == n) {
        index.fields[i] = int16_t(p + 1);
        break;
      }
    }
  }
}

void TDataCursor::RenumberFields() {
  // Index definitions first: they are mapped through the numbers as they
  // stand, which the second step then replaces.
  const uint32_t count = GetSecondaryIndexCount();
  for (uint32_t n = 0; n <= count + 1; ++n) {
    const uint8_t slot = n <= count ? uint8_t(n) : kFullTextIndex;
    IndexDescriptor d = table_->GetIndexDescriptor(slot);
    if (!d.IsDefined()) continue;
    MapIndexFieldsToPositions(d);
    table_->UpdateIndexDescriptor(slot, d);
  }
  for (size_t p = 0; p < fields_.size(); ++p) {
    FieldDescriptor f = fields_[p];
    f.number = int16_t(p + 1);
    table_->UpdateFieldDescriptor(int(p), f);
    fields_[p].number = f.number;
  }
  InvalidateIndexSetups();
}

// ---------------------------------------------------------------------------
// ALTER TABLE

void TDataCursor::AlterTable(const TableStructure& structure, const AlterOptions& options) {
  const bool no_backup = options.no_backup;
  const bool progress_wanted = options.progress_wanted;
  const bool data_loss_wanted = options.data_loss_wanted;
  CommitBeforeMaintenance();
  CheckNotOpen();
  CheckExclusive();
  CheckWritable();
  TableStructure next = structure;
  next.index_page_size = RoundUpToMultiple(next.index_page_size, 8);
  next.blob_block_size = RoundUpToMultiple(next.blob_block_size, 8);
  ValidateTableStructure(next, false);
  if (auto* r = Remote()) return r->AlterTable(*this, next, no_backup, progress_wanted, data_loss_wanted);

  OpenCursor();
  TDataSession* session = GetSession();
  TDataDirectory* private_folder = nullptr;
  try {
    SelectIndex(kPhysicalOrder);
    AlterPlan plan;
    plan.next = std::move(next);
    TableStructure& s = plan.next;
    // A new index naming no field is refused before anything changes.
    for (uint32_t n = 0; n <= s.secondary_indexes.size() + 1; ++n) {
      const uint32_t slot = n <= s.secondary_indexes.size() ? n : kFullTextIndex;
      IndexDefChanged(IndexDescriptor(), NewIndexDefinition(s, slot), s.fields);
    }
    plan.keep_backup = !no_backup && !directory_->IsMemory();

    // Defaults taken from the table as it is.
    if (s.last_autoinc == -1) s.last_autoinc = GetLastAutoIncValue();
    TLocaleStringList present_words(locale_id_);
    CharSet present_space{}, present_include{};
    GetTextIndexParams(present_words, present_space, present_include);
    plan.stop_words.SetLocale(s.locale_id);
    plan.stop_words.SetDuplicates(TLocaleStringList::Duplicates::kIgnore);
    plan.stop_words.SetSorted(true);
    if (s.stop_words) {
      for (const std::string& w : *s.stop_words) plan.stop_words.Add(w);
    } else {
      for (size_t i = 0; i < present_words.Count(); ++i) plan.stop_words.Add(present_words[i]);
    }
    plan.space_chars = s.space_chars.Empty() ? present_space : s.space_chars;
    plan.include_chars = s.include_chars.Empty() ? present_include : s.include_chars;
    plan.text_params_differ = !SameStopWords(plan.stop_words, present_words, s.locale_id) ||
                              !(plan.space_chars == present_space) || !(plan.include_chars == present_include);

    // The cheapest way that gives the new structure.
    bool rewrite = s.encrypted != GetEncrypted() || (s.encrypted && s.password != GetPassword()) ||
                   s.index_page_size != table_->GetIndexPageSize() || s.blob_block_size != table_->GetBlobBlockSize() ||
                   s.locale_id != table_->GetLocaleID() || s.fields.size() != fields_.size();
    for (size_t i = 0; !rewrite && i < fields_.size(); ++i) rewrite = FieldDefChanged(fields_[i], s.fields[i]);
    bool rebuild = false;
    if (!rewrite) {
      const uint32_t present_count = GetSecondaryIndexCount();
      rebuild = s.secondary_indexes.size() != present_count || plan.text_params_differ;
      for (uint32_t n = 0; !rebuild && n <= present_count; ++n)
        rebuild = IndexDefChanged(PresentIndexDefinition(*table_, n), NewIndexDefinition(s, n), s.fields);
      if (!rebuild) rebuild = IndexDefChanged(PresentIndexDefinition(*table_, kFullTextIndex), s.text_index, s.fields);
    }

    if (rewrite || rebuild) {
      // The work area: beside the table when it is in memory or the engine
      // keeps temporary tables in the database, else the private folder.
      if (directory_->IsMemory() || GetEngine()->Settings().CreateTempTablesInDatabase) {
        plan.work = directory_;
      } else {
        private_folder = session->OpenDirectory(std::string_view(), session->GetPrivateDir());
        plan.work = private_folder;
      }
    }
    if (rewrite) {
      AlterRewrite(plan);
    } else if (rebuild) {
      AlterRebuildIndexes(plan);
    } else {
      StoreAlteredDefinitions(plan);
    }
  } catch (...) {
    Quietly([&] { CloseCursor(false); });
    if (private_folder) Quietly([&] { session->CloseDirectory(private_folder); });
    throw;
  }
  CloseCursor(false);
  if (private_folder) session->CloseDirectory(private_folder);
}

// ---------------------------------------------------------------------------
// Rewrite

void TDataCursor::AlterRewrite(AlterPlan& plan) {
  const TableStructure& s = plan.next;
  PasswordLease password(GetSession(), s);

  auto fresh = std::make_unique<TDataCursor>(plan.work);
  TDataCursor& nc = *fresh;
  const std::string temp_name = plan.work->GetUniqueTableName();
  nc.SetTableName(temp_name);
  nc.SetDisplayTableName(GetDisplayTableName());
  nc.SetExclusive(true);
  nc.SetRestructureOpen(true);

  bool created = false;
  IndexFileCopy index_copy;
  auto drop_new_table = [&] {
    Quietly([&] { nc.CloseCursor(true); });
    Quietly([&] { plan.work->DeleteTable(temp_name); });
    DropIndexFileCopy(plan.work, index_copy);
  };
  try {
    TableStructure create = s;
    create.stop_words = std::vector<std::string>();
    for (size_t i = 0; i < plan.stop_words.Count(); ++i) create.stop_words->push_back(plan.stop_words[i]);
    create.space_chars = plan.space_chars;
    create.include_chars = plan.include_chars;
    nc.CreateTable(create, true);
    created = true;
    nc.SetKeepRecordIDs(true);
    nc.SetNoTriggers(true);
    nc.OpenCursor();
    nc.SelectIndex(kPhysicalOrder);
    // Indexes that refuse no record take their keys after the copy, sorted,
    // rather than record by record in an order that scatters them.
    {
      const uint32_t count = std::min<uint32_t>(nc.GetSecondaryIndexCount(), kMaxSecondaryIndexes);
      for (uint32_t n = 1; n <= count; ++n)
        if (nc.table_->GetIndexDescriptor(n).IsDefined() && !nc.IsIndexUnique(uint8_t(n))) nc.deferred_keys_ |= 1u << n;
      if (nc.HasTextIndex()) nc.deferred_keys_ |= 1u << kFullTextIndex;
    }
    // Indexes whose keys come out as they are take the old index's entries
    // after the copy, already in order, instead of keys built from every
    // record and sorted.
    const TargetIndexes made = IndexesOf(nc);
    const uint32_t carried = CarriedIndexes(plan, made);
    nc.deferred_keys_ |= carried;
    // An index file that comes out as the old one but for its definitions
    // is copied first: the disk writes it while the records are converted.
    // (Not before the new table is made: the flushes that make it would
    // wait for the copy's pages.)
    if (KeepsIndexFile(plan, made, carried, nullptr)) CopyIndexFileAhead(plan.work, index_copy);

    // Where each old field goes, by number; null for a dropped field.
    struct FieldMove {
      const FieldDescriptor* from;
      const FieldDescriptor* to;
    };
    std::vector<FieldMove> moves;
    moves.reserve(fields_.size());
    size_t largest = 1024;
    for (const FieldDescriptor& f : fields_) {
      // The new table's own definition at the position the new structure
      // gives the field: creating the table may already have numbered its
      // fields by position.
      const FieldDescriptor* to = nullptr;
      for (size_t p = 0; p < s.fields.size(); ++p)
        if (s.fields[p].number == f.number) to = &nc.GetFieldDescriptorByPosition(uint32_t(p + 1));
      moves.push_back({&f, to});
      largest = std::max<size_t>(largest, f.physical_size);
      if (to) largest = std::max<size_t>(largest, to->physical_size);
    }
    const bool old_blobs = table_->GetBlobFieldCount() > 0;

    std::vector<uint8_t> old_record(std::max<size_t>(record_size_, table_->GetRecordSize()), 0);
    std::vector<uint8_t> value(largest + 8, 0);
    const uint32_t slots = table_->GetPhysicalRecordCount();

    // A NULL that becomes an auto-increment field is numbered during the
    // copy; it must not take a value a later record brings along, so the
    // counter starts above every value carried over.
    auto is_autoinc = [](const FieldDescriptor& f) { return f.data_type == dtInteger && f.sub_type == dstAutoInc; };
    bool scan_autoinc = false;
    for (const FieldMove& m : moves)
      if (m.to && is_autoinc(*m.to) && (!is_autoinc(*m.from) || s.last_autoinc < table_->GetLastAutoInc()))
        scan_autoinc = true;
    if (scan_autoinc) {
      int32_t highest = s.last_autoinc;
      for (uint32_t slot = 1; slot <= slots; ++slot) {
        if (!ReadRecordSlot(slot, old_record.data())) continue;
        for (size_t p = 0; p < moves.size(); ++p) {
          const FieldMove& m = moves[p];
          if (!m.to || !is_autoinc(*m.to) || m.from->data_type == dtBlob) continue;
          bool is_null = false;
          std::fill(value.begin(), value.end(), uint8_t(0));
          GetFieldValue(int32_t(p + 1), old_record.data(), is_null, value.data());
          if (is_null || !ConvertValue(m.from->data_type, m.from->physical_size, m.from->physical_decimals,
                                       value.data(), 0, 4, dtInteger))
            continue;
          highest = std::max(highest, GetI32(value.data()));
        }
      }
      if (nc.table_->GetLastAutoInc() < highest) nc.table_->SetLastAutoInc(highest);
    }

    std::vector<uint8_t> new_record = nc.CreateRecordBuffer();
    std::vector<uint8_t> blob;

    // A value that keeps its type and size is copied as the bytes it is
    // wherever the conversion and the store would leave the same bytes: a
    // number as it stands, a text as its store leaves one (ended and filled
    // with zeros, no trailing space, no case to change). Anything else (a
    // NULL, a text another writer left otherwise) takes the conversion.
    // Fields the new table computes are set through the store, which
    // computes them again.
    enum class Copy : uint8_t { kConvert, kBytes, kText };
    std::vector<Copy> copies(moves.size(), Copy::kConvert);
    const bool computes =
        std::any_of(nc.fields_.begin(), nc.fields_.end(), [](const FieldDescriptor& f) { return f.computed != 0; });
    for (size_t p = 0; p < moves.size() && !computes; ++p) {
      const FieldDescriptor& from = *moves[p].from;
      const FieldDescriptor* to = moves[p].to;
      if (!to || from.number <= 0 || to->number <= 0 || from.data_type != to->data_type ||
          from.sub_type != to->sub_type || from.physical_size != to->physical_size ||
          from.physical_decimals != to->physical_decimals || to->physical_size == 0 ||
          size_t(from.offset) + 1 + from.physical_size > old_record.size() ||
          size_t(to->offset) + 1 + to->physical_size > new_record.size())
        continue;
      if (from.data_type == dtString) {
        if (to->char_case == 0 && to->sub_type != dstWideChar) copies[p] = Copy::kText;
      } else if (from.data_type != dtBlob && from.data_type != dtBoolean) {
        copies[p] = Copy::kBytes;
      }
    }
    // Whether the value of field `p` went across as its bytes.
    auto copied_as_is = [&](size_t p) {
      const FieldDescriptor& from = *moves[p].from;
      const uint8_t* source = old_record.data() + from.offset;
      if (copies[p] == Copy::kConvert || source[0] == 0) return false;
      const size_t size = from.physical_size;
      if (copies[p] == Copy::kText) {
        const uint8_t* text = source + 1;
        // The store keeps the last byte for the terminator.
        const void* zero = std::memchr(text, 0, size - 1);
        const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - text) : size - 1;
        if (length == 0 || (from.sub_type != dstFixedChar && text[length - 1] == ' ')) return false;
        if (!AllZero(text + length, size - length)) return false;
      }
      uint8_t* target = new_record.data() + moves[p].to->offset;
      target[0] = 1;
      std::memcpy(target + 1, source + 1, size);
      return true;
    };
    // For the carried indexes: each old slot's new record number (0: not
    // copied) and record ID (kNoRecord: no record there).
    constexpr int32_t kNoRecord = INT32_MIN;
    std::vector<int32_t> moved, ids;
    if (carried != 0) {
      moved.assign(size_t(slots) + 1, 0);
      ids.assign(size_t(slots) + 1, kNoRecord);
    }
    uint32_t copied = 0;
    const bool someone_asked = bool(data_lost_cb_);
    ProgressMeter meter{this};

    // Without BLOBs to move and with every index taking its keys after the
    // copy, a record needs nothing of the new table but its slot: the
    // records are then written a block at a time straight into the new data
    // file, in slot order, past its cache.
    bool in_blocks = !old_blobs && nc.table_->GetBlobFieldCount() == 0;
    {
      const uint32_t count = std::min<uint32_t>(nc.GetSecondaryIndexCount(), kMaxSecondaryIndexes);
      for (uint32_t n = 0; n <= count && in_blocks; ++n)
        if (n == kPrimaryIndex || nc.table_->GetIndexDescriptor(uint8_t(n)).IsDefined())
          in_blocks = (nc.deferred_keys_ & (1u << n)) != 0;
      if (nc.HasTextIndex() && !(nc.deferred_keys_ & (1u << kFullTextIndex))) in_blocks = false;
    }
    TDataFile* new_data = nc.table_->DataFile();
    const uint32_t new_size = new_data->GetRecordSize();
    const uint32_t per_block =
        in_blocks ? std::max<uint32_t>(1, uint32_t(kRecordBlockBytes / std::max<uint32_t>(1, new_size))) : 0;
    std::vector<uint8_t> block(size_t(per_block) * new_size);
    uint32_t staged = 0;
    const uint32_t first_slot = new_data->GetBufferCount() + 1;
    // The staged records' hashes, many at once: MD5 is serial within a
    // record but not across records.
    const bool hash_masked = nc.live_result_ || nc.table_->GetBlobFieldCount() > 0;
    const bool hash_in_block = !nc.record_hash_unused_ && nc.record_size_ == new_size;
    std::vector<uint8_t> hash_scratch;
    std::vector<Digest16> digests(hash_in_block ? per_block : 0);
    auto write_block = [&] {
      if (staged == 0) return;
      if (hash_in_block) {
        record_values::ComputeRecordHashes(nc.fields_, nc.record_size_, hash_masked, block.data(), new_size, staged,
                                           hash_scratch, digests.data());
        for (uint32_t i = 0; i < staged; ++i) SetRecordHash(block.data() + size_t(i) * new_size, digests[i]);
      }
      const uint32_t expected = first_slot + (copied - staged);
      uint32_t first = new_data->AppendRecordsPastCache(block.data(), staged);
      if (first == 0) {
        // The file cannot take them past its cache: one by one through it.
        for (uint32_t i = 0; i < staged; ++i) {
          TRecord* r = new_data->TakeFreeRecord(&nc, nullptr, block.data() + size_t(i) * new_size);
          const uint32_t number = r->Number();
          new_data->ReleaseBuffer(r);
          if (i == 0) first = number;
          if (number != first + i) new_data->RaiseCorrupt();
        }
      }
      // The slots were handed out as the records were staged.
      if (first != expected) new_data->RaiseCorrupt();
      staged = 0;
      // The new file must be on the disk before it is swapped in: its pages
      // go out while the copy goes on, and that flush waits for less.
      new_data->StartWriteback();
    };
    // The steps of an append that a record staged for a block takes: its
    // counter values, constraints, record ID and hash, then its slot. A
    // table without a counter field has no values to give out; what the
    // session then reads as the last counter value is set once, after the
    // copy.
    const bool counters = std::any_of(nc.fields_.begin(), nc.fields_.end(), is_autoinc);
    auto stage = [&](uint8_t* work) {
      work[0] = kRecordActive;
      SetRecordNumberField(work, 0);
      if (counters) nc.AssignAutoIncValues(work, false);
      if (nc.has_constraints_) nc.CheckConstraints(work);
      nc.AssignRecordID(work, false);
      // The hash is set as the block is written, over the record's bytes
      // in the block (the same bytes: nothing below changes them).
      if (hash_in_block || nc.record_hash_unused_) {
        SetRecordHash(work, Digest16{});
      } else {
        Digest16 digest;
        nc.ComputeRecordHash(work, digest);
        SetRecordHash(work, digest);
      }
      const int32_t slot_no = int32_t(first_slot + copied);
      nc.table_->IncRecordCount();
      if (counters) nc.AssignAutoIncValues(work, true);
      nc.AssignRecordID(work, true);
      std::memcpy(block.data() + size_t(staged) * new_size, work, new_size);
      ++staged;
      return slot_no;
    };

    auto ask = [&](TDataLossCause cause, const std::string& context) {
      if (!plan.stop_asking) DoDataLost(cause, context, plan.go_on, plan.stop_asking);
    };
    // A value the new field cannot hold is lost only when someone said so:
    // without anyone to ask, the alteration fails and the table stays.
    auto lose_value = [&](const FieldDescriptor& from) {
      if (!someone_asked) {
        ErrorArgs args = NameArgs();
        args.field = from.name;
        RaiseError(KVDB_INVALIDFLDTYPE, args);
      }
      ask(dlFieldConversion, from.name);
    };

    // The old records come a block at a time straight from the data file
    // when it holds them as they are; else through the cache, one by one.
    std::unique_ptr<SlotBlocks> old_blocks =
        SlotBlocks::For(*table_->DataFile(), GetEncrypted(), slots, kRecordBlockBytes);
    auto read_old = [&](uint32_t slot) {
      if (!old_blocks) return ReadRecordSlot(slot, old_record.data());
      const bool active = old_blocks->Copy(slot, old_record.data(), record_size_);
      if (active) SetRecordNumberField(old_record.data(), int32_t(slot));
      return active;
    };

    for (uint32_t slot = 1; slot <= slots && plan.go_on; ++slot) {
      if (!read_old(slot)) {
        meter.Step(slot, slots);
        continue;
      }
      if (carried != 0) ids[slot] = GetRecordID(old_record.data());
      nc.InitRecord(new_record.data());
      for (size_t p = 0; p < moves.size() && plan.go_on; ++p) {
        const FieldDescriptor& from = *moves[p].from;
        const FieldDescriptor* to = moves[p].to;
        if (to == nullptr) {
          ask(dlFieldDeletion, from.name);
          continue;
        }
        if (copied_as_is(p)) continue;
        const int32_t old_no = int32_t(p + 1);
        bool is_null = false;
        // Only the bytes the two sizes reach take part in a conversion.
        std::fill_n(value.begin(), std::min(value.size(), size_t(std::max(from.physical_size, to->physical_size)) + 8),
                    uint8_t(0));
        GetFieldValue(old_no, old_record.data(), is_null, value.data());
        if (is_null) {
          nc.SetFieldValue(to->number, new_record.data(), false, false, nullptr);
          continue;
        }
        if (from.data_type == dtBlob) {
          const uint32_t size = OpenBlob(old_no, old_record.data(), {});
          if (to->data_type != dtBlob) {
            lose_value(from);
            continue;
          }
          if (blob.size() < size) blob.resize(size);
          const uint32_t got = size == 0 ? 0 : GetBlob(old_no, old_record.data(), false, size, blob.data(), 0);
          nc.OpenBlob(to->number, new_record.data(), {.temporary = true, .mode = kBlobWrite});
          nc.PutBlob(to->number, new_record.data(), false, got, blob.data(), 0);
          continue;
        }
        if (to->data_type == dtBlob) {
          // A string becomes the text of a memo; no other value has a BLOB form.
          if (from.data_type != dtString) {
            lose_value(from);
            continue;
          }
          const size_t length = strnlen(reinterpret_cast<const char*>(value.data()), from.physical_size);
          nc.OpenBlob(to->number, new_record.data(), {.temporary = true, .mode = kBlobWrite});
          nc.PutBlob(to->number, new_record.data(), false, uint32_t(length), value.data(), 0);
          continue;
        }
        if (!ConvertValue(from.data_type, from.physical_size, from.physical_decimals, value.data(),
                          to->physical_decimals, to->physical_size, to->data_type)) {
          lose_value(from);
          continue;
        }
        if (to->data_type == dtString && to->physical_size > 0) value[to->physical_size - 1] = 0;
        // A converted True is all bits set; stored so, it would be a key of
        // its own beside the True of every other record.
        if (to->data_type == dtBoolean) PutU16(value.data(), NormalizeBoolean(GetU16(value.data())));
        nc.SetFieldValue(to->number, new_record.data(), false, false, value.data());
      }
      if (plan.go_on) {
        SetRecordID(new_record.data(), GetRecordID(old_record.data()));
        try {
          if (in_blocks) {
            const int32_t slot_no = stage(new_record.data());
            ++copied;
            if (carried != 0) moved[slot] = slot_no;
          } else {
            nc.AppendRecord(new_record.data(), {.reposition = false});
            ++copied;
            if (carried != 0) moved[slot] = GetRecordNumberField(new_record.data());
          }
        } catch (const EKVDBEngineError& e) {
          nc.FreeAllBlobs(true);
          // Nobody to ask: a record is never left out unasked, and a failure
          // of the files must not pass for a record that may be left out.
          if (!someone_asked) throw;
          const uint16_t code = e.ErrorCode();
          if (code == KVDB_KEYVIOL) {
            ask(dlKeyViolation, e.EngineMessage());
          } else if (code == KVDB_MINVALERR || code == KVDB_MAXVALERR || code == KVDB_REQDERR) {
            ask(dlValidityCheckFail, e.ErrorFieldName());
          } else {
            ask(dlUnknown, std::string());
          }
        }
      }
      // Every record's buffers go with it, written or not: the copy must not
      // run into the cursor's open-BLOB limit however many BLOBs it moves.
      if (!in_blocks) nc.FreeAllBlobs(true);
      if (old_blobs) FreeAllBlobs(true);
      // Outside the record's own errors: a block that cannot be written
      // fails the alteration, it never passes for records left out.
      if (staged == per_block) write_block();
      meter.Step(slot, slots);
    }
    if (plan.go_on) write_block();
    if (plan.go_on && in_blocks && !counters && copied != 0) nc.AssignAutoIncValues(new_record.data(), true);

    if (!plan.go_on) {
      // Stopped by the answer: the old table stays as it was.
      drop_new_table();
      return;
    }
    // Fields take their numbers in the new table before any key is built: a
    // word key names its field, and must name it as the table will.
    nc.RenumberFields();
    // Every index carried as it stands, each record in the slot it had: the
    // old index file is the new one but for its definitions.
    const bool keep_index_file = KeepsIndexFile(plan, IndexesOf(nc), carried, &copied);
    if (keep_index_file) nc.deferred_keys_ = 0;
    if (!keep_index_file) DropIndexFileCopy(plan.work, index_copy);
    for (uint32_t n = 0; n < kIndexSlotCount && !keep_index_file; ++n) {
      if (!(carried & (1u << n))) continue;
      if (CarryIndexEntries(nc, uint8_t(n), moved, ids, copied)) {
        nc.deferred_keys_ &= ~(1u << n);
      } else if (n != kFullTextIndex && nc.IsIndexUnique(uint8_t(n))) {
        // The records went in unchecked on the strength of this index: one
        // that does not match them cannot vouch that they are unique.
        table_->IndexFile()->RaiseCorrupt();
      }
    }
    nc.BuildDeferredKeys();
    if (nc.table_->GetLastAutoInc() < s.last_autoinc) nc.table_->SetLastAutoInc(s.last_autoinc);
    nc.table_->SetLastRecordID(table_->GetLastRecordID());
    const std::string new_index_file = nc.table_->IndexFile()->FileName();
    nc.CloseCursor(false);
    if (keep_index_file) TakeOverIndexFile(new_index_file, plan.work, index_copy);
    CloseCursor(false);
    // The new files take the table's name in one swap; the old ones become
    // the backup or go.
    directory_->ReplaceTableFiles(plan.work, temp_name, table_name_, plan.keep_backup);
    meter.Finish();
  } catch (...) {
    if (created) {
      drop_new_table();
    } else {
      Quietly([&] { plan.work->DeleteTable(temp_name); });
      DropIndexFileCopy(plan.work, index_copy);
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Index rebuild

void TDataCursor::AlterRebuildIndexes(AlterPlan& plan) {
  const TableStructure& s = plan.next;
  const uint32_t present = GetSecondaryIndexCount();
  const uint32_t wanted = uint32_t(s.secondary_indexes.size());
  std::array<bool, kIndexSlotCount> marked{};

  BackupIndexFile(plan.work);
  auto restore = [&] {
    FinishIndexBackup(plan.work, false, true);
    DiscardBuffers({.reread_headers = true, .reread_index_descriptors = true});
    InvalidateIndexSetups();
    // Parameters set for the rebuild must not be written back over the
    // restored index file.
    text_.ForgetParams();
  };

  std::vector<uint8_t> key(1024, 0);
  std::vector<int32_t> refused;
  try {
    if (wanted < present) {
      for (uint32_t n = present; n > wanted; --n) RemoveIndex(uint8_t(n), false, true);
    } else {
      for (uint32_t n = wanted; n > present; --n) {
        SetIndexDescriptor(uint8_t(n), NewIndexDefinition(s, n));
        marked[n] = true;
      }
    }
    auto empty_and_redefine = [&](uint8_t n, const IndexDescriptor& d) {
      const int32_t root = table_->GetRootPage(n);
      if (root != 0) {
        SelectIndex(n);
        tree_->FreeIndexPages(root);
        table_->SetRootPage(n, 0);
      }
      SelectIndex(kPhysicalOrder);
      SetIndexDescriptor(n, d);
      marked[n] = true;
    };
    const uint32_t kept = std::min(present, wanted);
    for (uint32_t n = 0; n <= kept; ++n) {
      const IndexDescriptor next = NewIndexDefinition(s, n);
      if (IndexDefChanged(PresentIndexDefinition(*table_, n), next, s.fields)) empty_and_redefine(uint8_t(n), next);
    }
    if (plan.text_params_differ ||
        IndexDefChanged(PresentIndexDefinition(*table_, kFullTextIndex), s.text_index, s.fields)) {
      empty_and_redefine(kFullTextIndex, s.text_index);
      SetTextIndexParams(plan.stop_words, plan.space_chars, plan.include_chars);
    }
    SetSecondaryIndexCount(wanted);
    InvalidateIndexSetups();

    const bool words = marked[kFullTextIndex] && HasTextIndexFields(s.text_index);
    bool any = words;
    std::array<bool, kIndexSlotCount> check_unique{};
    for (uint32_t n = 0; n <= wanted; ++n) {
      any = any || marked[n];
      check_unique[n] = marked[n] && (n == kPrimaryIndex || s.secondary_indexes[n - 1].unique);
    }
    if (any) {
      std::vector<uint8_t> record(std::max<size_t>(record_size_, table_->GetRecordSize()), 0);
      ProgressMeter meter{this};
      const uint32_t slots = table_->GetPhysicalRecordCount();
      // Keys of indexes that refuse no record are gathered and built in key
      // order at the end; a unique index takes its keys as they come, since
      // what it holds decides which records are refused.
      std::array<std::unique_ptr<SortedKeyRun>, kIndexSlotCount> runs;
      size_t run_bytes = 0;
      for (uint32_t n = 0; n <= wanted; ++n) {
        if (!marked[n] || check_unique[n]) continue;
        SelectIndex(uint8_t(n));
        runs[n] = std::make_unique<SortedKeyRun>(KeyLength());
      }
      auto add_runs = [&] {
        for (uint32_t n = 0; n <= wanted; ++n) {
          if (!runs[n] || runs[n]->Empty()) continue;
          SelectIndex(uint8_t(n));
          tree_->SortKeys(*runs[n]);
          tree_->AddSortedKeys(*runs[n]);
          runs[n]->Clear();
        }
        run_bytes = 0;
      };
      std::unique_ptr<TTextKeyBatch> word_sink = words ? MakeTextKeyBatch() : nullptr;
      for (uint32_t slot = 1; slot <= slots && plan.go_on; ++slot) {
        if (!ReadRecordSlot(slot, record.data())) {
          meter.Step(slot, slots);
          continue;
        }
        bool refuse = false;
        try {
          // Every unique check first: a refused record is in none of the
          // rebuilt indexes, so it can go later without a trace.
          for (uint32_t n = 0; n <= wanted; ++n) {
            if (!check_unique[n]) continue;
            SelectIndex(uint8_t(n));
            if (key.size() < KeyLength()) key.resize(KeyLength());
            BuildKey(record.data(), key.data());
            if (KeyExists(key.data())) RaiseKeyViolation();
          }
          for (uint32_t n = 0; n <= wanted; ++n) {
            if (!marked[n]) continue;
            SelectIndex(uint8_t(n));
            if (key.size() < KeyLength()) key.resize(KeyLength());
            BuildKey(record.data(), key.data());
            if (runs[n]) {
              runs[n]->Add(key.data(), int32_t(slot));
              run_bytes += KeyLength() + 8;
            } else {
              AddKey(key.data(), int32_t(slot));
            }
          }
          if (word_sink) CollectRecordTextWords(*word_sink, int32_t(slot), record.data());
        } catch (const EKVDBEngineError& e) {
          // Only a refusal before any key went in leaves the indexes whole;
          // anything else ends the rebuild with the old index file back.
          // Without anyone to ask, a refused record fails the rebuild
          // rather than being deleted unasked.
          if (e.ErrorCode() != KVDB_KEYVIOL || !data_lost_cb_) throw;
          if (!plan.stop_asking) DoDataLost(dlKeyViolation, e.EngineMessage(), plan.go_on, plan.stop_asking);
          refuse = true;
        }
        if (refuse && plan.go_on) refused.push_back(int32_t(slot));
        if (run_bytes >= kSortedRunBytes) add_runs();
        meter.Step(slot, slots);
      }
      if (plan.go_on) add_runs();
      if (plan.go_on && word_sink) word_sink->Apply();
      SelectIndex(kPhysicalOrder);
      if (plan.go_on) meter.Finish();
    }
  } catch (...) {
    Quietly(restore);
    throw;
  }

  if (!plan.go_on) {
    // The data file was not touched: the old index file fits it as it is.
    restore();
    return;
  }
  // The refused records go only now, once no answer can bring the old
  // index file back: it still holds their keys.
  std::array<bool, kIndexSlotCount> keyed{};
  for (uint32_t n = 0; n < kIndexSlotCount; ++n) keyed[n] = !marked[n];
  for (int32_t slot : refused) DropRefusedRecord(slot, keyed, key);
  FinishIndexBackup(plan.work, true, !plan.keep_backup);
  StoreAlteredDefinitions(plan);
}

void TDataCursor::BeginCollectingKeys() {
  if (collecting_keys_ || IsRemote() || !open_ || table_ == nullptr) return;
  const uint8_t previous = index_no_;
  const uint32_t count = std::min<uint32_t>(table_->GetIndexCount(), kMaxSecondaryIndexes);
  for (uint32_t n = 0; n <= count; ++n) {
    if (n != kPrimaryIndex && !table_->GetIndexDescriptor(n).IsDefined()) continue;
    SelectIndex(uint8_t(n));
    std::unique_ptr<SortedKeyRun>& spare = spare_keys_[n];
    if (spare && spare->KeyLength() == KeyLength())
      collected_keys_[n] = std::move(spare);
    else
      collected_keys_[n] = std::make_unique<SortedKeyRun>(KeyLength());
    collected_setups_[n] = &Access(uint8_t(n)).keys;
    if (change_keys_.size() < KeyLength()) change_keys_.resize(KeyLength());
    collected_slots_ |= 1u << n;
  }
  SelectIndex(previous == 128 ? kPrimaryIndex : previous);
  collected_words_ = HasTextIndex();
  collecting_keys_ = true;
}

void TDataCursor::ReserveCollectedKeys(size_t rows) {
  if (!collecting_keys_) return;
  for (uint32_t n = 0; n < kIndexSlotCount; ++n)
    if (collected_keys_[n]) collected_keys_[n]->Reserve(rows);
}

void TDataCursor::EndCollectingKeys() {
  if (!collecting_keys_) return;
  collecting_keys_ = false;
  collected_slots_ = 0;
  collected_setups_.fill(nullptr);
  // The write scope the appends held over the run ends last, whatever the
  // build meets.
  struct HeldAppends {
    TDataCursor& c;
    bool held;
    ~HeldAppends() {
      if (!held) return;
      try {
        c.EndWrite();
      } catch (...) {
      }
    }
  } held_appends{*this, collect_write_held_};
  const bool unmarked = collect_rows_unmarked_;
  const bool blobs_unmarked = collect_blobs_unmarked_;
  collect_write_held_ = false;
  collect_rows_unmarked_ = false;
  collect_blobs_unmarked_ = false;
  std::array<std::unique_ptr<SortedKeyRun>, kIndexSlotCount> runs;
  runs.swap(collected_keys_);
  // Runs that stayed small are kept, emptied, for the next collection.
  struct SpareRuns {
    std::array<std::unique_ptr<SortedKeyRun>, kIndexSlotCount>& runs;
    std::array<std::unique_ptr<SortedKeyRun>, kIndexSlotCount>& spares;
    ~SpareRuns() {
      for (uint32_t n = 0; n < kIndexSlotCount; ++n) {
        if (!runs[n] || runs[n]->CapacityBytes() > kSpareRunBytes) continue;
        runs[n]->Clear();
        spares[n] = std::move(runs[n]);
      }
    }
  } spare_runs{runs, spare_keys_};
  // The headers the appends changed are marked now, once for the run.
  if (unmarked && open_ && table_ != nullptr)
    FlushBuffers({.changed = {.data = true, .index = true, .blob = blobs_unmarked}});
  const bool empty = std::all_of(runs.begin(), runs.end(), [](const auto& r) { return !r || r->Empty(); });
  if (empty || !open_ || table_ == nullptr) return;
  const uint8_t previous = index_no_;
  const bool held = !InTransaction();
  if (held) {
    BeginWrite();
  } else {
    CheckTableChanged();
  }
  try {
    for (uint32_t n = 0; n < kIndexSlotCount; ++n) {
      if (!runs[n] || runs[n]->Empty()) continue;
      SelectIndex(uint8_t(n));
      tree_->SortKeys(*runs[n]);
      tree_->AddSortedKeys(*runs[n]);
      if (runs[n]->CapacityBytes() > kSpareRunBytes) runs[n].reset();
    }
    FlushBuffers({.changed = {.index = true}});
  } catch (...) {
    SelectIndex(previous == 128 ? kPrimaryIndex : previous);
    if (held) EndWrite();
    throw;
  }
  SelectIndex(previous == 128 ? kPrimaryIndex : previous);
  if (held) EndWrite();
}

void TDataCursor::BuildDeferredKeys() {
  const uint32_t deferred = deferred_keys_;
  deferred_keys_ = 0;
  if (deferred == 0) return;
  const uint32_t count = std::min<uint32_t>(GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  std::array<std::unique_ptr<SortedKeyRun>, kIndexSlotCount> runs;
  for (uint32_t n = 0; n <= count; ++n) {
    if (!(deferred & (1u << n))) continue;
    if (n != kPrimaryIndex && !table_->GetIndexDescriptor(n).IsDefined()) continue;
    SelectIndex(uint8_t(n));
    runs[n] = std::make_unique<SortedKeyRun>(KeyLength());
  }
  // The words go in as a transaction's do: collected compactly, in key order.
  std::unique_ptr<TTextKeyBatch> words;
  if ((deferred & (1u << kFullTextIndex)) && HasTextIndex()) words = MakeTextKeyBatch();
  auto add_runs = [&] {
    for (uint32_t n = 0; n < kIndexSlotCount; ++n) {
      if (!runs[n] || runs[n]->Empty()) continue;
      SelectIndex(uint8_t(n));
      BTreeIndex* tree = tree_;
      tree->SortKeys(*runs[n]);
      tree->AddSortedKeys(*runs[n]);
      runs[n]->Clear();
    }
  };
  auto run_bytes = [&] {
    size_t bytes = 0;
    for (const auto& run : runs)
      if (run) bytes += run->Bytes();
    return bytes;
  };
  std::vector<uint8_t> record(std::max<size_t>(record_size_, table_->GetRecordSize()), 0);
  std::vector<uint8_t> key(1024, 0);
  const uint32_t slots = table_->GetPhysicalRecordCount();
  try {
    for (uint32_t slot = 1; slot <= slots; ++slot) {
      if (!ReadRecordSlot(slot, record.data())) continue;
      for (uint32_t n = 0; n <= count; ++n) {
        if (!runs[n]) continue;
        SelectIndex(uint8_t(n));
        if (key.size() < KeyLength()) key.resize(KeyLength());
        BuildKey(record.data(), key.data());
        runs[n]->Add(key.data(), int32_t(slot));
      }
      if (words) CollectRecordTextWords(*words, int32_t(slot), record.data());
      if (run_bytes() >= kSortedRunBytes) add_runs();
    }
    add_runs();
    if (words) words->Apply();
  } catch (...) {
    SelectIndex(kPhysicalOrder);
    throw;
  }
  SelectIndex(kPhysicalOrder);
}

namespace {

// An index's entries in key order, read leaf by leaf along the leaves' chain
// straight from the file into a page of the reader's own. The walk takes no
// slot of the table's cache, so it neither evicts nor parks the pages of
// anything else, and leaves that lie one after another in the file (as a
// built index's do) are read several at a time. The file must hold what the
// cache holds (nothing of the index changed and unwritten).
class LeafChain {
 public:
  LeafChain(TIndexFile& file, uint8_t n, int32_t first_leaf)
      : file_(file), page_(file.FormatFor(n)), size_(file.GetDiskBufferSize()), next_(first_leaf) {}

  // The next entry; false past the last. A chain that breaks off, loops or
  // leads to anything but a leaf raises the file's corrupt error.
  bool Next(int32_t& number, const uint8_t*& key) {
    while (entry_ >= count_) {
      if (next_ == 0) return false;
      Load(next_);
    }
    ++entry_;
    number = page_.GetEntryNumber(entry_);
    key = page_.GetEntryKey(entry_);
    return true;
  }

 private:
  static constexpr uint32_t kMaxWindow = 16;

  void Load(int32_t number) {
    if (number <= 0 || !file_.ValidPageNumber(number) || number == current_ ||
        ++hops_ > int64_t(file_.GetBufferCount()))
      file_.RaiseCorrupt();
    const uint8_t* image = Image(uint32_t(number));
    std::memcpy(scratch_.data(), image, size_);
    TableFileOwner* owner = file_.OwnerTable();
    if (owner && owner->IsEncrypted()) owner->DecryptBuffer(scratch_.data(), size_);
    if (!page_.Decode(scratch_.data()) || !page_.IsLeaf() || page_.GetEntryCount() == 0) file_.RaiseCorrupt();
    // The first leaf may be the root; every later one is a plain leaf that
    // links back to the one before it.
    if (current_ != 0 && (page_.GetPageType() != kPageLeaf || page_.GetPrevPage() != current_)) file_.RaiseCorrupt();
    current_ = number;
    next_ = page_.GetNextPage();
    entry_ = 0;
    count_ = page_.GetEntryCount();
  }

  // The page's disk image, read with its successors when the chain has been
  // going forward through the file.
  const uint8_t* Image(uint32_t number) {
    if (number < window_first_ || number >= window_first_ + window_count_) {
      const bool onward = current_ != 0 && number == uint32_t(current_) + 1;
      want_ = onward ? std::min(kMaxWindow, want_ * 2) : 1;
      const uint32_t count = std::min<uint32_t>(want_, file_.GetBufferCount() - number + 1);
      window_.resize(size_t(count) * size_);
      file_.ReadAt(file_.BufferPosition(number), window_.data(), count * size_);
      window_first_ = number;
      window_count_ = count;
      if (scratch_.size() < size_) scratch_.resize(size_);
    }
    return window_.data() + size_t(number - window_first_) * size_;
  }

  TIndexFile& file_;
  TPage page_;
  uint32_t size_;
  std::vector<uint8_t> window_, scratch_;
  uint32_t window_first_ = 0, window_count_ = 0, want_ = 1;
  int32_t current_ = 0, next_;
  uint32_t entry_ = 0, count_ = 0;
  int64_t hops_ = 0;
};

// The entries a rewrite carries from an old index into the new one, read
// along the old index as the build asks for them, one after another.
// `Carry(number, key, out)` answers whether an entry goes (its key then
// spelled into `out`) and its record number in the new table.
template <class Carry>
class CarriedKeys final : public KeyRun {
 public:
  CarriedKeys(TIndexFile& file, uint8_t n, int32_t first_leaf, uint16_t length, size_t count, Carry& carry)
      : chain_(file, n, first_leaf), file_(file), key_(length), count_(count), carry_(carry) {}
  size_t Size() const override { return count_; }
  const uint8_t* Key(size_t i) const override {
    while (at_ != i + 1) {
      const uint8_t* key = nullptr;
      int32_t number = 0;
      if (!chain_.Next(number, key)) file_.RaiseCorrupt();  // fewer entries than counted
      if (carry_(number, key, key_.data(), number_)) ++at_;
    }
    return key_.data();
  }
  int32_t Number(size_t i) const override {
    Key(i);
    return number_;
  }

 private:
  mutable LeafChain chain_;
  const TIndexFile& file_;
  mutable std::vector<uint8_t> key_;
  mutable int32_t number_ = 0;
  mutable size_t at_ = 0;  // entries handed out
  size_t count_;
  Carry& carry_;
};

}  // namespace

TDataCursor::TargetIndexes TDataCursor::IndexesOf(const TDataCursor& target) {
  TargetIndexes t;
  t.secondary_count = target.GetSecondaryIndexCount();
  for (uint32_t n = 0; n < kIndexSlotCount; ++n)
    t.defined[n] = target.table_->GetIndexDescriptor(uint8_t(n)).IsDefined();
  t.text = target.HasTextIndex();
  t.text_fields = FieldsByPosition(target.table_->GetIndexDescriptor(kFullTextIndex), target.fields_);
  t.physical_records = target.table_->GetPhysicalRecordCount();
  return t;
}

uint32_t TDataCursor::CarriedIndexes(const AlterPlan& plan, const TargetIndexes& target) {
  const TableStructure& s = plan.next;
  // Keys compared under another collation would come out in another order.
  if (s.locale_id != table_->GetLocaleID()) return 0;
  auto is_autoinc = [](const FieldDescriptor& f) { return f.data_type == dtInteger && f.sub_type == dstAutoInc; };
  auto carries = [&](uint32_t n) {
    const IndexDescriptor present = PresentIndexDefinition(*table_, n);
    const IndexDescriptor next = NewIndexDefinition(s, n);
    if (!next.IsDefined() || (n != kPrimaryIndex && !target.defined[n])) return false;
    if (IndexDefChanged(present, next, s.fields)) return false;
    const uint32_t count =
        n == kFullTextIndex ? kMaxIndexFields : std::min<uint32_t>(next.field_count, kMaxIndexFields);
    for (uint32_t i = 0; i < count && next.fields[i] != 0; ++i) {
      const int16_t f = next.fields[i];
      // The record hash is computed anew, and a NULL in an auto-increment
      // field gets a value on the way: their keys change.
      if (f == -2) return false;
      const FieldDescriptor* field = FieldByNumber(s.fields, f);
      if (field && is_autoinc(*field)) return false;
    }
    return true;
  };
  uint32_t carried = 0;
  const uint32_t kept = std::min<uint32_t>(GetSecondaryIndexCount(), uint32_t(s.secondary_indexes.size()));
  for (uint32_t n = 0; n <= kept && n <= kMaxSecondaryIndexes; ++n)
    if (carries(n)) carried |= 1u << n;
  // The words are those the same text gives: the same stop words and
  // characters, and no filter that could see the text otherwise.
  const auto hooks = GetEngine()->Hooks();
  if (!plan.text_params_differ && HasTextIndex() && target.text && !hooks->OnTextIndexFilter &&
      !hooks->OnTextIndexTokenFilter && carries(kFullTextIndex))
    carried |= 1u << kFullTextIndex;
  return carried;
}

bool TDataCursor::KeepsIndexFile(const AlterPlan& plan, const TargetIndexes& target, uint32_t carried,
                                 const uint32_t* copied) {
  const TableStructure& s = plan.next;
  // The pages are taken byte for byte: the same page size, no key of the
  // table's to decrypt and encrypt again, and every record in its old slot.
  if (s.index_page_size != table_->GetIndexPageSize() || s.encrypted || GetEncrypted()) return false;
  const uint32_t slots = table_->GetPhysicalRecordCount();
  if (table_->GetRecordCount() != slots) return false;
  if (copied && (*copied != slots || target.physical_records != slots)) return false;
  const uint32_t count = GetSecondaryIndexCount();
  if (count > kMaxSecondaryIndexes || target.secondary_count != count) return false;
  for (uint32_t n = 0; n <= count; ++n) {
    const bool defined = n == kPrimaryIndex || table_->GetIndexDescriptor(uint8_t(n)).IsDefined();
    if (defined != (n == kPrimaryIndex || target.defined[n])) return false;
    if (defined && !(carried & (1u << n))) return false;
  }
  // A word key names its field: the numbers must stay what they were.
  const bool text = HasTextIndex();
  if (text != target.text || plan.text_params_differ) return false;
  if (text) {
    if (!(carried & (1u << kFullTextIndex))) return false;
    if (table_->GetIndexDescriptor(kFullTextIndex).fields != target.text_fields) return false;
  }
  return true;
}

void TDataCursor::CopyIndexFileAhead(TDataDirectory* work, IndexFileCopy& copy) {
  TIndexFile& from = *table_->IndexFile();
  // Only a copy the system makes pays ahead of the records (one a fault
  // plan counts is made through the process, later, as it was).
  if (work == nullptr || work->IsMemory() || from.IsInMemory() || FaultPlanArmed()) return;
  table_->FlushBuffers({});
  const int64_t size = from.GetSize();
  if (size < kIndexDataOffset) return;
  const FolderFileSettings& files = work->FileSettings();
  copy.stem = work->GetUniqueTableName();
  copy.path = work->Path() + TableFileName(copy.stem, files.data_ext, files.index_ext);
  copy.size = size;
  copy.header.resize(kIndexHeaderSize);
  TEngineFile out;
  out.SetFileName(copy.path);
  bool made = false;
  try {
    from.ReadAt(0, copy.header.data(), kIndexHeaderSize);
    out.CreateFile();
    made = from.CopyRangeInSystem(out, 0, 0, size);
    if (made) out.StartWriteback();
    out.Close();
  } catch (...) {
    Quietly([&] { out.Close(); });
    DropIndexFileCopy(work, copy);
    throw;
  }
  if (!made) DropIndexFileCopy(work, copy);
}

void TDataCursor::DropIndexFileCopy(TDataDirectory* work, IndexFileCopy& copy) {
  if (copy.stem.empty()) return;
  if (!copy.path.empty()) Quietly([&] { FileRegistry(false).DeleteFile(copy.path); });
  Quietly([&] { work->ReleaseUniqueTableName(copy.stem); });
  copy = IndexFileCopy();
}

void TDataCursor::TakeOverIndexFile(const std::string& target_name, TDataDirectory* work, IndexFileCopy& ahead) {
  // The definitions the new table wrote (its fields renumbered) stay; the
  // header and the pages come from the old file, which nothing has changed
  // since the table was opened.
  TIndexFile& from = *table_->IndexFile();
  std::vector<uint8_t> definitions(kIndexDescriptorAreaSize);
  TEngineFile target;
  target.SetFileName(target_name);
  target.SetInMemory(from.IsInMemory());
  target.Open();
  try {
    target.ReadAt(kIndexHeaderSize, definitions.data(), kIndexDescriptorAreaSize);
    target.Close();
    table_->FlushBuffers({});
    // Nothing writes the old table while its records are copied; the copy
    // made ahead is taken when the old file still has the size and the
    // header (with its change counter) it had then. It takes the new
    // table's definitions and the new table's place.
    if (!ahead.path.empty()) {
      std::vector<uint8_t> header(kIndexHeaderSize);
      const bool same = from.GetSize() == ahead.size &&
                        from.ReadAt(0, header.data(), kIndexHeaderSize, true) == kIndexHeaderSize &&
                        header == ahead.header;
      if (same) {
        TEngineFile copy;
        copy.SetFileName(ahead.path);
        copy.Open();
        try {
          copy.WriteAt(kIndexHeaderSize, definitions.data(), kIndexDescriptorAreaSize);
          copy.StartWriteback();
        } catch (...) {
          copy.Close();
          throw;
        }
        copy.Close();
        TFileRegistry& registry = FileRegistry(false);
        auto check = [&](int32_t result) {
          if (result < 0) RaiseError(uint16_t(-result), NameArgs());
        };
        check(registry.DeleteFile(target_name));
        check(registry.RenameFile(ahead.path, target_name));
        ahead.path.clear();
        DropIndexFileCopy(work, ahead);
        return;
      }
      DropIndexFileCopy(work, ahead);
    }
    // Copied in large steps, the new definitions put into the first one; the
    // copy is flushed before the swap, so the disk may start on each step
    // while the next is read.
    target.CreateFile();
    const int64_t size = from.GetSize();
    // Inside the system when it can: the pages never pass through this
    // process, and only the definitions are written over them.
    if (size >= kIndexDataOffset && from.CopyRangeInSystem(target, 0, 0, size)) {
      target.WriteAt(kIndexHeaderSize, definitions.data(), kIndexDescriptorAreaSize);
      target.StartWriteback();
      target.Close();
      return;
    }
    constexpr uint32_t kStep = uint32_t(256) << 10;
    constexpr int64_t kWritebackBytes = int64_t(4) << 20;
    std::vector<uint8_t> chunk(size_t(std::min<int64_t>(kStep, std::max<int64_t>(size, 0))));
    int64_t unsent = 0;
    for (int64_t done = 0; done < size;) {
      const uint32_t step = uint32_t(std::min<int64_t>(kStep, size - done));
      from.ReadAt(done, chunk.data(), step);
      const int64_t first = std::max<int64_t>(done, kIndexHeaderSize);
      const int64_t last = std::min<int64_t>(done + step, int64_t(kIndexHeaderSize) + kIndexDescriptorAreaSize);
      if (first < last)
        std::memcpy(chunk.data() + (first - done), definitions.data() + (first - kIndexHeaderSize),
                    size_t(last - first));
      target.WriteAt(done, chunk.data(), step);
      done += step;
      unsent += step;
      if (unsent >= kWritebackBytes || done == size) {
        target.StartWriteback();
        unsent = 0;
      }
    }
    // A file too short to hold them still gets them, as a whole.
    if (size < kIndexDataOffset) target.WriteAt(kIndexHeaderSize, definitions.data(), kIndexDescriptorAreaSize);
  } catch (...) {
    target.Close();
    throw;
  }
  target.Close();
}

bool TDataCursor::CarryIndexEntries(TDataCursor& target, uint8_t n, const std::vector<int32_t>& moved,
                                    const std::vector<int32_t>& ids, uint32_t copied) {
  const bool text = n == kFullTextIndex;
  struct Selections {
    TDataCursor& a;
    TDataCursor& b;
    ~Selections() {
      a.SelectIndex(kPhysicalOrder);
      b.SelectIndex(kPhysicalOrder);
    }
  } selections{*this, target};
  target.SelectIndex(n);
  BTreeIndex& to = *target.tree_;
  const uint16_t length = target.KeyLength();
  SelectIndex(n);
  BTreeIndex& from = *tree_;
  if (KeyLength() != length || (text && length != kFullTextKeySize)) return false;

  // A word key names its field: the field's number in the old table becomes
  // its number in the new one. Numbers that keep their order keep the keys'.
  std::vector<std::pair<uint16_t, uint16_t>> renumbered;
  if (text) {
    const IndexDescriptor& od = table_->GetIndexDescriptor(kFullTextIndex);
    const IndexDescriptor& nd = target.table_->GetIndexDescriptor(kFullTextIndex);
    for (uint32_t i = 0; i < kMaxIndexFields && (od.fields[i] != 0 || nd.fields[i] != 0); ++i) {
      if (od.fields[i] <= 0 || nd.fields[i] <= 0) return false;
      renumbered.push_back({uint16_t(od.fields[i]), uint16_t(nd.fields[i])});
    }
    std::sort(renumbered.begin(), renumbered.end());
    for (size_t i = 1; i < renumbered.size(); ++i)
      if (renumbered[i].first == renumbered[i - 1].first || renumbered[i].second <= renumbered[i - 1].second)
        return false;
  }

  // Each entry must name a record of the old table, a record once (a word
  // key: the record with the ID it carries); a record left out of the copy
  // leaves its entries behind. -1: the index does not match the records.
  std::vector<bool> seen;
  auto check = [&](int32_t number, const uint8_t* key) {
    if (number < 1 || size_t(number) >= moved.size() || ids[size_t(number)] == INT32_MIN) return -1;
    if (text) {
      uint8_t id[4];
      EncodeIntegerKey(ids[size_t(number)], id);
      if (std::memcmp(key + kFullTextRecordOffset, id, sizeof id) != 0) return -1;
      const auto it =
          std::lower_bound(renumbered.begin(), renumbered.end(), std::pair<uint16_t, uint16_t>(GetBE16(key + 1), 0));
      if (it == renumbered.end() || it->first != GetBE16(key + 1)) return -1;
    } else {
      if (seen[size_t(number)]) return -1;
      seen[size_t(number)] = true;
    }
    return moved[size_t(number)] == 0 ? 0 : 1;
  };
  // A first walk checks every entry and counts those that go; the build
  // then reads them along the index a second time.
  size_t count = 0;
  TIndexFile& file = *table_->IndexFile();
  int32_t first_leaf = 0;
  // The leaves are read from the file: what the cache holds goes there
  // first (outside the check below: a failed write is no damaged index).
  table_->FlushBuffers({});
  try {
    if (!text) seen.assign(moved.size(), false);
    BTreePosition pos;
    if (from.First(pos)) {
      first_leaf = pos.page;
      LeafChain chain(file, n, first_leaf);
      int32_t number = 0;
      const uint8_t* key = nullptr;
      while (chain.Next(number, key)) {
        const int verdict = check(number, key);
        if (verdict < 0) return false;
        count += size_t(verdict);
      }
    }
  } catch (const EKVDBEngineError&) {
    // A damaged old index is no source; the keys are built from the records.
    return false;
  }
  seen = std::vector<bool>();
  if (!text && count != copied) return false;
  if (count == 0) return true;
  auto carry = [&](int32_t number, const uint8_t* key, uint8_t* out, int32_t& slot) {
    slot = number >= 1 && size_t(number) < moved.size() ? moved[size_t(number)] : 0;
    if (slot == 0) return false;
    std::memcpy(out, key, length);
    if (text) {
      const auto it =
          std::lower_bound(renumbered.begin(), renumbered.end(), std::pair<uint16_t, uint16_t>(GetBE16(key + 1), 0));
      PutBE16(out + 1, it->second);
    }
    return true;
  };
  to.InsertKeys(CarriedKeys<decltype(carry)>(file, n, first_leaf, length, count, carry));
  return true;
}

bool TDataCursor::ReadRecordSlot(uint32_t slot, uint8_t* record) {
  const bool active = ReadSlotInPass(slot, record);
  if (active) SetRecordNumberField(record, int32_t(slot));
  return active;
}

void TDataCursor::DropRefusedRecord(int32_t slot, const std::array<bool, kIndexSlotCount>& keyed,
                                    std::vector<uint8_t>& key) {
  std::vector<uint8_t> record(std::max<size_t>(record_size_, table_->GetRecordSize()), 0);
  if (!ReadRecordSlot(uint32_t(slot), record.data())) return;
  const uint32_t count = std::min<uint32_t>(GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  for (uint32_t n = 0; n <= count; ++n) {
    if (!keyed[n] || (n != kPrimaryIndex && !table_->GetIndexDescriptor(n).IsDefined())) continue;
    SelectIndex(uint8_t(n));
    if (key.size() < KeyLength()) key.resize(KeyLength());
    BuildKey(record.data(), key.data());
    RemoveKey(key.data());
  }
  SelectIndex(kPhysicalOrder);
  if (keyed[kFullTextIndex]) DeleteRecordTextWords(slot, record.data());
  if (table_->GetBlobFieldCount() > 0) {
    EmptyRecordBlobs(record.data());
    AssignBlobSerials(record.data(), false);
    SaveModifiedBlobs();
    StoreBlobReferences(record.data(), false);
    FreeAllBlobs(false);
  }
  TDataFile* data = table_->DataFile();
  TBuffer* buffer = data->GetBuffer(this, 0, uint32_t(slot));
  if (buffer == nullptr) buffer = data->GetBuffer(this, 0, uint32_t(slot));
  if (buffer == nullptr) data->RaiseCorrupt();
  std::memcpy(buffer->Data(), record.data(), std::min<size_t>(buffer->DataSize(), table_->GetRecordSize()));
  data->FreeRecord(static_cast<TRecord*>(buffer));
  data->ReleaseBuffer(buffer);
  table_->DecRecordCount();
}

// ---------------------------------------------------------------------------
// Definitions and header values

void TDataCursor::StoreAlteredDefinitions(const AlterPlan& plan) {
  const TableStructure& s = plan.next;
  for (size_t p = 0; p < s.fields.size() && p < fields_.size(); ++p) {
    UpdateTableFieldDescriptor(int32_t(p + 1), s.fields[p]);
  }
  const uint32_t count = std::min<uint32_t>(GetSecondaryIndexCount(), uint32_t(s.secondary_indexes.size()));
  for (uint32_t n = 0; n <= count; ++n) UpdateIndexDescriptor(uint8_t(n), NewIndexDefinition(s, n));
  if (table_->GetIndexDescriptor(kFullTextIndex).IsDefined())
    UpdateIndexDescriptor(kFullTextIndex, s.text_index);
  else
    SetIndexDescriptor(kFullTextIndex, s.text_index);  // an empty slot gets the whole definition
  TableDefinition header;
  header.locale_id = int32_t(s.locale_id);
  header.user_major = s.user_major;
  header.user_minor = s.user_minor;
  header.last_autoinc = s.last_autoinc;
  header.blob_block_size = s.blob_block_size;
  header.index_page_size = s.index_page_size;
  header.description = s.description;
  header.encrypted = s.encrypted;
  header.password = s.password;
  SetTableHeaderInfo(header);
}

}  // namespace kvdb
