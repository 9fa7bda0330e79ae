// Table streams through a cursor: saving the cursor's records (or every
// changed slot) into one block, and appending, changing or deleting records
// from such a block (format in table_stream.h).
//
// A stream is untrusted input. Loading reads it twice: the first pass checks
// every definition, prefix, flag, length and conversion against the bytes
// that are there, so that a cut or altered stream is refused before any
// record changes; the second pass applies the records. Values are read by the
// stream's own layout (its field's size), never by the table's, and copied
// into a conversion buffer sized for the larger of the two.
#include "engine/cursor/table_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/core/coding.h"
#include "engine/core/compression.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/md5.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/value.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

constexpr uint32_t kBcdValueSize = 34;
constexpr size_t kPrefixNumberSize = 4 + 4;  // physical number, RecordID
constexpr size_t kHashSize = 16;

class StreamWriter {
 public:
  explicit StreamWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { PutU16(Grow(2), v); }
  void I16(int16_t v) { PutI16(Grow(2), v); }
  void I32(int32_t v) { PutI32(Grow(4), v); }
  void I64(int64_t v) { PutI64(Grow(8), v); }
  void Bytes(const void* p, size_t n) {
    if (n) std::memcpy(Grow(n), p, n);
  }
  uint8_t* Grow(size_t n) {
    const size_t at = out_.size();
    if (out_.capacity() < at + n) out_.reserve(std::max(out_.capacity() * 2, at + n + 65528));
    out_.resize(at + n);
    return out_.data() + at;
  }

 private:
  std::vector<uint8_t>& out_;
};

// One stream field matched to the table's field (position 1..n).
struct LoadField {
  StreamFieldDef def;
  int32_t position = 0;
  const FieldDescriptor* target = nullptr;
};

struct RecordPrefix {
  int32_t number = 0;
  int32_t record_id = 0;
  Digest16 hash{};
  bool has_hash = false;
  uint8_t status = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Save

void TDataCursor::SaveToStream(std::vector<uint8_t>& stream, bool progress_wanted, uint8_t mode) {
  if (auto* r = Remote()) return r->SaveToStream(*this, stream, progress_wanted, mode);
  stream.clear();
  if (!open_) return;
  const bool change_set = mode == uint8_t(StreamMode::kChangeSet);
  const bool prefixed = mode != uint8_t(StreamMode::kAppend);

  // A change set walks every slot in natural order with no range.
  struct OrderGuard {
    TDataCursor* c;
    bool active = false;
    uint8_t index = 0;
    bool range = false;
    ~OrderGuard() {
      if (!active) return;
      c->SelectIndex(index);
      c->range_active_ = range;
      try {
        c->RefreshRangeAndFilters();
      } catch (...) {
      }
    }
  } order{this};
  if (change_set) {
    order.active = true;
    order.index = index_no_;
    order.range = range_active_;
    SelectIndex(kPhysicalOrder);
    range_active_ = false;
  }

  StreamWriter w(stream);
  w.Bytes(GetEngine()->SignatureDigest().data(), 16);
  w.I64(kStreamEngineVersion);
  w.I16(int16_t(fields_.size()));
  for (const FieldDescriptor& f : fields_) {
    w.U8(f.data_type);
    w.U16(f.physical_size);
    w.U8(f.physical_decimals);
    const size_t n = std::min<size_t>(f.name.size(), 255);
    w.U8(uint8_t(n));
    w.Bytes(f.name.data(), n);
  }

  std::vector<uint8_t> record(record_size_, 0);
  auto write_record = [&](uint8_t* rec) {
    if (prefixed) {
      w.Bytes(rec + 1, 4);  // physical number
      w.Bytes(rec + 5, 4);  // RecordID
      // RecordHash: as readers see it (a table that stores none computes it).
      const Digest16 hash = rec[0] == kRecordActive ? RecordHashOf(rec) : GetRecordHash(rec);
      w.Bytes(hash.data(), kHashSize);
      w.U8(rec[0]);
    }
    const bool deleted = rec[0] != 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const FieldDescriptor& f = fields_[i];
      const size_t start = size_t(f.offset) + 1;
      const bool in_record = f.offset >= 25 && start + f.physical_size <= record_size_;
      const bool present = in_record && rec[f.offset] != 0;
      if (f.data_type == dtBlob) {
        // A deleted slot's BLOB chain was given back: its contents are gone.
        if (!present || deleted) {
          w.U8(0);
          continue;
        }
        const int32_t field_no = int32_t(i) + 1;
        OpenBlob(field_no, rec, {});
        try {
          const uint32_t size = GetBlobSize(field_no, rec, false);
          w.U8(1);
          w.I32(int32_t(size));
          uint8_t* target = w.Grow(size);
          const uint32_t got = size ? GetBlob(field_no, rec, false, size, target, 0) : 0;
          if (got < size) std::memset(target + got, 0, size - got);
        } catch (...) {
          FreeBlob(field_no, rec, false, false);
          throw;
        }
        FreeBlob(field_no, rec, false, false);
        continue;
      }
      if (!present) {
        w.U8(0);
        continue;
      }
      w.U8(1);
      w.Bytes(rec + start, f.physical_size);
    }
  };

