// The one pair of conversions between the engine's text (Windows-1252 bytes)
// and Qt's strings. Every widget that shows or takes engine text goes through
// them, so that accented letters and the euro sign survive the round trip.
#pragma once
#include <QString>
#include <string>
#include <string_view>

namespace kvdb::ui {

QString FromEngineText(std::string_view text);
// FromEngineText's characters written to `out`, one for each byte of `text`.
void WriteEngineText(std::string_view text, char16_t* out);
// Characters that Windows-1252 cannot write become "?".
std::string ToEngineText(const QString& text);

// The first character of `text` that Windows-1252 cannot write (a letter of
// another script, an emoji), or 0 when every one fits.
char32_t FirstUnencodable(const QString& text);
// ToEngineText for text about to be stored in the field `field_name`: text
// that the single-byte encoding cannot hold is refused with the database
// error, never stored with "?" in place of what the user typed.
std::string ToStoredEngineText(const QString& text, const std::string& field_name);

}  // namespace kvdb::ui
