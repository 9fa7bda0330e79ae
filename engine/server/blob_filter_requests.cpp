// The BLOB buffer and filter requests of the main port, the BLOB contents
// that travel with record changes and clones, and the callbacks a cursor's
// long operations send to the client.
//
// A BLOB handle is the id of one of the server cursor's own open buffers, as
// the cursor writes it (negated) into the records it hands out: it is looked
// up in that cursor's list and nowhere else. A filter handle is an id in the
// session's filter table; the filter it names is used only after it is found
// in its cursor's list again, so a dropped filter, or one of a cursor that is
// gone, is never touched.
//
// Offsets, lengths and counts from the client are checked before any buffer
// is sized by them: a read beyond a BLOB answers the bytes there are, never
// an allocation of what was asked.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/filter_evaluation.h"
#include "engine/expr/serialized_tree.h"
#include "engine/expr/verifier.h"
#include "engine/server/data_server.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/buffer_cache.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

constexpr int64_t kOldFilterFlagsVersion = 41100;
constexpr int64_t kActivationTimeVersion = 40600;
constexpr int64_t kLoadRetryVersion = 41900;
// Filter texts and trees are conditions, not data.
constexpr size_t kMaxFilterBytes = 1u << 20;

[[noreturn]] void InvalidRequestError() { RaiseError(KVDB_REMOTEINVREQUEST); }

// The open buffer a client's handle names on this cursor; anything else is
// an invalid request.
TBlobBuffer& BufferOf(TDataCursor& c, int32_t handle) {
  if (handle <= 0) InvalidRequestError();
  try {
    return *c.ResolveBlobHandle(-handle);
  } catch (const EKVDBEngineError&) {
    InvalidRequestError();
  }
}

int32_t CheckedOffset(TDataCursor& c, int32_t offset) {
  if (offset < 0) RaiseError(KVDB_INVALIDBLOBOFFSET, c.NameArgs());
  return offset;
}

int32_t CheckedLength(TDataCursor& c, int32_t length) {
  if (length < 0 || uint32_t(length) > kMaxBlobSize) RaiseError(KVDB_INVALIDBLOBLEN, c.NameArgs());
  return length;
}

