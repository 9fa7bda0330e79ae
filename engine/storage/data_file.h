// The data file of a table: header, field descriptors and fixed-size records.
//
// Layout: a 512-byte header (never encrypted), one 768-byte field descriptor
// per field (encrypted as one block with the table key when the table is
// encrypted), then the physical records 1, 2, ... of RecordSize bytes each,
// every record encrypted on its own. Deleted records form a chain through the
// int32 at record offset 1, headed by the header's first free record.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/large_memory.h"
#include "engine/storage/buffer_cache.h"

namespace kvdb {

constexpr uint32_t kDataHeaderSize = 512;
constexpr uint32_t kFieldDescriptorSize = 768;
constexpr uint32_t kMaxFieldCount = 1024;
constexpr uint32_t kMaxBlobFieldCount = 128;
constexpr uint32_t kMaxRecordSize = 65535;  // exclusive
constexpr uint32_t kMaxFieldNameLength = 60;
constexpr uint32_t kMaxTextLength = 100;  // descriptions, value texts
constexpr uint32_t kMaxSemaphore = 1024;
// Days between 30 December 1899 and the engine's day 1 (0001-01-01) less one:
// the stored last-updated value is the local time minus this.
constexpr double kLastUpdatedShift = 693594.0;
constexpr int16_t kRecordIdFieldNumber = -1;
constexpr int16_t kRecordHashFieldNumber = -2;

// The 512-byte data header. Offsets in the encoder are the file format.
struct DataFileHeader {
  static constexpr uint32_t kEncodedLength = kDataHeaderSize;
  int32_t change_counter = 0;     // 0
  uint8_t version = 0;            // 8
  Digest16 signature{};           // 9
  int32_t first_free = 0;         // 25: head of the deleted-record chain
  int32_t next_record = 1;        // 29: physical record count + 1
  int32_t last_record_id = 0;     // 33
  int32_t last_autoinc = 0;       // 37
  int32_t record_count = 0;       // 41: active records
  uint16_t record_size = 0;       // 45
  uint16_t field_count = 0;       // 47
  uint16_t blob_field_count = 0;  // 49
  uint32_t blob_block_size = 0;   // 51
  uint32_t blob_serial = 0;       // 55
  uint32_t index_page_size = 0;   // 59
  double last_updated = 0;        // 63: local time minus 693,594
  std::string description;        // 71: length byte + 100
  uint8_t encrypted = 0;          // 172
  Digest16 password_check{};      // 173
  uint32_t locale_id = 0;         // 189
  uint16_t user_major = 0;        // 193
  uint16_t user_minor = 0;        // 195
  uint8_t header_changed = 0;     // 197: written, ignored when read

  void EncodeTo(uint8_t* out) const;
  // Structural decode; values are checked by TDataFile at open and in verify.
  bool DecodeFrom(const uint8_t* in, size_t size);
};

// One 768-byte field descriptor; cursors use the same record in memory.
struct FieldDescriptor {
  static constexpr uint32_t kEncodedLength = kFieldDescriptorSize;
  static constexpr uint32_t kRoomSize = 282;
  int16_t number = 0;                     // 0
  std::string name;                       // 2: length byte + 60
  std::string description;                // 63: length byte + 100
  uint8_t data_type = 0;                  // 164
  uint8_t sub_type = 0;                   // 165
  uint16_t size = 0;                      // 166: strings, bytes, varbytes
  uint8_t decimals = 0;                   // 168: BCD
  uint16_t physical_size = 0;             // 169
  uint8_t physical_decimals = 0;          // 171
  uint16_t offset = 0;                    // 172: the not-null byte in the record
  uint8_t required = 0;                   // 174
  uint8_t char_case = 0;                  // 175: 0 unchanged, 1 lower, 2 upper
  std::string min_value;                  // 176
  std::string max_value;                  // 277
  std::string default_value;              // 378
  uint8_t blob_compression = 0;           // 479
  uint8_t computed = 0;                   // 480
  const void* expression = nullptr;       // 481: in-memory only, stored as 0
  uint8_t hidden = 0;                     // 485
  std::array<uint8_t, kRoomSize> room{};  // 486: cursor values, kept as found

