// Windows-1252 is Latin-1 except for the block 0x80..0x9F, which holds the
// euro sign, typographic quotes and a few letters; five of its places are
// unassigned and read as the C1 control of the same number.
#include "platform/ui/text_codec.h"

#include <QList>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/db/db_common.h"

namespace kvdb::ui {
namespace {

constexpr std::array<char16_t, 32> kHighBlock = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

QString FromEngineText(std::string_view text) {
  // Latin-1 in one pass (the grid converts every cell of every row this
  // way), then the few characters of the 0x80..0x9F block put right.
  QString out = QString::fromLatin1(text.data(), qsizetype(text.size()));
  QChar* chars = nullptr;
  size_t i = 0;
  // Runs of ASCII, eight bytes at a step, need nothing put right.
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  for (; i < text.size(); ++i) {
    const auto b = uint8_t(text[i]);
    if (b < 0x80 || b >= 0xA0) continue;
    if (!chars) chars = out.data();
    chars[i] = QChar(kHighBlock[b - 0x80]);
  }
  return out;
}

void WriteEngineText(std::string_view text, char16_t* out) {
  // Latin-1 in a loop the compiler widens many bytes at a step, then the
  // few characters of the 0x80..0x9F block put right.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  bool high = false;
  for (size_t i = 0; i < size; ++i) {
    out[i] = char16_t(bytes[i]);
    high |= bytes[i] >= 0x80;
  }
  if (!high) return;
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] >= 0x80 && bytes[i] < 0xA0) out[i] = kHighBlock[bytes[i] - 0x80];
}

std::string ToEngineText(const QString& text) {
  std::string out;
  out.reserve(size_t(text.size()));
  for (QChar ch : text) {
    const char16_t u = ch.unicode();
    if (u < 0x80 || (u >= 0xA0 && u < 0x100)) {
      out.push_back(char(u));
      continue;
    }
    char mapped = '?';
    for (size_t i = 0; i < kHighBlock.size(); ++i)
      if (kHighBlock[i] == u) mapped = char(0x80 + i);
    out.push_back(mapped);
  }
  return out;
}

char32_t FirstUnencodable(const QString& text) {
  for (const uint u32 : text.toUcs4()) {
    const char32_t u = u32;
    if (u < 0x80 || (u >= 0xA0 && u < 0x100)) continue;
    bool mapped = false;
    for (char16_t high : kHighBlock) mapped = mapped || high == u;
    if (!mapped) return u;
  }
  return 0;
}

std::string ToStoredEngineText(const QString& text, const std::string& field_name) {
  if (const char32_t u = FirstUnencodable(text)) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", unsigned(u));
    db::DatabaseError("The field " + field_name + " cannot store the character " + code +
                      ": only Western European (Windows-1252) characters can be stored");
  }
  return ToEngineText(text);
}

}  // namespace kvdb::ui
