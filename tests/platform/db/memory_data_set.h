// A dataset over rows in memory, for the framework's tests: records in the
// layout the core binds (null-flag byte and native value per field), then a
// 4-byte row id (the bookmark) and the bookmark flag. A detail instance
// follows a master source through a master link and shows the rows whose
// link field equals the master's field.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "platform/db/data_set.h"
#include "platform/db/data_source.h"

namespace kvdb::db::test {

// Rows live in a vector and pos_ is the cursor over it, from -1 (before the first row) to
// rows.size() (after the last). GetRecord moves the cursor past rows that Visible rejects and
// fills a buffer with record, row id and flag; posting copies the active buffer back into the
// vector. Blob edits wait in pending_blobs_ until the post. A change in the master reaches
// MasterChanged, which rereads from the first row, so the filter needs no stored result.
class MemoryDataSet : public TDataSet {
 public:
  struct Row {
    int32_t id = 0;
    std::vector<uint8_t> record;
    std::map<int32_t, std::vector<uint8_t>> blobs;  // by field number
  };

  // The handlers capture this, so the object has to stay at one address while the link exists.
  MemoryDataSet() : master_link_(this) {
    master_link_.OnMasterChange = [this](TMasterDataLink&) { MasterChanged(); };
    master_link_.OnMasterDisable = [this](TMasterDataLink&) { MasterChanged(); };
  }
  // Close has to run here: once the base destructor runs, virtual calls no longer reach this
  // class's InternalClose.
  ~MemoryDataSet() override {
    master_link_.SetDataSource(nullptr);
    Close();
  }

  // ---- master/detail ----
  TDataSource* GetDataSource() const override { return master_link_.DataSource(); }
  void SetMasterSource(TDataSource* source) {
    if (IsLinkedTo(source)) DatabaseError("Circular data links are not allowed", this);
    master_link_.SetDataSource(source);
  }
  // The filter compares one pair of fields: the first master field and this detail field. An empty
  // detail name turns filtering off.
  void SetMasterFields(const std::string& master_field, const std::string& detail_field) {
    master_link_.SetFieldNames(master_field);
    detail_field_ = detail_field;
  }

  // Vector order is the dataset's order. GetRecord copies BoundRecordSize() bytes from each
  // record, so a row placed here directly needs at least that many, and an id that next_id will
  // not hand out later.
  std::vector<Row> rows;
  bool read_only = false;
  int32_t next_id = 1;