  // What the cursor and the components keep in the room after `hidden`:
  // origin "table.field" (486), origin field number (587), position in the
  // table's descriptor list, 1-based (589), origin database (591).
  bool IsHidden() const { return hidden != 0; }
  void SetHidden(bool on) { hidden = on ? 1 : 0; }
  std::string Origin() const;
  void SetOrigin(std::string_view text);
  int16_t OriginFieldNumber() const;
  void SetOriginFieldNumber(int16_t number);
  uint16_t Position() const;
  void SetPosition(uint16_t position);
  std::string OriginDatabase() const;
  void SetOriginDatabase(std::string_view text);

  void EncodeTo(uint8_t* out) const;
  bool DecodeFrom(const uint8_t* in, size_t size);

  // Offsets of the room's items within the room (record offset - 486).
  static constexpr uint32_t kOriginAt = 0;
  static constexpr uint32_t kOriginFieldNumberAt = 101;
  static constexpr uint32_t kPositionAt = 103;
  static constexpr uint32_t kOriginDatabaseAt = 105;
};

// Key bytes of a field (without its not-null byte).
uint32_t DescriptorKeySize(const FieldDescriptor& field);
// Record size of a definition: 25 + sum(physical + 1) of stored fields,
// rounded up to 8. Returns the unrounded-overflow-safe 32-bit value.
uint32_t ComputeRecordSize(const std::vector<FieldDescriptor>& fields);
// A name may start with a letter, "_" or a character 128-254.
bool ValidNameStart(const std::string& name);
// Trimmed, case-insensitive (Windows-1252) name comparison.
bool SameName(const std::string& a, const std::string& b);

// Record header accessors over a record image (the record buffer's layout).
inline uint8_t RecordStatus(const uint8_t* rec) { return rec[0]; }
int32_t RecordNextFree(const uint8_t* rec);  // the chain link when deleted, else 0
int32_t RecordNumberField(const uint8_t* rec);
int32_t RecordIdOf(const uint8_t* rec);

// One cached record.
class TRecord : public TBuffer {
 public:
  explicit TRecord(TBufferedFile* owner) : TBuffer(owner) {}
  TRecord(TBufferedFile* owner, uint8_t* lent, size_t capacity)
      : TBuffer(owner, lent, capacity), lent_(lent), lent_capacity_(capacity) {}
  void ClearForLoad(uint32_t kind) override;
  bool LoadFromDisk(uint8_t* image) override;
  void SaveToDisk(uint8_t* image) override;

  uint8_t GetStatus() const { return data_[0]; }
  void SetStatus(uint8_t status);
  int32_t GetNextFree() const { return RecordNextFree(data_.data()); }
  void SetNextFree(int32_t next);
  void SetOwnNumber(int32_t number);  // not a change: readers' bookkeeping
  int32_t GetRecordID() const { return RecordIdOf(data_.data()); }
  void SetRecordID(int32_t id);
  Digest16 GetRecordHash() const;
  void SetRecordHash(const Digest16& hash);

 private:
  friend class TDataFile;
  uint8_t* lent_ = nullptr;  // the slab bytes it was made with (nil: its own)
  size_t lent_capacity_ = 0;
};

class TDataFile final : public THeaderedFile<DataFileHeader> {
 public:
  explicit TDataFile(TableFileOwner* owner);
  ~TDataFile() override;

  // --- buffered-file kind ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  TBuffer* CreateBuffer() override;
  void DisposeBuffer(TBuffer* b) override;
  [[noreturn]] void RaiseCorrupt() const override;
  void CheckCanGrow() override;
  void AddBuffer() override;
  uint32_t GetMaxBuffers() const override;
  uint32_t GetMaxReadAhead() const override;
  uint32_t GetDiskBufferSize() const override { return header_.record_size; }
  uint32_t GetBufferSize() const override { return header_.record_size; }
  uint32_t BufferMemory() const override;
  int64_t GetDataOffset() const override {
    return int64_t(kDataHeaderSize) + int64_t(kFieldDescriptorSize) * header_.field_count;
  }
  uint32_t GetBufferCount() const override;
  uint32_t GetScanDepth() const override { return 4; }
  uint32_t GetGrowStep() const override { return 64; }
  uint32_t GetReadAheadCount(FileCursorServices* cursor, ReadDirection direction) override;
  // Shorter windows cost little to cache and are likely read again.
  uint32_t HoldsWindowsFrom() const override { return 8; }

