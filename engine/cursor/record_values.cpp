// Defaults, constraints, counter steps and record hashes of a table's records.
//
// Values live in a record as a not-null byte at the field's offset followed by
// the value in the field's physical size (little-endian numbers, day numbers,
// milliseconds, zero-terminated text). Nothing here touches a file.
#include "engine/cursor/record_values.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "engine/core/md5.h"
#include "engine/core/numeric_routines.h"
#include "engine/core/os_services.h"
#include "engine/core/text_routines.h"
#include "engine/expr/value.h"

namespace kvdb::record_values {
namespace {

// The field's not-null byte and value bytes lie inside the record.
bool FieldFits(const FieldDescriptor& f, uint32_t record_size) {
  return f.offset >= kRecordHeaderSize && uint32_t(f.offset) + 1u + f.physical_size <= record_size;
}

bool SameWord(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char a = text[i];
    if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
    if (a != word[i]) return false;
  }
  return true;
}

// The text of a text field's value: up to the first zero, never past the field.
std::string_view FieldText(const FieldDescriptor& f, const uint8_t* value) {
  const char* chars = reinterpret_cast<const char*>(value);
  const void* end = std::memchr(chars, 0, f.physical_size);
  return std::string_view(chars, end ? size_t(static_cast<const char*>(end) - chars) : f.physical_size);
}

bool ParseInteger(std::string_view text, int64_t low, int64_t high, int64_t& out) {
  int64_t v = 0;
  if (!ParseLargeIntText(text, v) || v < low || v > high) return false;
  out = v;
  return true;
}

template <typename Reader, typename T>
bool ReadCanonical(Reader read, std::string_view text, T& out) {
  try {
    out = read(text);
    return true;
  } catch (const ConversionError&) {
    return false;
  }
}

// Converts a default text into the field's value bytes (physical size).
bool DefaultValue(const FieldDescriptor& f, const std::string& text, const RecordClock& now, uint32_t locale,
                  uint8_t* value) {
  switch (f.data_type) {
    case dtString: {
      std::string source = SameWord(text, "CURRENT_GUID") ? NewGUIDText() : text;
      if (f.sub_type == dstWideChar) {
        // Defaults are engine text; a wide field holds UTF-16 units.
        std::string wide(2 * source.size() + 2, '\0');
        for (size_t i = 0; i < source.size(); ++i)
          PutU16(reinterpret_cast<uint8_t*>(wide.data()) + 2 * i, Windows1252ToUnicode(uint8_t(source[i])));
        source = std::move(wide);
      }
      return StoreTextValue(f, reinterpret_cast<const uint8_t*>(source.c_str()), value, locale);
    }
    case dtDate: {
      int32_t day = now.day;
      if (!SameWord(text, "CURRENT_DATE") && !ReadCanonical(TextToDayNumber, text, day)) return false;
      PutI32(value, day);
      return true;
    }
    case dtBoolean: {
      bool flag = false;
      if (!ParseBooleanText(text, flag)) return false;
      PutU16(value, flag ? 1 : 0);
      return true;
    }
    case dtSmallInt: {
      int64_t v = 0;
      if (!ParseInteger(text, MinSmallInt, MaxSmallInt, v)) return false;
      PutI16(value, int16_t(v));
      return true;
    }
    case dtWord: {
      int64_t v = 0;
      if (!ParseInteger(text, MinWord, MaxWord, v)) return false;
      PutU16(value, uint16_t(v));
      return true;
    }
    case dtInteger: {
      int64_t v = 0;
      if (!ParseInteger(text, MinInteger, MaxInteger, v)) return false;
      PutI32(value, int32_t(v));
      return true;
    }
    case dtLargeInt: {
      int64_t v = 0;
      if (!ParseLargeIntText(text, v)) return false;
      PutI64(value, v);
      return true;
    }
    case dtFloat: {
      double v = 0;
      if (!ParseFloatText(text, v)) return false;
      PutF64(value, v);
      return true;
    }
    case dtBcd: {
      Currency c = 0;
      if (!ParseCurrencyText(text, c)) return false;
      CurrencyToBcdBytes(c, f.decimals, value);
      return true;
    }
    case dtTime: {
      int32_t msecs = now.msecs;
      if (!SameWord(text, "CURRENT_TIME") && !ReadCanonical(TextToTimeMSecs, text, msecs)) return false;
      PutI32(value, msecs);
      return true;
    }
    case dtTimeStamp: {
      double stamp = 0;
      if (SameWord(text, "CURRENT_TIMESTAMP")) {
        stamp = double(int64_t(now.day) * kMSecsPerDay + now.msecs);
      } else if (SameWord(text, "CURRENT_DATE")) {
        stamp = double(int64_t(now.day) * kMSecsPerDay);
      } else if (SameWord(text, "CURRENT_TIME")) {
        stamp = double(now.msecs);
      } else if (!ReadCanonical(TextToTimestampMSecs, text, stamp)) {
        return false;
      }
      PutF64(value, stamp);
      return true;
    }
    default:
      // Byte fields with a default become not null with zero bytes.
      return true;
  }
}

template <typename T>
bool Passes(T value, T limit, LimitKind which) {
  return which == LimitKind::kMinimum ? !(value < limit) : !(value > limit);
}

bool PassesTextLimit(std::string_view text, const std::string& limit, LimitKind which, uint32_t locale) {
  const int c = CompareLocaleText(locale, text, limit, false);
  return which == LimitKind::kMinimum ? c >= 0 : c <= 0;
}

}  // namespace

