// A stand-in for the open table that owns the table files, for the file tests:
// names, an optional Blowfish key, the written flag, transaction and session
// flags, and a cursor that counts refreshes and collects log lines.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/blowfish.h"
#include "engine/core/md5.h"
#include "engine/storage/engine_file.h"

namespace kvdb::test {

class FakeTable : public TableFileOwner {
 public:
  std::string GetName() const override { return "Items"; }
  std::string GetDatabaseName() const override { return "Inventory"; }
  bool IsEncrypted() const override { return cipher_ != nullptr; }
  void EncryptBuffer(uint8_t* b, uint32_t n) override { cipher_->EncryptBuffer(b, n); }
  void DecryptBuffer(uint8_t* b, uint32_t n) override { cipher_->DecryptBuffer(b, n); }
  void MarkWritten() override { written = true; }
  bool HasWritten() const override { return written; }
  bool InTransaction() const override { return in_transaction; }
  bool ForceBufferFlush() const override { return force_flush; }
  bool StrictChangeDetection() const override { return strict; }
  bool CanSpill() const override { return can_spill; }
  bool HoldsReadGuard() const override { return read_guard; }
  bool WritesAlone() const override { return writes_alone; }
  bool JournalsWrites() const override { return journals; }
  bool BeforeFileWrite(TBufferedFile&, int64_t offset, int64_t length) override {
    journaled_writes.emplace_back(offset, length);
    return false;
  }

  void SetPassword(const std::string& password) {
    MD5Digest key = MD5String(password);
    cipher_ = CipherContext::Create(key.data(), key.size());
  }

  bool written = false;
  bool in_transaction = false;
  bool force_flush = false;
  bool strict = false;
  bool can_spill = false;
  bool read_guard = false;  // as if a table lock kept other writers out
  bool writes_alone = false;
  bool journals = false;                                      // as if a commit journal covered the writes
  std::vector<std::pair<int64_t, int64_t>> journaled_writes;  // (offset, length) told before each

 private:
  std::unique_ptr<CipherContext> cipher_;
};

class FakeCursor : public FileCursorServices {
 public:
  uint32_t GetReadAheadCount(ReadDirection) override { return read_ahead; }
  uint32_t GetBlobReadAheadCount() override { return blob_read_ahead; }
  bool RefreshTable() override {
    ++refreshes;
    return headers_changed;
  }
  void LogLine(const std::string& line) override { lines.push_back(line); }

  uint32_t read_ahead = 1;
  uint32_t blob_read_ahead = 1;
  bool headers_changed = false;
  int refreshes = 0;
  std::vector<std::string> lines;
};

}  // namespace kvdb::test