  ProgressMeter meter{this};
  if (!change_set) {
    const uint64_t total = uint64_t(std::max<int32_t>(0, GetRecordCount()));
    uint64_t seen = 0;
    SetToBegin();
    while (GetNextRecord(record.data()) == kStatusOk) {
      write_record(record.data());
      meter.Step(++seen, total);
    }
  } else {
    const uint32_t total = GetPhysicalRecordCount();
    for (uint32_t n = 1; n <= total; ++n) {
      LoadPhysicalRecord(int32_t(n));
      if (current_.size() == record_size_ && current_[0] != 0) {
        std::memcpy(record.data(), current_.data(), record_size_);
        PutI32(record.data() + 1, int32_t(n));
        write_record(record.data());
      }
      meter.Step(n, total);
    }
  }
  meter.Finish();
}

// ---------------------------------------------------------------------------
// Load

const char* TableStreamHeader::DecodeFrom(ByteReader& in, bool (*accepts_signature)(const uint8_t* digest)) {
  if (!in.Has(signature.size())) return "Invalid signature in stream data";
  in.Bytes(signature.data(), signature.size());
  if (!accepts_signature(signature.data())) return "Invalid signature in stream data";
  if (!in.Has(8)) return "Invalid engine version number in stream data";
  version = in.I64();
  if (!in.Has(2)) return "Invalid field count in stream data";
  field_count = in.I16();
  if (field_count < 0 || field_count > kStreamMaxFields) return "Invalid field count in stream data";
  return nullptr;
}

bool StreamFieldDef::DecodeFrom(ByteReader& in, const TableStreamHeader& header) {
  const size_t fixed = 1 + (header.WideSizes() ? 2 : 1) + 1 + 1;
  if (!in.Has(fixed)) return false;
  data_type = in.U8();
  size = header.WideSizes() ? in.U16() : in.U8();
  scale = in.U8();
  const uint8_t name_length = in.U8();
  if (!in.Has(name_length)) return false;
  name.assign(in.Text(name_length));
  return true;
}

namespace {

bool AcceptsStreamSignature(const uint8_t* digest) { return GetEngine()->AcceptsSignature(digest); }

// Reads the records of a stream through the cursor's fields: the check pass
// only reads and converts, the apply pass also builds the record.
class StreamRecordReader {
 public:
  using Fail = std::function<void(const char* message, std::string_view field)>;

  StreamRecordReader(TDataCursor& cursor, const std::vector<LoadField>& defs, const TableStreamHeader& header,
                     StreamMode mode, size_t conversion_size, Fail fail)
      : cursor_(cursor),
        defs_(defs),
        has_hash_(header.HasHash()),
        prefixed_(mode != StreamMode::kAppend),
        change_set_(mode == StreamMode::kChangeSet),
        // Room for either layout of a value, plus zeros so that a text
        // without its terminator still ends inside the buffer.
        conversion_(conversion_size + 8, 0),
        fail_(std::move(fail)) {}

