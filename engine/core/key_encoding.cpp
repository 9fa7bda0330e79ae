// Index-key encodings. Integers are written big-endian with the sign bit
// flipped; floats as their IEEE bytes with the sign bit set (non-negative) or
// all bytes complemented (negative), so unsigned byte order is numeric order.
#include "engine/core/key_encoding.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <bit>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/locales.h"
#include "engine/core/numeric_routines.h"

namespace kvdb {

// Turns stored field values into fixed-width key bytes and, for numbers, back again.
// EncodeKeyField picks the conversion by field type: it loads a number from its stored bytes and
// passes it to that type's encoder, while strings are written straight into the slot and
// zero-filled to the field's size. Each decoder undoes its encoder's bit change, so the two must
// change together. The counting functions at the end work on finished key bytes.
void EncodeIntegerKey(int32_t value, uint8_t* out) { PutBE32(out, uint32_t(value) ^ 0x80000000u); }

void EncodeSmallIntKey(int16_t value, uint8_t* out) { PutBE16(out, uint16_t(uint16_t(value) ^ 0x8000u)); }

void EncodeWordKey(uint16_t value, uint8_t* out) { PutBE16(out, value); }

void EncodeLargeIntKey(int64_t value, uint8_t* out) { PutBE64(out, uint64_t(value) ^ 0x8000000000000000ull); }

void EncodeCurrencyKey(int64_t currency, uint8_t* out) { EncodeLargeIntKey(currency, out); }

void EncodeFloatKey(double value, uint8_t* out) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  // Written as a negated test so that NaN, which fails every comparison, lands here too. Negative
  // zero also does, and as its sign bit is already set it gets the same key as 0.0.
  if (!(value < 0.0)) {
    bits |= 0x8000000000000000ull;
  } else {
    // A larger magnitude must sort lower: -1.0 (BFF0...) becomes 400F FFFF..., and -2.0 (C000...)
    // becomes 3FFF FFFF..., which is smaller.
    bits = ~bits;
  }
  PutBE64(out, bits);
}

int32_t DecodeIntegerKey(const uint8_t* in) { return int32_t(GetBE32(in) ^ 0x80000000u); }
int16_t DecodeSmallIntKey(const uint8_t* in) { return int16_t(GetBE16(in) ^ 0x8000u); }
uint16_t DecodeWordKey(const uint8_t* in) { return GetBE16(in); }
int64_t DecodeLargeIntKey(const uint8_t* in) { return int64_t(GetBE64(in) ^ 0x8000000000000000ull); }
int64_t DecodeCurrencyKey(const uint8_t* in) { return DecodeLargeIntKey(in); }

double DecodeFloatKey(const uint8_t* in) {
  uint64_t bits = GetBE64(in);
  // The top bit tells which branch encoded the key: set means not negative, clear means
  // complemented.
  if (bits & 0x8000000000000000ull) {
    bits &= ~0x8000000000000000ull;
  } else {
    bits = ~bits;
  }
  return std::bit_cast<double>(bits);
}

namespace {

// UTF-16 little-endian units up to the first zero unit; upper-cased one unit at
// a time (simple case mapping keeps the length).
void EncodeWideString(uint32_t physical_size, const uint8_t* value, uint8_t* slot, bool case_insensitive) {
  uint32_t i = 0;
  // With an odd size the last byte is no whole unit; it is not read, and the fill below zeroes it.
  for (; i + 1 < physical_size; i += 2) {
    uint16_t unit = GetU16(value + i);
    if (unit == 0) break;
    if (case_insensitive) {
      UChar32 upper = u_toupper(UChar32(unit));
      if (upper <= 0xFFFF && !U_IS_SURROGATE(unit)) unit = uint16_t(upper);
    }
    PutU16(slot + i, unit);
  }
  // Equal strings get equal keys, whatever bytes follow the terminator in the record.
  std::memset(slot + i, 0, physical_size - i);
}

}  // namespace

void EncodeKeyField(EngineDataType type, uint32_t physical_size, const uint8_t* value, uint8_t* slot, uint32_t locale,
                    bool case_insensitive, EngineDataSubType subtype) {
  switch (type) {
    case dtString: {
      if (subtype == dstWideChar) {
        EncodeWideString(physical_size, value, slot, case_insensitive);
        return;
      }
      // Copy bounded by the field's size; the caller's record stays as it is.
      const uint8_t* end = static_cast<const uint8_t*>(std::memchr(value, 0, physical_size));
      // A string that fills its field has no terminator, so the whole field counts.
      size_t n = end ? size_t(end - value) : physical_size;
      if (case_insensitive) {
        const uint8_t* upper = UpperCaseTable(locale);
        for (size_t i = 0; i < n; ++i) slot[i] = upper[value[i]];
      } else {
        std::memcpy(slot, value, n);
      }
      std::memset(slot + n, 0, physical_size - n);
      return;
    }
    case dtDate:
    case dtInteger:
    case dtTime: EncodeIntegerKey(GetI32(value), slot); return;
    case dtBoolean:
    case dtWord: EncodeWordKey(GetU16(value), slot); return;
    case dtSmallInt: EncodeSmallIntKey(GetI16(value), slot); return;
    case dtFloat:
    case dtTimeStamp: EncodeFloatKey(GetF64(value), slot); return;
    case dtBcd: EncodeCurrencyKey(BcdToCurrency(value), slot); return;
    case dtLargeInt: EncodeLargeIntKey(GetI64(value), slot); return;
    // Other types keep their stored bytes, and so sort in that byte order.
    default: std::memcpy(slot, value, physical_size); return;
  }
}

uint32_t CountSameLeadingBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint32_t limit = n < 254 ? n : 254;
  uint32_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

uint32_t CountTrailingZeros(const uint8_t* key, uint32_t n) {
  uint32_t limit = n < 254 ? n : 254;
  // As i stays below n, the index never passes the key's start; 80 05 00 00 gives 2, and n = 0
  // reads nothing.
  uint32_t i = 0;
  while (i < limit && key[n - 1 - i] == 0) ++i;
  return i;
}

void ZeroBytes(uint8_t* buffer, uint32_t n) { std::memset(buffer, 0, n); }

}  // namespace kvdb