// A tree from a client goes through the checks a tree read from a file goes
// through, and then through the verifier against this cursor's table: the
// columns, types and sizes it claims are replaced by the table's own.
TExpToken* ReadClientTree(TDataCursor& c, std::string_view block, int64_t client_version) {
  ExpressionPtr tree(ReadExpressionTree(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  if (!tree) InvalidRequestError();
  if (client_version <= int64_t(kOldWireKindsVersion)) ExpressionKindsFromWire(tree.get());
  CheckExpressionShape(tree.get());
  FilterStatement statement(&c);
  FilterColumnSource columns(&c);
  TExpressionVerifier verifier(&statement);
  verifier.ErrorCode = KVDB_INVALIDFILTER;
  verifier.DatabaseName = c.GetDatabaseName();
  verifier.TableName = c.GetDisplayTableName();
  verifier.ContextName = "filter expression";
  verifier.SetColumnResolver(&columns);
  verifier.Verify(*tree, true, true);
  if (tree->DataType != dtBoolean)
    RaiseError(KVDB_INVALIDFILTER, {.table = c.GetDisplayTableName(),
                                    .database = c.GetDatabaseName(),
                                    .message = "filter expression must be a boolean expression",
                                    .line = 0,
                                    .column = 0});
  return tree.release();
}

// A BLOB chain is named by the stored record, never by the client's copy: a
// record that named another record's chain would have the two share it once
// posted. The field takes the stored record's reference (as a local open
// does when it finds the chain rewritten); a slot that no longer holds the
// record is the deleted-record error.
void TakeStoredBlobReference(TDataCursor& c, int32_t field_no, bool use_table_field, uint8_t* record) {
  const FieldDescriptor* f = use_table_field ? c.GetTableFieldDescriptor(field_no) : &c.GetFieldDescriptor(field_no);
  if (f == nullptr || f->data_type != dtBlob || uint64_t(f->offset) + 9 > c.GetRecordSize()) return;  // refused later
  if (GetI32(record + f->offset + 1) <= 0) return;
  const int32_t n = TDataCursor::GetRecordNumberField(record);
  TDataTable* table = c.GetTable();
  TDataFile* data = table != nullptr ? table->DataFile() : nullptr;
  if (data == nullptr || n < 1 || uint32_t(n) > data->GetBufferCount()) RaiseError(KVDB_KEYORRECDELETED, c.NameArgs());
  c.BeginReadOperation();
  try {
    TBuffer* slot = nullptr;
    for (int pin = 0; pin < 8 && slot == nullptr; ++pin) slot = data->GetBuffer(&c, 0, uint32_t(n));
    if (slot == nullptr) RaiseError(KVDB_MEMOCORRUPT, c.NameArgs());
    const uint8_t* stored = slot->Data();
    const bool gone = TDataCursor::GetRecordStatus(stored) != 0 ||
                      TDataCursor::GetRecordID(stored) != TDataCursor::GetRecordID(record);
    if (!gone) std::memcpy(record + f->offset, stored + f->offset, 9);
    data->ReleaseBuffer(slot);
    if (gone) RaiseError(KVDB_KEYORRECDELETED, c.NameArgs());
  } catch (...) {
    c.EndRead();
    throw;
  }
  c.EndRead();
}

}  // namespace

// ---------------------------------------------------------------------------
// BLOB contents with record changes and clones

void TServerThread::ReadRecordBlobs(TDataCursor& c, ItemReader& in, uint8_t* record) {
  const int32_t count = in.I32();
  if (count < 0 || size_t(count) > c.OpenBlobCount()) InvalidRequestError();
  for (int32_t i = 0; i < count; ++i) {
    TBlobBuffer& b = BufferOf(c, in.I32());
    const bool release = in.U8() != 0;
    const int32_t size = in.I32();
    // Only a buffer opened for writing takes contents, as it does locally.
    if (b.mode_ != TDataCursor::kBlobWrite || b.field_ == nullptr) InvalidRequestError();
    if (size < 0 || uint32_t(size) > kMaxBlobSize) RaiseError(KVDB_INVALIDBLOBLEN, c.NameArgs());
    std::string_view contents;
    if (size > 0) {
      contents = in.Item();
      if (contents.size() != size_t(size)) InvalidRequestError();
    }
    const uint32_t offset = b.field_->offset;
    if (uint64_t(offset) + 9 > c.GetRecordSize()) InvalidRequestError();
    b.temporary_ = release;
    b.SetSize(0);
    b.SetSize(uint32_t(size));
    if (size > 0) std::memcpy(b.contents_.data(), contents.data(), contents.size());
    b.modified_ = true;
    // The record names the buffer; an empty BLOB is a null field.
    record[offset] = size > 0 ? 1 : 0;
    PutI32(record + offset + 1, -int32_t(b.Handle()));
  }
}

void TServerThread::WriteCloneBlobs(TDataCursor& c, const uint8_t* record, ItemWriter& out) {
  // The copy's own buffers only, in field order: buffers the cursor had open
  // before belong to other records.
  const BlobBufferSet& set = c.BlobBuffers();
  for (const FieldDescriptor& f : c.FieldDescriptors()) {
    if (f.data_type != dtBlob || size_t(f.offset) + 5 > c.GetRecordSize() || record[f.offset] == 0) continue;
    const int32_t reference = GetI32(record + f.offset + 1);
    if (reference >= 0) continue;
    const TBlobBuffer* found = nullptr;
    for (size_t i = 0; i < set.Count() && found == nullptr; ++i)
      if (-int64_t(set.At(i).Handle()) == reference) found = &set.At(i);
    const uint32_t size = found ? found->size_ : 0;
    out.I32(int32_t(size));
    if (size > 0) out.Bytes(found->contents_.data(), size);
  }
}

// ---------------------------------------------------------------------------
// Requests

bool TServerThread::HandleBlobFilterRequest(uint16_t code, ItemReader& in, ReplyMessage& reply) {
  switch (code) {
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_DROPFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER: break;
    default: return false;
  }
  if (session_->EngineSession() == nullptr) {
    InvalidRequest(reply);
    return true;
  }
  reply.code = 0;
  reply.items.Clear();
  ItemWriter& out = reply.items;
  const uint32_t cursor_handle = in.U32();
  TDataCursor& c = *CursorOf(cursor_handle).cursor;
  std::vector<uint8_t> record;
  // A field number and a record of the cursor's size.
  auto read_field_record = [&]() -> int32_t {
    const int32_t field = int16_t(in.U16());
    record.assign(c.GetRecordSize(), 0);
    in.Fixed(record.data(), record.size());
    return field;
  };

  switch (code) {
    case REQUEST_OPENBLOB: {
      const int32_t field = read_field_record();
      const uint8_t mode = in.U8();
      const bool use_table_field = in.U8() != 0;
      if (!in.AtEnd()) (void)in.U8();  // the client's own temporary mark
      if (mode != TDataCursor::kBlobRead && mode != TDataCursor::kBlobWrite) InvalidRequestError();
      TakeStoredBlobReference(c, field, use_table_field, record.data());
      const uint32_t size = c.OpenBlob(field, record.data(), {.use_table_field = use_table_field, .mode = mode});
      std::vector<uint8_t> contents(size);
      if (size > 0) c.GetBlob(field, record.data(), use_table_field, size, contents.data(), 0);
      out.Bytes(record.data(), record.size());
      out.I32(int32_t(size));
      out.Bytes(contents.data(), contents.size());
      return true;
    }
    case REQUEST_FREEBLOB: {
      const int32_t field = read_field_record();
      const bool use_table_field = in.U8() != 0;
      c.FreeBlob(field, record.data(), false, use_table_field);
      return true;
    }
    case REQUEST_FREEALLBLOBS: c.FreeAllBlobs(in.U8() != 0); return true;
    case REQUEST_GETBLOB: {
      const int32_t field = read_field_record();
      const int32_t offset = CheckedOffset(c, in.I32());
      // Any length may be asked for; only the bytes there are come back.
      const int32_t length = in.I32();
      if (length < 0) RaiseError(KVDB_INVALIDBLOBLEN, c.NameArgs());
      const bool use_table_field = in.U8() != 0;
      const uint32_t size = c.GetBlobSize(field, record.data(), use_table_field);
      const uint32_t there = uint32_t(offset) < size ? size - uint32_t(offset) : 0;
      std::vector<uint8_t> bytes(std::min<uint32_t>(uint32_t(length), there));
      const uint32_t got = bytes.empty() ? 0
                                         : c.GetBlob(field, record.data(), use_table_field, uint32_t(bytes.size()),
                                                     bytes.data(), uint32_t(offset));
      out.I32(int32_t(got));
      out.Bytes(bytes.data(), got);
      return true;
    }
    case REQUEST_PUTBLOB: {
      const int32_t field = read_field_record();
      const int32_t offset = CheckedOffset(c, in.I32());
      const int32_t length = CheckedLength(c, in.I32());
      const std::string_view bytes = in.Item();
      if (bytes.size() != size_t(length)) InvalidRequestError();
      const bool use_table_field = in.U8() != 0;
      c.PutBlob(field, record.data(), use_table_field, uint32_t(length), reinterpret_cast<const uint8_t*>(bytes.data()),
                uint32_t(offset));
      out.Bytes(record.data(), record.size());
      return true;
    }
    case REQUEST_TRUNCATEBLOB: {
      const int32_t field = read_field_record();
      const int32_t length = CheckedLength(c, in.I32());
      const bool use_table_field = in.U8() != 0;
      c.TruncateBlob(field, record.data(), use_table_field, uint32_t(length));
      out.Bytes(record.data(), record.size());
      return true;
    }
    case REQUEST_GETBLOBSIZE: {
      const int32_t field = read_field_record();
      const bool use_table_field = in.U8() != 0;
      out.I32(int32_t(c.GetBlobSize(field, record.data(), use_table_field)));
      return true;
    }

    case REQUEST_ADDEXPRFILTER: {
      const int32_t length = in.I32();
      const std::string_view tree = in.Item();
      if (length < 0 || size_t(length) != tree.size() || tree.size() > kMaxFilterBytes) InvalidRequestError();
      (void)in.U8();  // the tree read here is always the filter's own
      const bool late = in.U8() != 0;
      if (client_version_ < kOldFilterFlagsVersion) (void)in.Item();
      const bool estimate = in.U8() != 0;
      TFilter* filter = nullptr;
      if (tree.empty()) {
        // The condition as text, parsed and verified here against the table
        // exactly as a local filter text is.
        const std::string_view text = in.Item();
        if (text.empty() || text.size() > kMaxFilterBytes) InvalidRequestError();
        const bool no_partial_compare = in.U8() != 0;
        const bool case_insensitive = in.U8() != 0;
        filter = c.AddFilter(text, {.no_partial_compare = no_partial_compare,
                                    .case_insensitive = case_insensitive,
                                    .estimate = estimate,
                                    .late = late});
      } else {
        TExpToken* expression = ReadClientTree(c, tree, client_version_);
        try {
          filter =
              c.AddFilter({}, {.estimate = estimate, .late = late, .owns_expression = true, .expression = expression});
        } catch (...) {
          FreeExpression(expression);
          throw;
        }
      }
      // A filter at the address of one freed earlier is a new filter: the
      // old handle must not reach it.
      auto& entries = session_->filters.Entries();
      std::erase_if(entries, [&](const auto& e) { return e.second.filter == filter; });
      out.U32(session_->filters.Add(ServerFilter{filter, cursor_handle}));
      out.U8(filter->Level);
      return true;
    }
    case REQUEST_ADDCALLBACKFILTER: {
      const bool late = in.U8() != 0;
      if (client_version_ < kOldFilterFlagsVersion) (void)in.Item();
      const bool estimate = in.U8() != 0;
      TServerSession* s = session_;
      // Each record the filter judges is one question to the client; no
      // answer (or a connection that ends) lets the record not pass.
      auto ask = [s](uint32_t size, const uint8_t* rec, int32_t record_number) {
        TServerThread* t = s->thread;
        if (t == nullptr) return false;
        ItemWriter w;
        w.Bytes(rec, size);
        w.I32(record_number);
        std::vector<uint8_t> answer;
        if (!t->AskClient(1, w, answer)) return false;
        ItemReader r(answer);
        return r.U8() != 0;
      };
      TFilter* filter = c.AddFilter({}, {.estimate = estimate, .late = late, .callback = ask});
      auto& entries = session_->filters.Entries();
      std::erase_if(entries, [&](const auto& e) { return e.second.filter == filter; });
      out.U32(session_->filters.Add(ServerFilter{filter, cursor_handle}));
      return true;
    }
    case REQUEST_DROPFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER: {
      ReadPosition(c, in);
      const uint32_t handle = in.U32();
      TFilter* filter = nullptr;
      if (handle != 0) {
        const ServerFilter* f = session_->filters.Find(handle);
        if (f == nullptr || f->cursor != cursor_handle)
          RaiseError(KVDB_NOSUCHFILTER, {.table = c.GetDisplayTableName(), .database = c.GetDatabaseName()});
        filter = f->filter;
      }
      // The cursor looks the filter up in its own list before it uses it.
      if (code == REQUEST_DROPFILTER) {
        c.DropFilter(filter);
        auto& entries = session_->filters.Entries();
        std::erase_if(
            entries, [&](const auto& e) { return handle == 0 ? e.second.cursor == cursor_handle : e.first == handle; });
      } else if (code == REQUEST_ACTIVATEFILTER) {
        c.ActivateFilter(filter);
        if (client_version_ >= kActivationTimeVersion) out.F64(c.LastActivationSeconds());
      } else {
        c.DeactivateFilter(filter);
      }
      WriteCursorState(c, out);
      return true;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Callbacks of long cursor operations

void TServerThread::InstallCursorCallbacks(TDataCursor& c, const CursorCallbackWish& wish) {
  TServerSession* s = session_;
  // The handlers find the connection through the session, so that they reach
  // the client after a reconnect too; without one they stay silent.
  if (wish.progress) {
    c.SetProgressCallback([s](int percent) {
      if (TServerThread* t = s->thread) {
        ItemWriter w;
        w.U16(uint16_t(std::clamp(percent, 0, 100)));
        t->SendNotice(2, w);
      }
    });
  } else {
    c.SetProgressCallback(nullptr);
  }
  if (wish.steps) {
    c.SetSteppedProgressCallback([s](const std::string& step, int percent) {
      if (TServerThread* t = s->thread) {
        ItemWriter w;
        w.Text(step);
        w.U16(uint16_t(std::clamp(percent, 0, 100)));
        t->SendNotice(4, w);
      }
    });
  } else {
    c.SetSteppedProgressCallback(nullptr);
  }
  if (wish.log) {
    c.SetLogCallback([s](const std::string& text) {
      if (TServerThread* t = s->thread) {
        ItemWriter w;
        w.Text(text);
        t->SendNotice(5, w);
      }
    });
  } else {
    c.SetLogCallback(nullptr);
  }
  if (wish.data_loss) {
    // Unanswered (time-out, a connection that ends, a server that stops):
    // the operation stops rather than dropping data nobody agreed to lose.
    c.SetDataLostCallback([s](TDataLossCause cause, const std::string& context, bool& go_on, bool& stop_asking) {
      TServerThread* t = s->thread;
      ItemWriter w;
      w.U8(uint8_t(cause));
      w.Text(context);
      w.U8(go_on ? 1 : 0);
      w.U8(stop_asking ? 1 : 0);
      std::vector<uint8_t> answer;
      if (t == nullptr || !t->AskClient(6, w, answer)) {
        go_on = false;
        return;
      }
      ItemReader r(answer);
      go_on = r.U8() != 0;
      stop_asking = r.U8() != 0;
    });
  } else {
    c.SetDataLostCallback(nullptr);
  }
  if (wish.load_error) {
    const uint32_t record_size = c.GetRecordSize();
    c.SetLoadErrorCallback([s, record_size](int32_t record_number, const uint8_t* rec, uint8_t& action, bool retry,
                                            LoadErrorOperation operation, const std::exception_ptr& error,
                                            const uint8_t* record_before) {
      action = 0;
      TServerThread* t = s->thread;
      if (t == nullptr) return;
      ItemWriter w;
      std::vector<uint8_t> zeros;
      if (rec == nullptr || record_before == nullptr) zeros.assign(record_size, 0);
      w.Bytes(rec != nullptr ? rec : zeros.data(), record_size);
      w.Bytes(record_before != nullptr ? record_before : zeros.data(), record_size);
      w.I32(record_number);
      w.U8(uint8_t(operation));
      if (t->client_version_ >= kLoadRetryVersion) w.U8(retry ? 1 : 0);
      // The failure as an error reply describes it; its code follows as one
      // more item, which older clients do not read.
      ReplyMessage described;
      t->ErrorReply(error, described, false);
      w.Append(described.items.Buffer());
      w.I32(int32_t(described.code));
      std::vector<uint8_t> answer;
      if (!t->AskClient(8, w, answer)) return;
      ItemReader r(answer);
      // Every value is an answer the load knows: 0 fails, 1 stops, 2 tries
      // again, any other skips the record, as with a local handler.
      action = r.U8();
    });
  } else {
    c.SetLoadErrorCallback(nullptr);
  }
}

}  // namespace kvdb