int32_t NextCounterValue(int32_t n) { return (n >= MaxInteger || n < 0) ? 1 : n + 1; }

int32_t CounterAfterWrite(int32_t last, int32_t written) {
  if (written == NextCounterValue(last)) return written;
  return std::max(last, written);
}

RecordClock CurrentRecordClock() { return RecordClock{CurrentDayNumber(), CurrentTimeMSecs()}; }

void ApplyDefaults(const std::vector<FieldDescriptor>& fields, uint32_t record_size, uint8_t* record,
                   const RecordClock& now, uint32_t locale) {
  for (const FieldDescriptor& f : fields) {
    if (f.default_value.empty() || f.data_type == dtBlob || !FieldFits(f, record_size)) continue;
    uint8_t* value = record + f.offset + 1;
    std::memset(value, 0, f.physical_size);
    if (DefaultValue(f, f.default_value, now, locale, value)) {
      record[f.offset] = 1;
    } else {
      std::memset(value, 0, f.physical_size);
      record[f.offset] = 0;
    }
  }
}

bool StoreTextValue(const FieldDescriptor& f, const uint8_t* value, uint8_t* dst, uint32_t locale) {
  const size_t size = f.physical_size;
  std::memset(dst, 0, size);
  if (size == 0) return false;
  if (f.sub_type == dstWideChar) {
    // UTF-16 units: the text ends at its first zero unit, never at a zero
    // byte (the high byte of every Latin letter is one).
    const size_t room = (size - 1) / 2;
    size_t units = 0;
    while (units < room && GetU16(value + 2 * units) != 0) ++units;
    // A text cut at the field's size never keeps the first half of a
    // surrogate pair without its second.
    if (units > 0 && U16_IS_LEAD(GetU16(value + 2 * (units - 1)))) --units;
    std::memcpy(dst, value, 2 * units);
    while (units > 0 && GetU16(dst + 2 * (units - 1)) == 0x20) PutU16(dst + 2 * --units, 0);
    if (f.char_case == 1 || f.char_case == 2) {
      for (size_t i = 0; i < units; ++i) {
        const uint16_t unit = GetU16(dst + 2 * i);
        if (U16_IS_SURROGATE(unit)) continue;
        const UChar32 mapped = f.char_case == 1 ? u_tolower(UChar32(unit)) : u_toupper(UChar32(unit));
        if (mapped <= 0xFFFF && !U_IS_SURROGATE(mapped)) PutU16(dst + 2 * i, uint16_t(mapped));
      }
    }
    return GetU16(dst) != 0;
  }
  // The text ends at its first zero byte, and the field keeps room for its
  // terminator.
  const void* zero = std::memchr(value, 0, size - 1);
  size_t len = zero ? size_t(static_cast<const uint8_t*>(zero) - value) : size - 1;
  std::memcpy(dst, value, len);
  if (f.sub_type != dstFixedChar) {
    while (len > 0 && dst[len - 1] == ' ') dst[--len] = 0;
  }
  if (f.char_case == 1) {
    LowerCaseLocale(locale, reinterpret_cast<char*>(dst));
  } else if (f.char_case == 2) {
    UpperCaseLocale(locale, reinterpret_cast<char*>(dst));
  }
  return dst[0] != 0;
}

