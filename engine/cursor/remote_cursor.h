// The remote side of a table cursor: what a cursor of a remote session
// sends to the server's cursor and reads back.
//
// Each operation is one request whose first item is the server cursor's
// handle; position-dependent requests send the position the client stands on
// (bookmark, BOF, EOF), and every reply that moves the cursor ends with the
// cursor's state, which is kept here and answered by the cursor's getters.
// Reading forward or backward keeps a whole reply of several records and
// serves the following reads of the same direction from it; any other request
// that moves the cursor drops it. The server's callbacks during a request go
// to the cursor (its progress, step, log, data-loss and load-error handlers
// and its callback filters).
//
// The operations are split by subject:
//   remote_cursor.cpp         life, navigation, reading, changes, locks,
//                             search and ranges, the shared request machinery
//   remote_cursor_blobs.cpp   BLOB buffers, filters, the cursor's callbacks
//   remote_cursor_tables.cpp  indexes and whole-table maintenance
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/remote_cursor_link.h"
#include "engine/storage/remote_callbacks.h"

namespace kvdb {

class TRemoteSession;
class ItemWriter;
class ItemReader;

class TRemoteCursor final : public RemoteCursorLink {
 public:
  explicit TRemoteCursor(TRemoteSession& client);
  ~TRemoteCursor() override;
  TRemoteCursor(const TRemoteCursor&) = delete;
  TRemoteCursor& operator=(const TRemoteCursor&) = delete;

  TRemoteSession& Client() const { return client_; }
  // Requests this cursor sent to the server (every exchange counts once).
  uint64_t RequestsSent() const { return requests_sent_; }

  // Appends `count` rows (record buffers back to back) through record-block
  // requests, one row each as the request carries, many written before
  // their replies are read. A row's outcome does not stop the others: with
  // `outcomes` given it receives each row's record as the server answered
  // (status and engine error code in its header). Answers the rows added.
  // BLOB fields go as null; a row with BLOB contents is refused.
  int32_t AddRecordBlocks(TDataCursor& cursor, const uint8_t* rows, int32_t count, std::vector<uint8_t>* outcomes);

  // ---- a cursor the server opened for an SQL result ----
  // The statement has read the cursor's identity (`handle`); reads the rest
  // of the opening from the statement's reply: the table headers block when
  // one comes, the state block and the current index number.
  void AdoptOpened(TDataCursor& cursor, uint32_t handle, ItemReader& in);
  // The state block that ends the reply of each execution.
  void ReadResultState(TDataCursor& cursor, ItemReader& in);

  // ---- life, navigation, reading, changes, locks, search ----
  void OpenCursor(TDataCursor& cursor, bool keep_request_lock) override;
  void CloseCursor(TDataCursor& cursor) override;
  void FreeCursor(TDataCursor& cursor) override;
  void Refresh(TDataCursor& cursor) override;
  void SetToBegin(TDataCursor& cursor) override;
  void SetToEnd(TDataCursor& cursor) override;
  bool SetToRecNo(TDataCursor& cursor, int32_t rec_no) override;
  bool SetToBookmark(TDataCursor& cursor, const uint8_t* bookmark, bool nearest, bool no_sync) override;
  void SetToCursor(TDataCursor& cursor, TDataCursor& other) override;
  uint16_t GetCurRecord(TDataCursor& cursor, uint8_t* buffer, bool lock) override;
  uint16_t CloneCurRecord(TDataCursor& cursor, uint8_t* buffer) override;
  uint16_t GetNextRecord(TDataCursor& cursor, uint8_t* buffer) override;
  uint16_t GetPriorRecord(TDataCursor& cursor, uint8_t* buffer) override;
  bool Find(TDataCursor& cursor, const uint8_t* key, int32_t field_count, bool nearest, uint16_t partial_length,
            uint8_t* record_out) override;
  bool FindKeyRecord(TDataCursor& cursor, const uint8_t* key, const uint8_t* record, uint8_t* record_out) override;
  bool Locate(TDataCursor& cursor, uint16_t field_count, const int16_t* field_numbers, const uint8_t* record,
              uint8_t* record_out, uint16_t partial_length, bool case_insensitive) override;
  void SetRange(TDataCursor& cursor, const uint8_t* start_key, int32_t start_fields, const uint8_t* end_key,
                int32_t end_fields) override;
  void ResetRange(TDataCursor& cursor) override;
  void AppendRecord(TDataCursor& cursor, uint8_t* buffer, bool reposition) override;
  void ModifyRecord(TDataCursor& cursor, uint8_t* buffer, bool unlock_after, bool reposition) override;
  void DeleteRecord(TDataCursor& cursor, uint8_t* buffer, bool reposition) override;
  void CancelRecord(TDataCursor& cursor) override;
  void UnlockRecord(TDataCursor& cursor, int32_t record_number) override;
  void LockTable(TDataCursor& cursor) override;
  void UnlockTable(TDataCursor& cursor) override;
  bool LockSemaphore(TDataCursor& cursor, uint32_t n) override;
  bool UnlockSemaphore(TDataCursor& cursor, uint32_t n) override;
  void FlushBuffers(TDataCursor& cursor, bool force, bool trim, bool blobs, bool indexes, bool data) override;
  void FlushOSBuffers(TDataCursor& cursor) override;
  uint64_t GetTableSize(TDataCursor& cursor) override;
  void SetIndexName(TDataCursor& cursor, std::string_view name) override;
  void SelectIndex(TDataCursor& cursor, uint8_t n) override;
  void GetDataHeader(TDataCursor& cursor, uint8_t* header, std::string& password) override;

