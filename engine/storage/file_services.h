// What the table files need of the layers above them, and the engine values
// they read: the cursor's services (read-ahead, refresh, log lines), the open
// table that owns the files (names, encryption, transactions, the commit
// journal's hooks around every write), and the settings taken from the engine.
// The layers above implement these; the files see nothing else of them.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvdb {

class TBufferedFile;

using Digest16 = std::array<uint8_t, 16>;

// Direction of a read-ahead.
enum class ReadDirection : uint8_t { kNone = 0, kForward = 1, kBackward = 2 };

// What a table file needs of the cursor working on its table. The cursor layer
// implements it; a null pointer means "no cursor" (internal and test use):
// no read-ahead, no refresh, repair lines dropped.
class FileCursorServices {
 public:
  virtual ~FileCursorServices() = default;
  // Records (or BLOB blocks) the cursor wants read at once in a direction.
  virtual uint32_t GetReadAheadCount(ReadDirection direction) = 0;
  virtual uint32_t GetBlobReadAheadCount() = 0;
  // Brings the table up to date before a cache miss reads the disk: takes the
  // table read lock when no table lock is held and re-reads the headers when
  // the data header's change counter moved (which drops every cached buffer).
  // Returns true when the headers had changed.
  virtual bool RefreshTable() = 0;
  // One line of a verify or repair log.
  virtual void LogLine(const std::string& line) = 0;
};

// What a table file needs of the open table that owns it (TDataTable).
class TableFileOwner {
 public:
  virtual ~TableFileOwner() = default;
  virtual std::string GetName() const = 0;          // the table in messages
  virtual std::string GetDatabaseName() const = 0;  // the folder in messages
  virtual bool IsEncrypted() const = 0;
  // Whole 8-byte blocks with the table key; a tail under 8 bytes stays plain.
  virtual void EncryptBuffer(uint8_t* buffer, uint32_t length) = 0;
  virtual void DecryptBuffer(uint8_t* buffer, uint32_t length) = 0;
  virtual void MarkWritten() = 0;       // a file of the table was changed
  virtual bool HasWritten() const = 0;  // since the files were opened
  virtual bool InTransaction() const = 0;
  // Whether a full cache grows instead of writing dirty buffers: a write in
  // the middle of a change or a transaction would put a part of it on disk.
  virtual bool DefersSpills() const { return InTransaction(); }
  // Whether, right now, dirty buffers that the cache budget cannot hold may
  // go to a private spill file of the table file (read back on demand and
  // written to the table at the next flush) instead of making the cache grow.
  virtual bool CanSpill() const { return false; }
  // The folder for spill files (they have no name there).
  virtual std::string SpillFolder() const { return std::string(); }
  virtual bool ForceBufferFlush() const = 0;       // the session's setting
  virtual bool StrictChangeDetection() const = 0;  // the session's setting
  // Whether this process now holds a table lock that keeps every other
  // writer (and a rollback of another's journal) away from the files, so
  // that none of them can shrink while it reads.
  virtual bool HoldsReadGuard() const { return false; }
  // Around every write of a table file (a negative length: a cut at offset),
  // so that the commit journal can record what the write replaces. Before
  // answers whether it opened a journal unit for this one write, which After
  // then closes (rolling the write back when it failed).
  virtual bool BeforeFileWrite(TBufferedFile& file, int64_t offset, int64_t length) { return false; }
  // Whether BeforeFileWrite and AfterFileWrite have anything to do for this
  // table's writes (no journal can cover them otherwise).
  virtual bool JournalsWrites() const { return false; }
  // Whether nobody else can write the table's files right now (exclusive
  // use, or the table write lock held): only then may a flush write back
  // the bytes between dirty buffers as it read them.
  virtual bool WritesAlone() const { return false; }
  // The same for a write of which only `changed` (offset, length) regions
  // differ from what the file holds.
  virtual bool BeforeFileWriteRegions(TBufferedFile& file, const std::vector<std::pair<int64_t, int64_t>>& changed) {
    return false;
  }
  virtual void AfterFileWrite(bool own_unit, bool ok) {}
  // The bytes a flush about to write [offset, offset + length) whole would
  // otherwise read from the file, when the write's journal unit holds them
  // as the file has them now. Lend: a block the caller fills and writes
  // (null when not held in one piece); Copy: into the caller's block.
  virtual uint8_t* LendHeldBytes(TBufferedFile& file, int64_t offset, uint32_t length) { return nullptr; }
  virtual bool CopyHeldBytes(TBufferedFile& file, int64_t offset, uint32_t length, uint8_t* into) { return false; }
  // Memory of at least `length` bytes that the write's journal unit held
  // and needs no more, for a flush to fill and write one stretch in (null
  // when there is none): it costs no fresh pages.
  virtual uint8_t* SpareHeldBytes(uint32_t length) { return nullptr; }
};

// The engine values the table files read; filled from the engine at
// construction (CurrentTableFileSettings) and replaceable for tests.
struct TableFileSettings {
  Digest16 signature_digest{};          // MD5 of the configured EngineSignature
  Digest16 default_signature_digest{};  // MD5 of the default signature text
  uint64_t max_file_size = 4000000000ULL;
  uint32_t max_record_count = 200000000;
  uint64_t lock_top = 0xFFFFFFFFULL;
  uint32_t max_data_buffer_size = 32768, max_data_buffer_count = 8192;
  uint32_t max_index_buffer_size = 65536, max_index_buffer_count = 8192;
  uint32_t max_blob_buffer_size = 32768, max_blob_buffer_count = 8192;
  uint32_t max_transaction_buffer_size = 4u << 20;
  // Buffers that take more memory than their disk form (index pages in
  // fixed slots, up to about eight times their disk size) may take in that
  // form the disk size of this many buffers; past it the least recently used
  // are parked. 0: as many as the cache's budget holds, and at least 64: the
  // working forms take no more memory than the cache's budget.
  uint32_t expanded_buffers = 0;
  // Bytes of a table file that its reads may keep mapped. A fault maps the
  // pages around the one touched as well, and on some machines each page
  // mapped costs more than a system read: a file read here and there all
  // over keeps only this much mapped and reads the rest. 0: no mapped reads.
  uint32_t mapped_bytes = 1u << 20;
};
TableFileSettings CurrentTableFileSettings();

// Table format version of the files this engine writes.
constexpr uint8_t kTableFormatVersion = 6;
// The open-time check of a header's version and signature: 0 when accepted,
// 12035 for a version the engine knows, else 12036.
uint16_t CheckVersionAndSignature(uint8_t version, const Digest16& signature, const TableFileSettings& settings);

}  // namespace kvdb
