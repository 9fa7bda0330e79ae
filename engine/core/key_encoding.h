// Index-key encodings: numbers become big-endian bytes whose unsigned order is
// their numeric order, so the B-tree compares keys with a plain byte compare
// (strings excepted, which compare by the table's collation). Also the counts
// that leaf-key compression stores in one byte.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/core/data_types.h"

namespace kvdb {

constexpr size_t kIntegerKeySize = 4;
constexpr size_t kSmallIntKeySize = 2;
constexpr size_t kWordKeySize = 2;
constexpr size_t kLargeIntKeySize = 8;
constexpr size_t kCurrencyKeySize = 8;
constexpr size_t kFloatKeySize = 8;

// Sign bit flipped, so negative values sort below non-negative ones.
void EncodeIntegerKey(int32_t value, uint8_t* out);
void EncodeSmallIntKey(int16_t value, uint8_t* out);
void EncodeWordKey(uint16_t value, uint8_t* out);
void EncodeLargeIntKey(int64_t value, uint8_t* out);
// The 64-bit currency integer (value x 10,000).
void EncodeCurrencyKey(int64_t currency, uint8_t* out);
// Not less than 0 (negative zero included): top bit set; negative: all bytes complemented.
void EncodeFloatKey(double value, uint8_t* out);

// The inverses, for key ranges and diagnostics. Negative zero decodes as 0.0.
int32_t DecodeIntegerKey(const uint8_t* in);
int16_t DecodeSmallIntKey(const uint8_t* in);
uint16_t DecodeWordKey(const uint8_t* in);
int64_t DecodeLargeIntKey(const uint8_t* in);
int64_t DecodeCurrencyKey(const uint8_t* in);
double DecodeFloatKey(const uint8_t* in);

// Writes one field's value into its key slot (the bytes after the not-null byte:
// 8 for BCD, held as currency, otherwise the field's physical size; the engine's
// FieldKeySize). `value` holds the field's stored bytes (`physical_size` of them).
// A string is copied up to its terminator and zero-padded, never past the field's
// size; with `case_insensitive` it is upper-cased by `locale` on the way, the
// caller's value staying untouched. A wide-character string (UTF-16, subtype
// dstWideChar) ends at its first zero unit, not its first zero byte.
void EncodeKeyField(EngineDataType type, uint32_t physical_size, const uint8_t* value, uint8_t* slot, uint32_t locale,
                    bool case_insensitive, EngineDataSubType subtype = dstNone);

// Leaf-key compression counts, capped at n and at 254 (they are stored in a byte).
uint32_t CountSameLeadingBytes(const uint8_t* a, const uint8_t* b, uint32_t n);
// Zero bytes at the end of the n-byte key starting at `key`.
uint32_t CountTrailingZeros(const uint8_t* key, uint32_t n);
void ZeroBytes(uint8_t* buffer, uint32_t n);

}  // namespace kvdb