  // ---- BLOBs, filters ----
  uint32_t OpenBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, uint8_t mode, bool use_table_field,
                    bool temporary, std::vector<uint8_t>& contents) override;
  void FreeBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, bool use_table_field) override;
  void FreeAllBlobs(TDataCursor& cursor, bool all) override;
  RemoteFilter AddExpressionFilter(TDataCursor& cursor, std::string_view text, const TExpToken* expression,
                                   bool no_partial_compare, bool case_insensitive, bool estimate, bool late) override;
  RemoteFilter AddCallbackFilter(TDataCursor& cursor, bool late) override;
  void DropFilter(TDataCursor& cursor, uint32_t handle) override;
  void ActivateFilter(TDataCursor& cursor, uint32_t handle) override;
  void DeactivateFilter(TDataCursor& cursor, uint32_t handle) override;

  // ---- indexes and whole-table operations ----
  void AddIndex(TDataCursor& cursor, bool primary, const IndexDescriptor& definition, bool delete_duplicates,
                bool progress_wanted, bool data_loss_wanted) override;
  void DeleteIndex(TDataCursor& cursor, std::string_view name) override;
  void DeleteAllIndexes(TDataCursor& cursor) override;
  void CreateTable(TDataCursor& cursor, const TableStructure& structure, bool replace) override;
  void DeleteTable(TDataCursor& cursor) override;
  void RenameTable(TDataCursor& cursor, std::string_view new_name) override;
  void EmptyTable(TDataCursor& cursor) override;
  void CopyTable(TDataCursor& cursor, std::string_view database, std::string_view new_name, bool progress_wanted,
                 bool copy_indexes) override;
  int32_t OptimizeTable(TDataCursor& cursor, std::string_view index_name, bool no_backup,
                        bool progress_wanted) override;
  void AlterTable(TDataCursor& cursor, const TableStructure& structure, bool no_backup, bool progress_wanted,
                  bool data_loss_wanted) override;
  uint32_t ImportTable(TDataCursor& cursor, std::string_view file_name, char delimiter, bool progress_wanted,
                       bool read_headers, char decimal_separator, std::string_view time_format,
                       std::string_view date_format, const std::vector<FieldDescriptor>& fields) override;
  uint32_t ExportTable(TDataCursor& cursor, std::string_view file_name, char delimiter, bool progress_wanted,
                       bool write_headers, char decimal_separator, std::string_view time_format,
                       std::string_view date_format, const std::vector<FieldDescriptor>& fields) override;
  void GetTextIndexParams(TDataCursor& cursor, std::vector<std::string>& stop_words, std::string& space_chars,
                          std::string& include_chars) override;
  void SaveToStream(TDataCursor& cursor, std::vector<uint8_t>& stream, bool progress_wanted, uint8_t mode) override;
  void LoadFromStream(TDataCursor& cursor, const uint8_t* stream, size_t size, bool load_error_handler_set,
                      bool progress_wanted, uint8_t mode) override;
  bool RepairTable(TDataCursor& cursor, bool verify_only, bool owner_stamping, bool rebuild_indexes, bool log_wanted,
                   bool steps_wanted) override;
  void UpgradeTable(TDataCursor& cursor, uint8_t flag1, uint8_t flag2) override;

 private:
  [[noreturn]] static void Unavailable(const char* operation);

  // The server's cursor, created in the cursor's folder on first need.
  uint32_t EnsureHandle(TDataCursor& cursor);
  // One exchange for `cursor`: `items` follow the handle; the server's
  // callbacks during it go to the cursor. Answers the reply's payload.
  std::vector<uint8_t> Request(TDataCursor& cursor, uint16_t code, const ItemWriter& items_after_handle);

  // The position items: the bookmark the cursor stands on and its two ends.
  void AddPosition(TDataCursor& cursor, ItemWriter& items) const;
  // The state block that ends every reply that moves the cursor.
  void ReadState(TDataCursor& cursor, ItemReader& in);
  // The table's headers and definitions, sent with the first open of a table.
  void ReadTableHeaders(TDataCursor& cursor, ItemReader& in);
  // The rest of an opening: the headers (when they came), the state block
  // and the index number, then the layout they describe.
  void ReadOpening(TDataCursor& cursor, ItemReader& in, bool with_headers);
  // The next or prior record, from the kept reply while it lasts.
  uint16_t ReadAhead(TDataCursor& cursor, uint16_t code, uint8_t* buffer);
  // Asks for the block after the kept one while the kept one is served,
  // from where the client will stand after its last record.
  void SendNextAhead(TDataCursor& cursor, uint16_t code);
  uint16_t ReadRecordReply(TDataCursor& cursor, ItemReader& in, uint8_t* buffer);
  // The index definitions after an index was added or removed (tables file).
  void ReadIndexDefinitions(TDataCursor& cursor, ItemReader& in);
  // DELETEINDEX (of `name`) or DELETEALLINDEXES, and the client's table after it.
  void RemoveIndexes(TDataCursor& cursor, uint16_t code, std::string_view name);
  // A filter request that answers the cursor's state (blobs file).
  void FilterRequest(TDataCursor& cursor, uint16_t code, uint32_t handle);

  TRemoteSession& client_;
  uint64_t requests_sent_ = 0;
  // The code of the last request that moved the cursor: the kept reply of
  // a read-ahead serves further reads only while it still names that read.
  uint16_t position_code_ = 0;
  std::vector<uint8_t> kept_;
  size_t kept_at_ = 0;
  // The records the kept block was asked for (a whole block holds that many).
  int32_t kept_count_ = 0;
  // The session's ticket of the next block asked for ahead (0: none), and
  // the records it asks for.
  uint64_t ahead_ = 0;
  int32_t ahead_count_ = 0;
  ItemReader* adopting_ = nullptr;  // the statement's reply while adopting a result
};