  // Copies record `number` into the `size` bytes at `target` (bytes past the
  // record size read as zero): from the cache, from the held read-ahead
  // window, or read with read-ahead in `direction`. False, with nothing
  // copied, when the table's headers changed during a miss (the caller
  // starts its step again).
  bool CopyRecord(FileCursorServices* cursor, uint32_t number, ReadDirection direction, uint8_t* target, uint32_t size);
  // Record `number` (GetRecordSize() bytes) where it can be read as it is,
  // without a load or a system call: the cached buffer (made the most
  // recent, as a hit of GetBuffer makes it), or the bytes of an unencrypted
  // in-memory file for a record the cache does not hold. Only for a reader
  // that copies it at once and whose table nobody else writes meanwhile;
  // nullptr: CopyRecord reads it.
  const uint8_t* ReadyRecord(uint32_t number);
  // Record `number` where memory holds it now: the cached buffer, or the
  // window HoldWholeFile read. No load, no system call; nullptr otherwise
  // (and during a savepoint or a spill, which may hold a newer image). For a
  // reader under its table's read lock that reads it before the cache is
  // used again.
  const uint8_t* RecordInMemory(uint32_t number);
  // Record `number` as the last gather read it (GatherBuffers), for a record
  // the cache does not hold; nullptr otherwise. The same reader's terms as
  // RecordInMemory.
  const uint8_t* GatheredRecord(uint32_t number) const {
    return number == 0 || number > GetBufferCount() || FindCached(number) ? nullptr : GatheredImage(number);
  }
  // Every record as the window HoldWholeFile read holds it, one after
  // another `stride` bytes apart, when that window holds them all; nullptr
  // otherwise. The cache may hold a newer image of a record (FindCached):
  // RecordInMemory answers for those.
  const uint8_t* WholeFileInMemory(uint32_t& stride) const;
  // ReadyRecord for a walker that keeps, between its steps, the run of
  // records around the last one it read whose images lie one after another
  // in the in-memory file and none of which the cache holds changed: a
  // record of the run is then found without a lookup, while the file's cache
  // stamp stays.
  // A walk in index order goes back and forth between a few pieces of the
  // file: the last few runs are kept.
  struct RecordRun {
    static constexpr uint32_t kRuns = 4;
    CacheStamp stamp;
    uint32_t stride = 0;
    uint32_t next = 0;  // the run replaced next
    std::array<uint32_t, kRuns> first{};
    std::array<uint32_t, kRuns> count{};
    std::array<const uint8_t*, kRuns> base{};
  };
  const uint8_t* ReadyRecord(uint32_t number, RecordRun& run) {
    if (run.stamp == Stamp() && !InSavepoint() && SpilledCount() == 0) {
      for (uint32_t i = 0; i < RecordRun::kRuns; ++i) {
        const uint32_t at = number - run.first[i];
        if (at < run.count[i]) return run.base[i] + size_t(at) * run.stride;
      }
    }
    return ReadyRecordRun(number, run);
  }

  // --- life ---
  void Open() override;        // reads and checks header and descriptors
  void CreateFile() override;  // fresh header in memory, written by the table
  void Close() override;
  bool WriteHeader(bool force) override;
  void Truncate() override;
  void VerifyHeader() override;
  // Verify or repair header and descriptors. Both leave the mended layout in
  // memory (a verification's is never written: header and descriptor writes
  // are off until the file closes), so that the records can be walked by
  // what the file really holds.
  bool RepairHeader(FileCursorServices* log, bool verify_only) override;
  // Whether the record size holds the record header and every field.
  bool RecordLayoutUsable() const;
  void ReadDescriptors();
  bool WriteDescriptors();
  // Open for verify or repair: only the version, signature and field count
  // are enforced at open, so that the repair can mend the rest. Otherwise the
  // record size and every field's place in the record are checked at open.
  void SetRepairOpen(bool on) { repair_open_ = on; }
  // Open as the result of a query: its fields may be computed ones. A stored
  // table never holds such a field, so elsewhere the flag marks a damaged file.
  void SetQueryResultOpen(bool on) { query_result_open_ = on; }
  // Verification hooks: whether a locale id is installed, and whether a value
  // text is valid for a field. Unset: the engine's IsValidLocale and
  // CheckDefaultValue.
  using LocaleCheck = bool (*)(uint32_t locale_id);
  using ValueCheck = bool (*)(const FieldDescriptor& field, const std::string& text);
  void SetVerifyHooks(LocaleCheck locale, ValueCheck value) {
    locale_check_ = locale;
    value_check_ = value;
  }

