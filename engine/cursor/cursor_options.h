// The options of the cursor's operations that take more than a flag or two:
// each caller names what it sets, the rest keeps its default.
#pragma once
#include <cstdint>

#include "engine/cursor/cursor_callbacks.h"

namespace kvdb {

class TExpToken;

// How AppendRecord writes a record: `reposition` makes it current;
// `keep_record_number`, `keep_autoinc` keep the record number, ID and
// counters the record brings (copies and loads); `skip_unique_check` trusts
// the caller that no unique key repeats; `compute_hash` computes the record
// hash (else the record's own is kept); `digest_hint` offers a digest worked
// out beforehand, taken only when the record's bytes are the ones it was
// worked out for.
struct AppendDigestHint {
  const uint8_t* record = nullptr;  // the whole record as the append would write it
  const uint8_t* digest = nullptr;  // 16 bytes
};
struct RecordAppendOptions {
  bool reposition = true;
  bool keep_record_number = false;
  bool keep_autoinc = false;
  bool skip_unique_check = false;
  bool compute_hash = true;
  const AppendDigestHint* digest_hint = nullptr;
};

// How ModifyRecord writes a record: `unlock_after` releases the edit's record
// lock, `reposition` makes the record current again.
struct RecordModifyOptions {
  bool unlock_after = true;
  bool skip_unique_check = false;
  bool reposition = true;
};

// What OpenBlob opens a field's BLOB for.
enum BlobMode : uint8_t { kBlobRead = 1, kBlobWrite = 2, kBlobTriggerView = 3 };

// How OpenBlob opens a field's BLOB: `no_request` opens a remote cursor's
// buffer without asking the server, `temporary` makes a buffer that goes
// with the next free, `use_table_field` numbers the field among the table's
// fields rather than the cursor's.
struct BlobOpenOptions {
  bool no_request = false;
  bool temporary = false;
  bool use_table_field = false;
  uint8_t mode = kBlobRead;  // a BlobMode
};

// What RepairTable does: `verify_only` checks without mending;
// `owner_stamping` gives BLOB blocks of another serial the field's serial
// instead of cutting them (upgrades); `rebuild_indexes` rebuilds every index
// whatever the checks find. The two wanted flags only travel to a server.
struct RepairOptions {
  bool verify_only = false;
  bool owner_stamping = false;
  bool rebuild_indexes = false;
  bool log_wanted = false;
  bool steps_wanted = false;
};

// The chain a repair's record walk checks: the record it belongs to and the
// serial its blocks carry; the flags as in RepairOptions.
struct BlobChainCheck {
  bool verify_only = false;
  bool owner_stamping = false;
  int32_t record_id = 0;
  int32_t record_number = 0;
  uint32_t serial = 0;
};

// How an index is added: `delete_duplicates` removes the records a unique
// index refuses (else the build fails on them); the data-loss question and
// the progress callback are asked when wanted.
struct IndexAddOptions {
  bool delete_duplicates = true;
  bool data_loss_wanted = false;
  bool progress_wanted = false;
};

// A filter to add: from its text, else from `expression` (owned by the
// filter when `owns_expression`), else the callback. `no_partial_compare` and
// `case_insensitive` set how its string comparisons go; `estimate` has the
// optimiser estimate rows and costs too; `late` filters stay at the end of the list.
struct FilterAddOptions {
  bool no_partial_compare = false;
  bool case_insensitive = false;
  bool estimate = false;
  bool late = false;
  FilterCallback callback;
  bool owns_expression = false;
  TExpToken* expression = nullptr;
};

// How ALTER TABLE runs: `no_backup` keeps no copy of the table as it was.
struct AlterOptions {
  bool no_backup = false;
  bool progress_wanted = false;
  bool data_loss_wanted = false;
};

}  // namespace kvdb