bool PassesLimit(const std::string& limit, LimitKind which, const FieldDescriptor& f, uint32_t locale,
                 const uint8_t* value) {
  switch (f.data_type) {
    case dtString: return PassesTextLimit(FieldText(f, value), limit, which, locale);
    case dtDate: {
      int32_t l = 0;
      return !ReadCanonical(TextToDayNumber, limit, l) || Passes(GetI32(value), l, which);
    }
    case dtTime: {
      int32_t l = 0;
      return !ReadCanonical(TextToTimeMSecs, limit, l) || Passes(GetI32(value), l, which);
    }
    case dtTimeStamp: {
      double l = 0;
      return !ReadCanonical(TextToTimestampMSecs, limit, l) || Passes(GetF64(value), l, which);
    }
    case dtBoolean: {
      bool l = false;
      return !ParseBooleanText(limit, l) || Passes<int>(GetU16(value) != 0, l ? 1 : 0, which);
    }
    case dtSmallInt: {
      int64_t l = 0;
      return !ParseLargeIntText(limit, l) || Passes<int64_t>(GetI16(value), l, which);
    }
    case dtWord: {
      int64_t l = 0;
      return !ParseLargeIntText(limit, l) || Passes<int64_t>(GetU16(value), l, which);
    }
    case dtInteger: {
      int64_t l = 0;
      return !ParseLargeIntText(limit, l) || Passes<int64_t>(GetI32(value), l, which);
    }
    case dtLargeInt: {
      int64_t l = 0;
      return !ParseLargeIntText(limit, l) || Passes<int64_t>(GetI64(value), l, which);
    }
    case dtFloat: {
      double l = 0;
      return !ParseFloatText(limit, l) || Passes(GetF64(value), l, which);
    }
    case dtBcd: {
      Currency l = 0;
      return !ParseCurrencyText(limit, l) || Passes<int64_t>(BcdBytesToCurrency(value), l, which);
    }
    default: return true;
  }
}

ConstraintFailure CheckConstraints(const std::vector<FieldDescriptor>& fields, uint32_t record_size, uint32_t locale,
                                   const uint8_t* record) {
  for (const FieldDescriptor& f : fields) {
    if (!f.required && f.min_value.empty() && f.max_value.empty()) continue;
    if (!FieldFits(f, record_size)) continue;
    const bool is_null = record[f.offset] == 0;
    if (f.required && is_null) return {KVDB_REQDERR, &f};
    if (is_null) {
      if (f.data_type != dtString) continue;
      // A null text compares as an empty text, whatever bytes a caller's
      // buffer holds behind the cleared not-null byte.
      if (!f.min_value.empty() && !PassesTextLimit({}, f.min_value, LimitKind::kMinimum, locale))
        return {KVDB_MINVALERR, &f};
      if (!f.max_value.empty() && !PassesTextLimit({}, f.max_value, LimitKind::kMaximum, locale))
        return {KVDB_MAXVALERR, &f};
      continue;
    }
    const uint8_t* value = record + f.offset + 1;
    if (!f.min_value.empty() && !PassesLimit(f.min_value, LimitKind::kMinimum, f, locale, value))
      return {KVDB_MINVALERR, &f};
    if (!f.max_value.empty() && !PassesLimit(f.max_value, LimitKind::kMaximum, f, locale, value))
      return {KVDB_MAXVALERR, &f};
  }
  return {};
}