  // --- definition ---
  void SetDescriptors(const std::vector<FieldDescriptor>& fields);  // 9498, 9477
  void SetHeaderInfo(uint32_t locale_id, uint16_t user_major, uint16_t user_minor, int32_t last_autoinc,
                     uint32_t blob_block_size, uint32_t index_page_size, const std::string& description,
                     const Digest16& password_check, bool encrypted);
  void UpdateFieldDescriptor(int slot, const FieldDescriptor& field);
  // slot 0-based; -1 and -2 give the system descriptors; nullptr outside.
  const FieldDescriptor* GetFieldDescriptor(int slot) const;
  const FieldDescriptor* FindFieldDescriptor(int number) const;
  const FieldDescriptor* FindFieldByName(const std::string& name) const;
  int GetFieldNumber(const std::string& name) const;  // -1, -2, 0 when missing
  const std::vector<FieldDescriptor>& Descriptors() const { return fields_; }

  // --- header values ---
  int32_t GetRecordCount() const { return header_.record_count; }
  // Blocks of record memory taken so far (the one made at open included).
  size_t RecordSlabCount() const { return record_slabs_.size(); }
  void SetRecordCount(int32_t n);
  void IncRecordCount();
  void DecRecordCount();
  int32_t GetLastRecordID() const { return header_.last_record_id; }
  void SetLastRecordID(int32_t id);
  int32_t NextRecordID();  // + 1, wrapping from 2,147,483,647 to 1
  int32_t GetLastAutoInc() const { return header_.last_autoinc; }
  void SetLastAutoInc(int32_t v);
  uint32_t NextBlobSerial();  // + 1 with the same wrap
  uint32_t GetBlobSerial() const { return header_.blob_serial; }
  // The head of the deleted-record chain, or the next record number when empty.
  int32_t GetFirstFreeRecord() const;
  void SetFirstFreeRecord(int32_t n);
  uint32_t GetFieldCount() const { return header_.field_count; }
  uint32_t GetBlobFieldCount() const { return header_.blob_field_count; }
  uint32_t GetRecordSize() const { return header_.record_size; }
  uint32_t GetBlobBlockSize() const { return header_.blob_block_size; }
  uint32_t GetIndexPageSize() const { return header_.index_page_size; }
  uint32_t GetLocaleID() const { return header_.locale_id; }
  uint16_t GetUserMajorVersion() const { return header_.user_major; }
  uint16_t GetUserMinorVersion() const { return header_.user_minor; }
  const std::string& GetDescription() const { return header_.description; }
  double GetLastUpdated() const { return header_.last_updated + kLastUpdatedShift; }
  bool IsEncrypted() const { return header_.encrypted != 0; }
  const Digest16& GetPasswordCheck() const { return header_.password_check; }
  bool AreDescriptorsChanged() const { return descriptors_changed_; }
  // Bytes before the first record as the header stands now (backup copies this).
  int64_t HeaderAreaSize() const { return GetDataOffset(); }

  // --- free records ---
  // Takes the record a new row goes to: the chain head after checking that it
  // really is a deleted record inside the file (8962 otherwise, so that a bad
  // chain never overwrites a live record), else appends. The record comes
  // back pinned, with its status still as found; the caller fills it. With
  // `fill` (record-size bytes) the record comes back holding them, changed:
  // an appended record is then never zero-filled first.
  TRecord* TakeFreeRecord(FileCursorServices* cursor, bool* appended, const uint8_t* fill = nullptr);
  // Marks a pinned record deleted and puts it at the head of the chain.
  void FreeRecord(TRecord* record);
  // Appends a record of `image` (record-size bytes, written as they are)
  // straight into the file's bytes, past the cache: for an unencrypted
  // in-memory file open exclusively, with no deleted record to reuse and no
  // savepoint or spill under way. There the file's bytes are all the cache
  // the record needs: nothing is allocated, evicted or flushed for it, and
  // readers take it from the file (ReadyRecord). Returns its number, or 0
  // when the append must go through the cache (TakeFreeRecord).
  uint32_t AppendPastCache(const uint8_t* image);
  // Appends `count` records of `images` (record-size bytes each, one after
  // another, as the table holds them; encrypted here for an encrypted table,
  // in place) straight into the file with one write, past the cache: for a
  // file open exclusively with no deleted record to reuse and no savepoint
  // or spill under way, such as the new table a restructure fills. Returns
  // the number of the first, or 0 when they must go through the cache.
  uint32_t AppendRecordsPastCache(uint8_t* images, uint32_t count);

