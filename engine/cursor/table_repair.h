// Repair and verification of a table (TDataCursor::RepairTable and its
// helpers, defined in table_repair.cpp).
//
// The repair opens the closed table through its cursor without the header
// checks, mends the three headers, walks every record slot (record IDs, record
// hashes, BLOB chains, index paths, full-text words), checks the index trees,
// rebuilds the indexes when anything about them was wrong and finally sets the
// table's counters. Every finding is one log line of the cursor; a verify-only
// run reports the same findings and changes nothing on disk.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/engine_file.h"

namespace kvdb {

class TDataCursor;

// The highest record ID and auto-increment value: a counter standing on it
// cannot give another value without wrapping.
constexpr int32_t kHighestCounterValue = 2147483647;

// What a repair keeps on its cursor while it runs (TDataCursor::RepairWalk).
// `record_ids` stays sorted; a block's mark equals `chain_mark` only while
// the chain walk that set it runs, so a walk that meets its own mark has
// found a loop.
struct RepairWalkState {
  // The run's file services (read-ahead, no refresh); null between runs.
  FileCursorServices* services = nullptr;
  // The record IDs met so far, sorted.
  std::vector<int32_t> record_ids;
  // Per BLOB block: the mark of the last chain walk that passed it.
  std::vector<uint32_t> block_marks;
  uint32_t chain_mark = 0;
};

// The date and time of the start and end lines, in the process's form.
std::string RepairTimeText();

// File services of the repair's own walks over a table it holds exclusively:
// scans read ahead, nothing is ever refreshed (no other user can change the
// table), and the files' header findings become the cursor's log lines.
class RepairFileServices : public FileCursorServices {
 public:
  explicit RepairFileServices(TDataCursor& cursor) : cursor_(cursor) {}
  uint32_t GetReadAheadCount(ReadDirection direction) override;
  uint32_t GetBlobReadAheadCount() override { return blob_read_ahead_; }
  bool RefreshTable() override { return false; }
  void LogLine(const std::string& line) override;
  // The BLOB blocks the next block read may bring in at once.
  void SetBlobReadAhead(uint32_t blocks) { blob_read_ahead_ = blocks == 0 ? 1 : blocks; }

 private:
  TDataCursor& cursor_;
  uint32_t blob_read_ahead_ = 1;
};

}  // namespace kvdb
