// Wide (UTF-16) text in engine values.
//
// A wide-string field (subtype dstWideChar) holds UTF-16LE units in the
// record. In an expression its value is a string value of that subtype: the
// units followed by a zero unit, Size counting both bytes of every unit and of
// the terminator. A column read straight from a record may carry the field's
// physical size (2 x characters + 1) instead; readers stop at the first zero
// unit or at Size / 2 units, whichever comes first.
//
// When a wide text meets a narrow one (Windows-1252), the narrow one is widened
// and the operation works on UTF-16; its result is wide. Narrowing maps every
// character that Windows-1252 lacks to "?".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expr/value.h"

namespace kvdb {

// A string value of the wide subtype.
inline bool IsWideValue(const EngineValue& v) { return v.DataType == dtString && v.SubType == dstWideChar; }

// The units of a wide value (up to its zero unit, never past Size or the
// buffer); a NULL value reads as empty.
std::u16string WideUnitsOf(const EngineValue& v);
// The text of any string or memo value as UTF-16: wide values as they are,
// narrow ones widened; a NULL value reads as empty.
std::u16string WideTextOf(const EngineValue& v);

// Windows-1252 to UTF-16 and back.
std::u16string WidenText(std::string_view text);
std::string NarrowText(std::u16string_view text);

// Reads UTF-16LE units from bytes: up to the first zero unit, at most
// size / 2 units.
std::u16string ReadWideUnits(const uint8_t* bytes, size_t size);
// Writes units and a zero unit (2 x size + 2 bytes).
void WriteWideUnits(std::u16string_view units, uint8_t* out);

// Makes `v` a wide string value holding `units` (type, subtype, size, bytes,
// terminator); an empty text makes it NULL, as for narrow text results.
void SetWideValue(EngineValue& v, std::u16string_view units);

// The number of units of `units` that fit `max_units` without ending between
// the two halves of a surrogate pair.
size_t WideCutLength(std::u16string_view units, size_t max_units);

// Comparison under a locale (0: code-unit order).
int CompareWideText(uint32_t locale, std::u16string_view a, std::u16string_view b, bool ignore_case);

// LIKE over UTF-16: "%" any run, "_" one character (a surrogate pair is one),
// `escape` (0: none) makes the next character literal; under a locale
// characters compare with accents ignored, as narrow text does.
bool MatchesWideLikePattern(uint32_t locale, std::u16string_view text, std::u16string_view pattern, char16_t escape);

// Simple (one character to one character) upper and lower case of every
// code point, surrogate pairs included.
std::u16string WideUpperCase(std::u16string_view text);
std::u16string WideLowerCase(std::u16string_view text);

// Characters (code points) of a UTF-16 text: a pair counts once.
size_t WideCharacterCount(std::u16string_view text);
// Unit offset of character number `chars` (0-based) from the start; the
// text's length when it has fewer characters.
size_t WideUnitOffset(std::u16string_view text, size_t chars);

}  // namespace kvdb
