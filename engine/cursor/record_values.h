// Values a record gets from its table's definition rather than from its
// writer: defaults of a new record, the required/minimum/maximum constraints,
// the step of the record-ID and auto-increment counters, and the record hash
// that tells a writer whether someone else changed the record since it was
// read.
//
// Everything here is a pure function of the field descriptors, the table's
// locale and a record buffer (the layout of a cursor's record buffers), so
// the cursor's change operations and their tests share one definition. The
// field descriptors come from the table files, which checked every field's
// place in the record at open; these routines still skip a field that would
// not fit the record instead of reading or writing past it.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "engine/storage/data_file.h"

namespace kvdb {

namespace record_values {

// ---- counters (record IDs and auto-increment values) ----

// The value after `n`: n + 1, and 1 after 2147483647 (also for a counter a
// damaged header left negative: it starts again at 1).
int32_t NextCounterValue(int32_t n);
// The counter after a record was written with `written`: the larger of the
// two, except that the value that stepped over the wrap (1 after 2147483647)
// becomes the counter, so that the next step continues at 2 instead of
// handing out 1 again and again.
int32_t CounterAfterWrite(int32_t last, int32_t written);

// ---- defaults ----

// "Now" for the CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP defaults:
// day number (1 = 0001-01-01) and milliseconds since midnight.
struct RecordClock {
  int32_t day = 0;
  int32_t msecs = 0;
};
RecordClock CurrentRecordClock();

// Stores the default of every field that has a default text (BLOB fields
// excepted) into `record` as a non-null value. The record is not cleared
// first. A default that does not convert leaves its field null. A text
// default is stored by the same rules as any text value (StoreTextValue), so
// that a record copied value by value keeps exactly its bytes.
void ApplyDefaults(const std::vector<FieldDescriptor>& fields, uint32_t record_size, uint8_t* record,
                   const RecordClock& now, uint32_t locale);

// ---- text values ----

// Stores a text value into a text field's value bytes (physical size, zeroed
// first): up to the field's room, ended by the first zero character (a zero
// byte, or a zero 16-bit unit in a wide-character field), trailing blanks cut
// (not for fixed-width text), cased by the field's character case with the
// table's locale. Answers whether the value is not null (its first character
// is not zero). `value` must hold a terminated text or the field's size.
bool StoreTextValue(const FieldDescriptor& field, const uint8_t* value, uint8_t* dst, uint32_t locale);

// ---- constraints ----

enum class LimitKind : int { kMinimum = 1, kMaximum = 2 };

// Whether `value` (the field's stored bytes; for text the zero-terminated
// characters) passes the limit text: a minimum fails below the limit, a
// maximum above it, equality passes. Text compares by the locale's collation;
// a type without an order, or a limit that does not convert, passes.
bool PassesLimit(const std::string& limit, LimitKind which, const FieldDescriptor& field, uint32_t locale,
                 const uint8_t* value);

// The first constraint a record breaks, in field order: a required field that
// is null (9732) before its minimum (9730) and maximum (9731). A null text is
// compared as an empty text; other null values pass the limits.
struct ConstraintFailure {
  uint16_t code = 0;  // 0: the record passes
  const FieldDescriptor* field = nullptr;
};
ConstraintFailure CheckConstraints(const std::vector<FieldDescriptor>& fields, uint32_t record_size, uint32_t locale,
                                   const uint8_t* record);

// ---- record hash ----

// Whether the hash must leave out BLOB fields and hidden fields: always for a
// table with BLOB fields (their references change with every write of the
// BLOB) and for the rows of a live result.
bool HashNeedsMask(const std::vector<FieldDescriptor>& fields, bool live_result);
// The MD5 digest of the record's bytes after its header. With `masked`, the
// digest is taken over a copy in `scratch` (record size bytes) in which only
// the fields that are neither BLOB nor hidden are kept.
void ComputeRecordHash(const std::vector<FieldDescriptor>& fields, uint32_t record_size, bool masked,
                       const uint8_t* record, uint8_t* scratch, Digest16& digest);
// The digests of `count` records of one table lying `stride` bytes apart from
// `first`, each the same as ComputeRecordHash gives: the records are hashed
// many at once. `scratch` grows to hold the masked copies it needs.
void ComputeRecordHashes(const std::vector<FieldDescriptor>& fields, uint32_t record_size, bool masked,
                         const uint8_t* first, size_t stride, size_t count, std::vector<uint8_t>& scratch,
                         Digest16* digests);

}  // namespace record_values
}  // namespace kvdb