  // Reads one record; with `record` the values go into it, otherwise only
  // their shape and conversions are checked.
  void Read(ByteReader& in, uint8_t* record, RecordPrefix& prefix) {
    const size_t record_start = in.position();
    prefix = RecordPrefix();
    if (prefixed_) ReadPrefix(in, prefix);
    const bool skip_values = change_set_ && prefix.status == 1;
    if (record) cursor_.InitRecord(record);
    for (const LoadField& d : defs_) ReadValue(in, d, skip_values, record);
    // Each record uses up bytes, so that both passes come to the end.
    if (in.position() == record_start) fail_("Invalid data value in stream data", {});
  }

 private:
  void ReadPrefix(ByteReader& in, RecordPrefix& prefix) {
    const size_t need = kPrefixNumberSize + (has_hash_ ? kHashSize : 0) + 1;
    if (!in.Has(need)) fail_("Invalid data value in stream data", {});
    prefix.number = in.I32();
    prefix.record_id = in.I32();
    if (has_hash_) {
      in.Bytes(prefix.hash.data(), kHashSize);
      prefix.has_hash = true;
    }
    prefix.status = in.U8();
  }

  void ReadValue(ByteReader& in, const LoadField& d, bool skip_values, uint8_t* record) {
    if (!in.Has(1)) fail_("Invalid NULL byte in stream data", {});
    const bool has_value = in.U8() != 0;
    const FieldDescriptor& f = *d.target;
    if (!has_value) {
      if (record && !skip_values) cursor_.SetFieldValue(d.position, record, false, true, nullptr);
      return;
    }
    if (d.def.data_type == dtBlob) {
      if (!in.Has(4)) fail_("Invalid BLOB field size in stream data", f.name);
      const uint32_t length = in.U32();
      if (!in.Has(length)) fail_("Invalid BLOB data value in stream data", f.name);
      const uint8_t* bytes = in.Take(length);
      if (skip_values) return;
      if (f.data_type != dtBlob) fail_("Invalid data value in stream data", f.name);
      if (record) {
        // Temporary buffers: the post writes and frees them.
        cursor_.OpenBlob(d.position, record, {.temporary = true, .mode = TDataCursor::kBlobWrite});
        if (length) cursor_.PutBlob(d.position, record, false, length, bytes, 0);
      }
      return;
    }
    if (!in.Has(d.def.size)) fail_("Invalid data value in stream data", f.name);
    const uint8_t* bytes = in.Take(d.def.size);
    if (skip_values) return;
    if (f.data_type == dtBlob) fail_("Invalid data value in stream data", f.name);
    std::fill(conversion_.begin(), conversion_.end(), 0);
    if (d.def.size) std::memcpy(conversion_.data(), bytes, d.def.size);
    if (d.def.data_type != f.data_type || d.def.size != f.physical_size ||
        (f.data_type == dtBcd && d.def.scale != f.physical_decimals)) {
      if (!ConvertValue(d.def.data_type, d.def.size, d.def.scale, conversion_.data(), f.physical_decimals,
                        f.physical_size, f.data_type))
        fail_("Invalid data value in stream data", f.name);
    }
    if (record) cursor_.SetFieldValue(d.position, record, false, true, conversion_.data());
  }

  TDataCursor& cursor_;
  const std::vector<LoadField>& defs_;
  const bool has_hash_;
  const bool prefixed_;
  const bool change_set_;
  std::vector<uint8_t> conversion_;
  Fail fail_;
};

}  // namespace

namespace {

// The field map: each stream field matched by name to the table's field.
// Names are matched once the definitions are known to be whole, so that a
// damaged block reads as damage rather than as an unknown field; an unknown
// name goes to `unknown`, which raises. `conversion_size` comes back as the
// room a value needs in either layout.
template <typename Unknown>
std::vector<LoadField> MapStreamFields(const TDataCursor& cursor, std::vector<StreamFieldDef> defs,
                                       size_t& conversion_size, Unknown unknown) {
  const std::vector<FieldDescriptor>& fields = cursor.FieldDescriptors();
  std::vector<LoadField> mapped(defs.size());
  conversion_size = kBcdValueSize;
  for (size_t n = 0; n < defs.size(); ++n) {
    LoadField& d = mapped[n];
    d.def = std::move(defs[n]);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (SameName(fields[i].name, d.def.name)) {
        d.position = int32_t(i) + 1;
        d.target = &fields[i];
        break;
      }
    }
    if (!d.target) unknown(d.def.name);
    conversion_size = std::max<size_t>({conversion_size, d.def.size, d.target->physical_size});
  }
  return mapped;
}

}  // namespace