bool HashNeedsMask(const std::vector<FieldDescriptor>& fields, bool live_result) {
  if (live_result) return true;
  for (const FieldDescriptor& f : fields)
    if (f.data_type == dtBlob) return true;
  return false;
}

namespace {

// The stretches of a record that its masked hash is taken over, in order:
// the fields that are neither BLOB nor hidden, those that follow each other
// joined into one stretch (a record of many short fields would otherwise pay
// a copy for each). `take(begin, end)` for each.
template <typename Take>
void ForEachMaskStretch(const std::vector<FieldDescriptor>& fields, uint32_t record_size, Take&& take) {
  size_t from = 0, end = 0;
  for (const FieldDescriptor& f : fields) {
    if (f.data_type == dtBlob || f.hidden || !FieldFits(f, record_size)) continue;
    const size_t at = f.offset, after = at + size_t(f.physical_size) + 1u;
    if (at == end && end != 0) {
      end = after;
      continue;
    }
    if (end > from) take(from, end);
    from = at;
    end = after;
  }
  if (end > from) take(from, end);
}

// The record's copy in `scratch` that the masked hash is taken over: only
// the fields that are neither BLOB nor hidden, zeros elsewhere.
void MaskRecord(const std::vector<FieldDescriptor>& fields, uint32_t record_size, const uint8_t* record,
                uint8_t* scratch) {
  std::memset(scratch, 0, record_size);
  ForEachMaskStretch(fields, record_size,
                     [&](size_t from, size_t end) { std::memcpy(scratch + from, record + from, end - from); });
}

// The same stretches found once for a batch of records of one layout, and
// the copy made from them.
using MaskStretches = std::vector<std::pair<size_t, size_t>>;

void ApplyMask(const MaskStretches& stretches, uint32_t record_size, const uint8_t* record, uint8_t* scratch) {
  std::memset(scratch, 0, record_size);
  for (const auto& [from, end] : stretches) std::memcpy(scratch + from, record + from, end - from);
}

}  // namespace

void ComputeRecordHash(const std::vector<FieldDescriptor>& fields, uint32_t record_size, bool masked,
                       const uint8_t* record, uint8_t* scratch, Digest16& digest) {
  if (record_size <= kRecordHeaderSize) {
    MD5Buffer(record, 0, digest.data());
    return;
  }
  const uint32_t body = record_size - kRecordHeaderSize;
  if (!masked) {
    MD5Buffer(record + kRecordHeaderSize, body, digest.data());
    return;
  }
  MaskRecord(fields, record_size, record, scratch);
  MD5Buffer(scratch + kRecordHeaderSize, body, digest.data());
}

void ComputeRecordHashes(const std::vector<FieldDescriptor>& fields, uint32_t record_size, bool masked,
                         const uint8_t* first, size_t stride, size_t count, std::vector<uint8_t>& scratch,
                         Digest16* digests) {
  const size_t body = record_size > kRecordHeaderSize ? record_size - kRecordHeaderSize : 0;
  // A batch at a time: enough for the widest lanes several times over,
  // small enough that its masked copies stay in the cache.
  constexpr size_t kBatch = 64;
  if (masked && scratch.size() < kBatch * size_t(record_size)) scratch.resize(kBatch * size_t(record_size));
  MD5Message messages[kBatch];
  MaskStretches stretches;
  if (masked && body != 0)
    ForEachMaskStretch(fields, record_size, [&](size_t from, size_t end) { stretches.emplace_back(from, end); });
  for (size_t done = 0; done < count; done += kBatch) {
    const size_t n = std::min(kBatch, count - done);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* record = first + (done + i) * stride;
      if (masked && body != 0) {
        uint8_t* copy = scratch.data() + i * size_t(record_size);
        ApplyMask(stretches, record_size, record, copy);
        record = copy;
      }
      messages[i] = {body != 0 ? record + kRecordHeaderSize : record, body, digests[done + i].data()};
    }
    MD5Many(messages, n);
  }
}

}  // namespace kvdb::record_values
