// The one pair of conversions between the engine's text (Windows-1252 bytes)
// and Qt's strings. Every widget that shows or takes engine text goes through
// them, so that accented letters and the euro sign survive the round trip.
#pragma once
#include <QString>
#include <string>
#include <string_view>

namespace kvdb::ui {

QString FromEngineText(std::string_view text);
// Characters that Windows-1252 cannot write become "?".
std::string ToEngineText(const QString& text);

}  // namespace kvdb::ui
