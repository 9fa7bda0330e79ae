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

// A bounded reader: every take checks what is left first.
struct StreamReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  size_t Left() const { return size - pos; }
  bool Has(size_t n) const { return n <= Left(); }
  const uint8_t* Take(size_t n) {
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  }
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
      w.Bytes(rec + 1, 4);         // physical number
      w.Bytes(rec + 5, 4);         // RecordID
      w.Bytes(rec + 9, kHashSize);  // RecordHash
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
        OpenBlob(field_no, rec, false, false, false, kBlobRead);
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

void TDataCursor::LoadFromStream(const uint8_t* stream, size_t size, bool load_error_handler_set,
                                 bool progress_wanted, uint8_t mode) {
  if (auto* r = Remote()) return r->LoadFromStream(*this, stream, size, load_error_handler_set, progress_wanted, mode);
  ProgressMeter meter{this};
  if (!open_) return;
  if (size == 0 || stream == nullptr) {
    meter.Finish();
    return;
  }
  auto fail = [&](const char* message, std::string_view field = {}) {
    ErrorArgs args = NameArgs();
    args.field = std::string(field);
    args.message = message;
    RaiseError(KVDB_LOADSTREAMERROR, args);
  };

  // Header: signature, version, field count, definitions.
  StreamReader r{stream, size};
  {
    const auto& current = GetEngine()->SignatureDigest();
    const MD5Digest fixed = MD5String(kDefaultEngineSignature);
    if (!r.Has(16) || (!SameDigest(stream, current.data()) && !SameDigest(stream, fixed.data())))
      fail("Invalid signature in stream data");
    r.Take(16);
  }
  if (!r.Has(8)) fail("Invalid engine version number in stream data");
  const int64_t version = GetI64(r.Take(8));
  if (!r.Has(2)) fail("Invalid field count in stream data");
  const int16_t count = GetI16(r.Take(2));
  if (count < 0 || count > kStreamMaxFields) fail("Invalid field count in stream data");
  const bool wide_sizes = version >= kStreamWideSizeVersion;
  const bool has_hash = version >= kStreamHashVersion;
  std::vector<LoadField> defs(static_cast<size_t>(count));
  size_t conversion_size = kBcdValueSize;
  for (LoadField& d : defs) {
    const size_t fixed = 1 + (wide_sizes ? 2 : 1) + 1 + 1;
    if (!r.Has(fixed)) fail("Invalid field definitions in stream data");
    d.def.data_type = *r.Take(1);
    d.def.size = wide_sizes ? GetU16(r.Take(2)) : *r.Take(1);
    d.def.scale = *r.Take(1);
    const uint8_t name_length = *r.Take(1);
    if (!r.Has(name_length)) fail("Invalid field definitions in stream data");
    d.def.name.assign(reinterpret_cast<const char*>(r.Take(name_length)), name_length);
    meter.Step(r.pos, size);
  }
  // Names are matched once the definitions are known to be whole, so that a
  // damaged block reads as damage rather than as an unknown field.
  for (LoadField& d : defs) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (SameName(fields_[i].name, d.def.name)) {
        d.position = int32_t(i) + 1;
        d.target = &fields_[i];
        break;
      }
    }
    if (!d.target) {
      FindFieldDescriptor(d.def.name);  // raises 9985
      ErrorArgs args = NameArgs();
      args.field = d.def.name;
      RaiseError(KVDB_OUTOFRANGE, args);
    }
    conversion_size = std::max<size_t>({conversion_size, d.def.size, d.target->physical_size});
  }
  const size_t records_start = r.pos;
  // Every table has a field, so every record of a stream carries at least a
  // NULL flag: records without fields are not a stream this engine writes
  // (and would never be used up).
  if (count == 0 && r.Left() > 0) fail("Invalid field count in stream data");
  const bool prefixed = mode != uint8_t(StreamMode::kAppend);
  const bool change_set = mode == uint8_t(StreamMode::kChangeSet);

  // Room for either layout of a value, plus zeros so that a text without
  // its terminator still ends inside the buffer.
  std::vector<uint8_t> conversion(conversion_size + 8, 0);
  std::vector<uint8_t> record(record_size_, 0);

  // Reads one record; with `apply` the values go into `record`, otherwise
  // only their shape and conversions are checked.
  auto read_record = [&](StreamReader& in, bool apply, RecordPrefix& prefix) {
    const size_t record_start = in.pos;
    prefix = RecordPrefix();
    if (prefixed) {
      const size_t need = kPrefixNumberSize + (has_hash ? kHashSize : 0) + 1;
      if (!in.Has(need)) fail("Invalid data value in stream data");
      prefix.number = GetI32(in.Take(4));
      prefix.record_id = GetI32(in.Take(4));
      if (has_hash) {
        std::memcpy(prefix.hash.data(), in.Take(kHashSize), kHashSize);
        prefix.has_hash = true;
      }
      prefix.status = *in.Take(1);
    }
    const bool skip_values = change_set && prefix.status == 1;
    if (apply) InitRecord(record.data());
    for (const LoadField& d : defs) {
      if (!in.Has(1)) fail("Invalid NULL byte in stream data");
      const uint8_t flag = *in.Take(1);
      const FieldDescriptor& f = *d.target;
      if (flag == 0) {
        if (apply && !skip_values) SetFieldValue(d.position, record.data(), false, true, nullptr);
        continue;
      }
      if (d.def.data_type == dtBlob) {
        if (!in.Has(4)) fail("Invalid BLOB field size in stream data", f.name);
        const uint32_t length = GetU32(in.Take(4));
        if (!in.Has(length)) fail("Invalid BLOB data value in stream data", f.name);
        const uint8_t* bytes = in.Take(length);
        if (skip_values) continue;
        if (f.data_type != dtBlob) fail("Invalid data value in stream data", f.name);
        if (apply) {
          // Temporary buffers: the post writes and frees them.
          OpenBlob(d.position, record.data(), false, true, false, kBlobWrite);
          if (length) PutBlob(d.position, record.data(), false, length, bytes, 0);
        }
        continue;
      }
      if (!in.Has(d.def.size)) fail("Invalid data value in stream data", f.name);
      const uint8_t* bytes = in.Take(d.def.size);
      if (skip_values) continue;
      if (f.data_type == dtBlob) fail("Invalid data value in stream data", f.name);
      std::fill(conversion.begin(), conversion.end(), 0);
      if (d.def.size) std::memcpy(conversion.data(), bytes, d.def.size);
      if (d.def.data_type != f.data_type || d.def.size != f.physical_size ||
          (f.data_type == dtBcd && d.def.scale != f.physical_decimals)) {
        if (!ConvertValue(d.def.data_type, d.def.size, d.def.scale, conversion.data(), f.physical_decimals,
                          f.physical_size, f.data_type))
          fail("Invalid data value in stream data", f.name);
      }
      if (apply) SetFieldValue(d.position, record.data(), false, true, conversion.data());
    }
    // Each record uses up bytes, so that both passes come to the end.
    if (in.pos == record_start) fail("Invalid data value in stream data");
  };

  // First pass: the whole stream must read before anything is changed.
  {
    StreamReader check{stream, size, records_start};
    RecordPrefix prefix;
    while (check.Left() > 0) read_record(check, false, prefix);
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
  StreamReader in{stream, size, records_start};
  bool stopped = false;
  while (in.Left() > 0 && !stopped) {
    RecordPrefix prefix;
    try {
      read_record(in, true, prefix);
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
      if (prefix.number != 0) op = prefix.status == 1 ? Op::kDelete : Op::kUpdate;
      else op = prefix.status == 1 ? Op::kNone : Op::kAppend;
      if (op != Op::kNone) set_identity(record.data());
    }
    bool locked = false;
    bool retry = false;
    for (;;) {
      try {
        std::memcpy(work.data(), record.data(), record_size_);
        switch (op) {
          case Op::kNone:
            break;
          case Op::kAppend:
            std::fill(before.begin(), before.end(), 0);
            // The hash is the digest of the values: computed, it equals a
            // sound stream's and mends a wrong one.
            AppendRecord(work.data(), false, false, false, false, true);
            break;
          case Op::kKeep:
            PutI32(work.data() + 1, prefix.number);
            set_identity(work.data());
            // Number and record ID stay; the hash is that of the bytes stored,
            // which the field rules may have made differ from the stream's.
            AppendRecord(work.data(), false, true, false, false, true);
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
            ModifyRecord(work.data(), true, false, false);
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
        DoLoadError(prefix.number, record.data(), action, retry, operation, std::current_exception(),
                    before.data());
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
    meter.Step(in.pos, size);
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