void TDataCursor::LoadFromStream(const uint8_t* stream, size_t size, bool load_error_handler_set, bool progress_wanted,
                                 uint8_t mode) {
  if (auto* r = Remote()) return r->LoadFromStream(*this, stream, size, load_error_handler_set, progress_wanted, mode);
  ProgressMeter meter{this};
  if (!open_) return;
  if (size == 0 || stream == nullptr) {
    meter.Finish();
    return;
  }
  auto fail = [this](const char* message, std::string_view field) {
    ErrorArgs args = NameArgs();
    args.field = std::string(field);
    args.message = message;
    RaiseError(KVDB_LOADSTREAMERROR, args);
  };
  // Every length is checked before its read with the text for what it is;
  // the reader's own check stands behind them.
  auto short_read = [&fail] { fail("Invalid data value in stream data", {}); };

  // Header, then the definitions, then the records to the end.
  RaisingReader r(stream, size, short_read);
  TableStreamHeader header;
  if (const char* why = header.DecodeFrom(r, &AcceptsStreamSignature)) fail(why, {});
  std::vector<StreamFieldDef> read_defs(static_cast<size_t>(header.field_count));
  for (StreamFieldDef& d : read_defs) {
    if (!d.DecodeFrom(r, header)) fail("Invalid field definitions in stream data", {});
    meter.Step(r.position(), size);
  }
  size_t conversion_size = 0;
  const std::vector<LoadField> defs =
      MapStreamFields(*this, std::move(read_defs), conversion_size, [this](const std::string& name) {
        FindFieldDescriptor(name);  // raises 9985
        ErrorArgs args = NameArgs();
        args.field = name;
        RaiseError(KVDB_OUTOFRANGE, args);
      });
  const size_t records_start = r.position();
  // Every table has a field, so every record of a stream carries at least a
  // NULL flag: records without fields are not a stream this engine writes
  // (and would never be used up).
  if (header.field_count == 0 && r.remaining() > 0) fail("Invalid field count in stream data", {});
  const bool change_set = mode == uint8_t(StreamMode::kChangeSet);
  StreamRecordReader records(*this, defs, header, StreamMode(mode), conversion_size, fail);
  std::vector<uint8_t> record(record_size_, 0);

  // First pass: the whole stream must read before anything is changed.
  {
    RaisingReader check(stream, size, short_read);
    check.Skip(records_start);
    RecordPrefix prefix;
    while (check.remaining() > 0) records.Read(check, nullptr, prefix);
  }

  // Second pass.
  struct LoadGuard {
    TDataCursor* c;
    bool keep_ids;
    bool order = false;
    uint8_t index = 0;
    bool range = false;
    ~LoadGuard() {
      c->keep_record_ids_ = keep_ids;
      if (!order) return;
      c->SelectIndex(index);
      c->range_active_ = range;
    }
  } guard{this, keep_record_ids_};
  if (change_set) {
    guard.order = true;
    guard.index = index_no_;
    guard.range = range_active_;
    SelectIndex(kPhysicalOrder);
    range_active_ = false;
  }
  if (mode == uint8_t(StreamMode::kKeepIdentity)) keep_record_ids_ = true;

  std::vector<uint8_t> work(record_size_, 0);
  std::vector<uint8_t> before(record_size_, 0);
  std::vector<uint8_t> lock_copy(record_size_, 0);
  RaisingReader in(stream, size, short_read);
  in.Skip(records_start);
  bool stopped = false;
  while (in.remaining() > 0 && !stopped) {
    RecordPrefix prefix;
    try {
      records.Read(in, record.data(), prefix);
    } catch (...) {
      FreeAllBlobs(false);
      throw;
    }
    if (!prefix.has_hash) {
      Digest16 digest{};
      ComputeRecordHash(record.data(), digest);
      prefix.hash = digest;
    }
    auto set_identity = [&](uint8_t* rec) {
      PutI32(rec + 5, prefix.record_id);
      std::memcpy(rec + 9, prefix.hash.data(), kHashSize);
    };
    enum class Op { kNone, kAppend, kKeep, kUpdate, kDelete } op = Op::kAppend;
    if (mode == uint8_t(StreamMode::kKeepIdentity)) {
      op = Op::kKeep;
    } else if (change_set) {
      if (prefix.number != 0)
        op = prefix.status == 1 ? Op::kDelete : Op::kUpdate;
      else
        op = prefix.status == 1 ? Op::kNone : Op::kAppend;
      if (op != Op::kNone) set_identity(record.data());
    }
    bool locked = false;
    bool retry = false;
    for (;;) {
      try {
        std::memcpy(work.data(), record.data(), record_size_);
        switch (op) {
          case Op::kNone: break;
          case Op::kAppend:
            std::fill(before.begin(), before.end(), 0);
            // The hash is the digest of the values: computed, it equals a
            // sound stream's and mends a wrong one.
            AppendRecord(work.data(), {.reposition = false});
            break;
          case Op::kKeep:
            PutI32(work.data() + 1, prefix.number);
            set_identity(work.data());
            // Number and record ID stay; the hash is that of the bytes stored,
            // which the field rules may have made differ from the stream's.
            AppendRecord(work.data(), {.reposition = false, .keep_record_number = true});
            break;
          case Op::kDelete:
            LoadPhysicalRecord(prefix.number);
            std::memcpy(before.data(), current_.data(), std::min(before.size(), current_.size()));
            DeleteRecord(work.data(), false);
            break;
          case Op::kUpdate:
            LoadPhysicalRecord(prefix.number);
            std::memcpy(before.data(), current_.data(), std::min(before.size(), current_.size()));
            if (!locked) {
              // The lock compares the stream's hash with the stored record's;
              // the copy receives the stored record, the loaded one is kept.
              std::memcpy(lock_copy.data(), work.data(), record_size_);
              GetCurRecord(lock_copy.data(), true);
              locked = true;
            }
            ModifyRecord(work.data(), {.reposition = false});
            locked = false;
            break;
        }
        break;
      } catch (...) {
        if (!change_set) {
          FreeAllBlobs(false);
          throw;
        }
        uint8_t action = 0;
        const LoadErrorOperation operation = op == Op::kDelete   ? LoadErrorOperation::kDelete
                                             : op == Op::kUpdate ? LoadErrorOperation::kUpdate
                                                                 : LoadErrorOperation::kAppend;
        DoLoadError(prefix.number, record.data(), action, retry, operation, std::current_exception(), before.data());
        if (action == 2) {
          retry = true;
          continue;
        }
        FreeAllBlobs(false);
        if (locked) {
          try {
            UnlockRecord(prefix.number);
          } catch (...) {
          }
          locked = false;
        }
        if (action == 0) throw;
        if (action == 1) stopped = true;
        break;
      }
    }
    FreeAllBlobs(false);
    meter.Step(in.position(), size);
  }
  meter.Finish();
  if (change_set) {
    SelectIndex(guard.index);
    range_active_ = guard.range;
    guard.order = false;
  }
  if (mode != uint8_t(StreamMode::kKeepIdentity)) Resynchronize();
}

// ---------------------------------------------------------------------------
// Streams of the components

void SaveTableToStream(TDataCursor& cursor, StreamOutput& out, uint8_t mode) {
  std::vector<uint8_t> block;
  cursor.SaveToStream(block, false, mode);
  if (!block.empty()) out.Write(block.data(), block.size());
}

void LoadTableFromStream(TDataCursor& cursor, StreamInput& in, uint8_t mode) {
  std::vector<uint8_t> block;
  constexpr size_t kChunk = 65536;
  for (;;) {
    const size_t at = block.size();
    block.resize(at + kChunk);
    const size_t got = in.Read(block.data() + at, kChunk);
    block.resize(at + std::min(got, kChunk));
    if (got < kChunk) break;
  }
  cursor.LoadFromStream(block.data(), block.size(), false, false, mode);
}

}  // namespace kvdb