// The record BLOB block of an append or modify: the cursor's changed BLOB
// copies that `record` refers to (all of one record), each with the
// server's handle, its release mark, its size and contents. 8963 when they
// belong to different records.
void WriteRecordBlobs(TDataCursor& cursor, const uint8_t* record, ItemWriter& out);
// The record as the server knows it: a BLOB field naming one of the client's
// open buffers names the server's buffer behind it instead.
std::vector<uint8_t> RecordForServer(TDataCursor& cursor, const uint8_t* record);
// The BLOB contents that follow a cloned record, one per BLOB field that
// names a server buffer, in field order: each becomes a temporary write
// buffer of the cursor holding that contents and tied to the server's buffer,
// and the field names it (posting the copy stores the contents).
void AdoptCloneBlobs(TDataCursor& cursor, uint8_t* record, ItemReader& in);
// After the server took a post's BLOBs: the copies are as stored, and the
// temporary ones are freed (the server freed its own).
void RecordBlobsPosted(TDataCursor& cursor);

// The server's callbacks during one of a cursor's requests, given to the
// cursor's handlers.
class CursorCallbacks : public RemoteCallbackTarget {
 public:
  explicit CursorCallbacks(TDataCursor& cursor) : cursor_(cursor) {}
  bool FilterRecord(const uint8_t* record, uint32_t size, int32_t record_number) override;
  void Progress(int percent) override;
  void SteppedProgress(const std::string& step, int percent) override;
  void Log(const std::string& text) override;
  void DataLost(uint8_t cause, const std::string& context, bool& go_on, bool& stop_asking) override;
  uint8_t LoadError(const uint8_t* stream_record, const uint8_t* table_record, uint32_t size, int32_t record_id,
                    uint8_t operation, bool retry, const std::exception_ptr& error) override;

 private:
  TDataCursor& cursor_;
};

}  // namespace kvdb