  // --- byte locks on the file ---
  bool LockRecordByte(bool lock, uint32_t record_number);
  bool LockAllRecords(bool lock);
  // The all-records range taken over the `owned` record locks this table
  // holds, and its release that keeps the records in `keep` locked.
  bool EscalateRecordLocks(size_t owned);
  bool ReleaseEscalatedLocks(const std::vector<uint32_t>& keep);
  // Releases the lock bytes of `records` (each held through this file) in as
  // few system calls as their neighbours allow; returns the records still
  // held (empty when all went).
  std::vector<uint32_t> UnlockRecordBytes(const std::vector<uint32_t>& records);
  bool LockSemaphoreByte(bool lock, uint32_t semaphore);  // 1..1024
  uint64_t RecordLockOffset(uint32_t n) const { return settings_.lock_top - n; }
  uint64_t SemaphoreLockOffset(uint32_t n) const { return settings_.lock_top - settings_.max_record_count - n; }

  // --- remote tables: filled from the server's replies ---
  // The remote session hands over the reply items; the file is never opened.
  void SetRemoteHeader(const uint8_t* header, size_t size);                   // 8961
  void SetRemoteDescriptor(uint32_t slot, const uint8_t* item, size_t size);  // 8961
  // The header and descriptors a server sent, checked as those of a file.
  void CheckRemoteLayout();
  void SetRemoteCounts(int32_t physical_count, int32_t last_autoinc, double last_updated, int32_t record_count);

  // --- remote tables: the table password item of newer servers ---
  void SetTablePassword(const std::string& p) { table_password_ = p; }
  const std::string& TablePassword() const { return table_password_; }

 private:
  const uint8_t* ReadyRecordRun(uint32_t number, RecordRun& run);
  void CheckHeaderAtOpen();
  void CheckDescriptorLayout();
  bool ValueTextValid(const FieldDescriptor& f, const std::string& text) const;
  template <typename T>
  void SetValue(T& field, T value) {
    if (field != value) {
      field = value;
      header_.header_changed = 1;
    }
  }

  // The cached records come from slabs: a scan that fills the cache then
  // allocates once per slab, not an object and its bytes per record. A slab
  // holds `count` record objects and `count` x `bytes_each` record bytes;
  // the slabs go once no record of them is cached.
  struct RecordSlot {
    alignas(TRecord) unsigned char object[sizeof(TRecord)];
  };
  struct RecordSlab {
    std::unique_ptr<RecordSlot[]> objects;
    FilledBytes bytes;
    size_t count = 0;
    size_t bytes_each = 0;
    size_t used = 0;  // slots handed out at least once
  };
  struct FreeRecordSlot {
    void* object;
    uint8_t* bytes;
    size_t capacity;
  };
  std::vector<RecordSlab> record_slabs_;
  std::vector<FreeRecordSlot> free_record_slots_;
  size_t live_records_ = 0;
  bool first_slab_kept_ = false;  // record_slabs_[0] was made at open and stays
  void AddRecordSlab(size_t count, size_t bytes_each);
  void MakeFirstRecordSlab();
  // Frees the slabs once no record of them is cached (the file closed).
  void DropRecordSlabs();

  std::vector<FieldDescriptor> fields_;
  bool descriptors_changed_ = false;
  FieldDescriptor record_id_field_;
  FieldDescriptor record_hash_field_;
  LocaleCheck locale_check_ = nullptr;
  ValueCheck value_check_ = nullptr;
  std::string table_password_;
  bool repair_open_ = false;
  bool query_result_open_ = false;
  bool layout_in_memory_ = false;  // a verification's derived layout: never written
};

}  // namespace kvdb
