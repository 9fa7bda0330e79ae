// Wide (UTF-16) text in engine values.
#include "engine/expr/wide_text.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/locales.h"

namespace kvdb {

// Moves text between stored UTF-16LE bytes, UTF-16 strings and Windows-1252, and cuts, compares,
// matches, case-maps and counts it in UTF-16. WideTextOf leads in from a value: wide bytes go
// through ReadWideUnits, narrow text through WidenText. SetWideValue leads back and sizes the
// value before WriteWideUnits fills it. Loops that step by character rely on ICU's U16_NEXT, which
// takes a surrogate pair as one step.
std::u16string ReadWideUnits(const uint8_t* bytes, size_t size) {
  std::u16string out;
  if (!bytes) return out;
  // The division drops an odd last byte: a field read with its physical size of 21 for 10
  // characters gives 10 units.
  const size_t units = size / 2;
  size_t n = 0;
  while (n < units && GetU16(bytes + 2 * n) != 0) ++n;
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = char16_t(GetU16(bytes + 2 * i));
  return out;
}

void WriteWideUnits(std::u16string_view units, uint8_t* out) {
  for (size_t i = 0; i < units.size(); ++i) PutU16(out + 2 * i, uint16_t(units[i]));
  PutU16(out + 2 * units.size(), 0);
}

std::u16string WideUnitsOf(const EngineValue& v) {
  if (v.IsNull || v.DataType == dtNull) return {};
  return ReadWideUnits(v.data(), std::min(v.Size, v.ValueCapacity()));
}

std::u16string WidenText(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  // One byte becomes one unit, so the length is known beforehand. The cast keeps bytes from 0x80
  // up from turning negative where char is signed.
  for (size_t i = 0; i < text.size(); ++i) out[i] = Windows1252ToUnicode(uint8_t(text[i]));
  return out;
}

std::string NarrowText(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    // Advances i itself. A surrogate pair comes out as one code point and so narrows to a single
    // "?", not two.
    U16_NEXT(text.data(), i, text.size(), c);
    out.push_back(char(UnicodeToWindows1252(char32_t(c))));
  }
  return out;
}

std::u16string WideTextOf(const EngineValue& v) {
  if (v.IsNull || v.DataType == dtNull) return {};
  if (IsWideValue(v)) return WideUnitsOf(v);
  return WidenText(v.Text());
}

void SetWideValue(EngineValue& v, std::u16string_view units) {
  // Three units take 8 bytes, the zero unit included. The 64-bit sum shows when a text exceeds the
  // 32-bit Size; it is then cut to the largest even size, terminator included.
  const uint64_t bytes = 2 * uint64_t(units.size()) + 2;
  const uint32_t size = bytes > UINT32_MAX ? UINT32_MAX - 1 : uint32_t(bytes);
  const size_t n = (size - 2) / 2;
  v.DataType = dtString;
  v.SubType = dstWideChar;
  v.Scale = 0;
  v.SetValueSize(size);
  WriteWideUnits(units.substr(0, n), v.data());
  v.IsNull = n == 0;
}

size_t WideCutLength(std::u16string_view units, size_t max_units) {
  if (units.size() <= max_units) return units.size();
  size_t n = max_units;
  // A high surrogate whose low half would be cut away goes with it.
  if (n > 0 && U16_IS_LEAD(units[n - 1]) && U16_IS_TRAIL(units[n])) --n;
  return n;
}

int CompareWideText(uint32_t locale, std::u16string_view a, std::u16string_view b, bool ignore_case) {
  return CompareLocaleWideText(locale, a, b, ignore_case);
}

namespace {

// One character (a code point's units) at `i`; advances `i`.
std::u16string_view NextChar(std::u16string_view s, size_t& i) {
  // i must lie inside s: U16_NEXT reads that unit unchecked and uses the length only to look for a
  // pair's second half.
  const size_t from = i;
  UChar32 c;
  U16_NEXT(s.data(), i, s.size(), c);
  (void)c;
  return s.substr(from, i - from);
}

bool SameWideChar(uint32_t locale, std::u16string_view a, std::u16string_view b) {
  return a == b || (locale != 0 && CompareLocaleWideText(locale, a, b, false) == 0);
}

}  // namespace

bool MatchesWideLikePattern(uint32_t locale, std::u16string_view text, std::u16string_view pattern, char16_t escape) {
  size_t t = 0, p = 0;
  // The last % met and the text position where its run ends for now; npos means there is nothing
  // to go back to.
  size_t star_p = std::u16string_view::npos, star_t = 0;
  // Matches the pattern's character at `from` against the text's next one
  // and steps past both; `_` stands for any character unless it is literal.
  auto match_one = [&](size_t from, bool underscore_is_any) {
    size_t pn = from, tn = t;
    const std::u16string_view pc = NextChar(pattern, pn);
    const std::u16string_view tc = NextChar(text, tn);
    if (!(underscore_is_any && pc == u"_") && !SameWideChar(locale, tc, pc)) return false;
    p = pn;
    t = tn;
    return true;
  };
  for (;;) {
    if (p < pattern.size() && pattern[p] == u'%' && p + 1 == pattern.size() && escape != u'%') return true;
    bool mismatch = false;
    if (t >= text.size()) {
      if (p >= pattern.size()) return true;
      mismatch = true;
    } else if (p < pattern.size() && escape != 0 && pattern[p] == escape) {
      // The escaped character is a literal; an escape at the very end matches nothing.
      mismatch = p + 1 >= pattern.size() || !match_one(p + 1, false);
    } else if (p < pattern.size() && pattern[p] == u'%') {
      star_p = p;
      star_t = t;
      ++p;
    } else if (p < pattern.size()) {
      mismatch = !match_one(p, true);
    } else {
      // Pattern used up with text left: for "acc" against "a%c", the % first takes nothing, then
      // goes back to take the first c.
      mismatch = true;
    }
    if (mismatch) {
      if (star_p == std::u16string_view::npos) return false;
      // Going back to the % itself lets the next pass record it again with a run one character
      // longer, so star_p can be cleared. If the text has run out by then, the cleared star_p ends
      // the search with false.
      p = star_p;
      size_t next = star_t;
      NextChar(text, next);
      t = next;
      star_p = std::u16string_view::npos;
    }
  }
}

namespace {

template <typename Map>
std::u16string MapCase(std::u16string_view text, Map map) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    UChar32 m = map(c);
    // A mapping that would change the unit count keeps the character.
    if (U16_LENGTH(m) != U16_LENGTH(c)) m = c;
    if (m <= 0xFFFF) {
      out.push_back(char16_t(m));
    } else {
      out.push_back(char16_t(U16_LEAD(m)));
      out.push_back(char16_t(U16_TRAIL(m)));
    }
  }
  return out;
}

}  // namespace

// u_toupper maps single code points, so ß stays ß rather than growing to SS.
std::u16string WideUpperCase(std::u16string_view text) {
  return MapCase(text, [](UChar32 c) { return u_toupper(c); });
}
std::u16string WideLowerCase(std::u16string_view text) {
  return MapCase(text, [](UChar32 c) { return u_tolower(c); });
}

size_t WideCharacterCount(std::u16string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) NextChar(text, i);
  return n;
}

// For a surrogate pair followed by "a", chars 1 gives offset 2.
size_t WideUnitOffset(std::u16string_view text, size_t chars) {
  size_t i = 0;
  for (size_t k = 0; k < chars && i < text.size(); ++k) NextChar(text, i);
  return i;
}

}  // namespace kvdb