  int32_t RecordCount() override {
    CheckActive();
    int32_t n = 0;
    for (size_t i = 0; i < rows.size(); ++i) n += Visible(i) ? 1 : 0;
    return n;
  }
  // Counts from 1 over visible rows only: with ids 5, 6, 7 and 6 hidden, the row with id 7 is
  // number 2. The id comes from the active buffer, since pos_ follows the last fetch.
  int32_t RecNo() override {
    if (State() == dsInsert || !HasRecord()) return -1;
    const int32_t id = GetI32(ActiveBuffer() + BoundRecordSize());
    int32_t n = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!Visible(i)) continue;
      ++n;
      if (rows[i].id == id) return n;
    }
    return -1;
  }

  // While editing, a pending entry wins even when it holds nullopt, which means the blob was
  // cleared. A field without an entry falls through to the stored row, which an insert does not
  // have yet.
  std::optional<std::vector<uint8_t>> GetBlobData(const TField& field) override {
    if (State() == dsInsert || State() == dsEdit) {
      auto it = pending_blobs_.find(field.FieldNo());
      if (it != pending_blobs_.end()) return it->second;
    }
    if (!HasRecord() || State() == dsInsert) return std::nullopt;
    const Row* row = FindRow(GetI32(ActiveBuffer() + BoundRecordSize()));
    if (!row) return std::nullopt;
    auto it = row->blobs.find(field.FieldNo());
    if (it == row->blobs.end()) return std::nullopt;
    return it->second;
  }
  // Null bytes record a pending clear, which differs from having no entry at all. The stored row
  // changes only in InternalPost.
  void SetBlobData(TField& field, const std::vector<uint8_t>* bytes) override {
    if (State() != dsEdit && State() != dsInsert) DatabaseError("Dataset not in edit or insert mode", this);
    pending_blobs_[field.FieldNo()] = bytes ? std::optional<std::vector<uint8_t>>(*bytes) : std::nullopt;
    SetModified(true);
    DataEvent(deFieldChange, &field);
  }

 protected:
  void InternalOpen() override {
    open_ = true;
    pos_ = -1;
  }
  void InternalClose() override { open_ = false; }
  bool IsCursorOpen() const override { return open_; }
  void InternalInitFieldDefs() override {}
  // Stops before the first row, so that the next gmNext lands on the first visible one.
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = int(rows.size()); }
  uint32_t GetRecordSize() const override { return BoundRecordSize() + 5; }
  bool GetCanModify() override { return !read_only; }

  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool) override {
    int p = pos_;
    if (mode == gmCurrent) {
      // A current row that the filter now hides is reported as an error, and pos_ stays where it
      // was.
      if (p < 0 || p >= int(rows.size()) || !Visible(size_t(p))) return grError;
    } else {
      const int step = mode == gmNext ? 1 : -1;
      // Steps at least once, then on over hidden rows: with rows 1 and 2 hidden, gmNext from 0
      // lands on 3.
      do {
        p += step;
      } while (p >= 0 && p < int(rows.size()) && !Visible(size_t(p)));
      if (p < 0) {
        pos_ = -1;
        return grBOF;
      }
      if (p >= int(rows.size())) {
        pos_ = int(rows.size());
        return grEOF;
      }
    }
    pos_ = p;
    const Row& row = rows[size_t(p)];
    std::memcpy(buffer, row.record.data(), BoundRecordSize());
    PutI32(buffer + BoundRecordSize(), row.id);
    buffer[BoundRecordSize() + 4] = bfCurrent;
    return grOK;
  }

  void InternalInitRecord(uint8_t* buffer) override {
    TDataSet::InternalInitRecord(buffer);
    pending_blobs_.clear();
  }
  void InternalEdit() override { pending_blobs_.clear(); }
  void InternalCancel() override { pending_blobs_.clear(); }
  void InternalPost() override {
    Row row;
    row.record.assign(ActiveBuffer(), ActiveBuffer() + BoundRecordSize());
    if (State() == dsInsert) {
      row.id = next_id++;
      // A new record of a detail belongs to the current master.
      if (TField* link = DetailField(); link && !master_link_.Fields().empty()) {
        const TField* m = master_link_.Fields()[0];
        // With a null master field the link keeps what the buffer held. Otherwise the value goes
        // after the null-flag byte, and the flag is set to 1 for not null.
        if (!m->IsNull())
          PutI32(row.record.data() + link->Offset() + 1, m->AsInteger()), row.record[link->Offset()] = 1;
      }
      for (auto& [n, b] : pending_blobs_)
        if (b) row.blobs[n] = *b;
      // An insert goes before the row at pos_: at 2 of 5 rows, the old row 2 becomes row 3. An
      // end-of-file flag or a cursor off the rows appends instead.
      const bool at_end = GetBookmarkFlag(ActiveBuffer()) == bfEOF || pos_ < 0 || pos_ >= int(rows.size());
      const size_t at = at_end ? rows.size() : size_t(pos_);
      rows.insert(rows.begin() + long(at), std::move(row));
      pos_ = int(at);
    } else {
      // Relies on pos_ standing on the edited row. The id is left alone, so bookmarks to the row
      // still hold.
      Row& old = rows[size_t(pos_)];
      old.record = row.record;
      for (auto& [n, b] : pending_blobs_) {
        if (b)
          old.blobs[n] = *b;
        else
          old.blobs.erase(n);
      }
    }
    pending_blobs_.clear();
  }
  // pos_ keeps its index, which now names the following row, or the end if the last row went.
  void InternalDelete() override { rows.erase(rows.begin() + pos_); }
  // The search ignores the filter, so the cursor can land on a hidden row; GetRecord with
  // gmCurrent then returns grError.
  void InternalGotoBookmark(const TBookmark& bookmark) override {
    if (bookmark.size() != 4) DatabaseError("Invalid bookmark", this);
    const int32_t id = GetI32(bookmark.data());
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == id) {
        pos_ = int(i);
        return;
      }
    DatabaseError("Record not found", this);
  }
  TBookmark GetBookmarkData(const uint8_t* buffer) const override {
    return TBookmark(buffer + BoundRecordSize(), buffer + BoundRecordSize() + 4);
  }
  void SetBookmarkData(uint8_t* buffer, const TBookmark& bookmark) override {
    if (bookmark.size() == 4) std::memcpy(buffer + BoundRecordSize(), bookmark.data(), 4);
  }
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const override {
    return TBookmarkFlag(buffer[BoundRecordSize() + 4]);
  }
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override { buffer[BoundRecordSize() + 4] = flag; }

 public:
  bool BookmarkValid(const TBookmark& bookmark) override {
    return bookmark.size() == 4 && FindRow(GetI32(bookmark.data())) != nullptr;
  }
  // Bookmarks compare by id, not by place in the vector. One of the wrong size counts as 0.
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override {
    const int32_t x = a.size() == 4 ? GetI32(a.data()) : 0, y = b.size() == 4 ? GetI32(b.data()) : 0;
    return x < y ? -1 : (x > y ? 1 : 0);
  }

 private:
  const Row* FindRow(int32_t id) const {
    for (const Row& r : rows)
      if (r.id == id) return &r;
    return nullptr;
  }
  TField* DetailField() const { return detail_field_.empty() ? nullptr : FindField(detail_field_); }
  // Without a link field, master fields or an active master, all rows show. A null on either side
  // hides the row. Otherwise both values compare as integers, read one byte past the null flag.
  bool Visible(size_t i) const {
    TField* link = DetailField();
    if (!link || master_link_.Fields().empty() || !master_link_.Active()) return true;
    const TField* m = master_link_.Fields()[0];
    if (m->IsNull()) return false;
    const std::vector<uint8_t>& r = rows[i].record;
    return r[link->Offset()] != 0 && GetI32(r.data() + link->Offset() + 1) == m->AsInteger();
  }
  // Any open edit is settled before the cursor moves; First then fetches again under the new
  // master value.
  void MasterChanged() {
    if (!Active()) return;
    CheckBrowseMode();
    First();
  }

  TMasterDataLink master_link_;
  std::string detail_field_;
  // No entry means untouched, nullopt means cleared, and a value replaces the stored blob.
  std::map<int32_t, std::optional<std::vector<uint8_t>>> pending_blobs_;
  bool open_ = false;
  int pos_ = -1;
};

}  // namespace kvdb::db::test
