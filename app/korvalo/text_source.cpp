// The import's delimited-text reader.
#include "app/korvalo/text_source.h"

#include <QFile>
#include <QStringDecoder>
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ui/text_codec.h"

namespace korvalo {

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

bool PlainAscii(const std::string& bytes) {
  size_t i = 0;
  for (uint64_t word; i + 8 <= bytes.size(); i += 8) {
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < bytes.size(); ++i)
    if (uint8_t(bytes[i]) >= 0x80) return false;
  return true;
}

}  // namespace

QString GuessSeparator(const QString& file, qint64 first_part) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return QString();
  const QByteArray head = in.read(first_part);
  if (head.contains(';')) return QStringLiteral(";");
  if (head.contains(',')) return QStringLiteral(",");
  return QString();
}

namespace {

// The characters of a line as UTF-16 (QChar) or as bytes of ASCII (char):
// an ASCII line is split where it lies, without a UTF-16 copy of the whole.
char16_t Unit(QChar c) { return c.unicode(); }
char16_t Unit(char c) { return char16_t(uint8_t(c)); }
bool IsBlank(char16_t c) { return QChar(c).isSpace(); }

// Puts `n` characters from `p` at the end of `value`, in the room it has:
// the values of one line take the rooms of the line before, and a file is
// split without an allocation per value.
template <typename Char>
void AppendText(QString& value, const Char* p, qsizetype n) {
  if (n <= 0) return;
  const qsizetype at = value.size();
  value.resize(at + n);
  char16_t* out = reinterpret_cast<char16_t*>(value.data()) + at;
  for (qsizetype i = 0; i < n; ++i) out[i] = Unit(p[i]);
}

template <typename Char>
void SplitLine(const Char* line, qsizetype n, char16_t separator, QStringList& values) {
  qsizetype count = 0;
  qsizetype pos = 0;
  for (;;) {
    while (pos < n && Unit(line[pos]) != separator && Unit(line[pos]) <= u' ') ++pos;
    if (count == values.size()) values.append(QString());
    QString& value = values[count++];
    value.resize(0);
    if (pos < n && Unit(line[pos]) == u'"') {
      ++pos;
      // The text between quotes goes in by stretches, not character by
      // character.
      qsizetype from = pos;
      while (pos < n) {
        if (Unit(line[pos]) != u'"') {
          ++pos;
          continue;
        }
        if (pos + 1 < n && Unit(line[pos + 1]) == u'"') {
          AppendText(value, line + from, pos + 1 - from);
          pos += 2;
          from = pos;
          continue;
        }
        // A closing quote may have blanks after it, before the separator.
        qsizetype after = pos + 1;
        while (after < n && Unit(line[after]) != separator && (Unit(line[after]) == u' ' || Unit(line[after]) == u'\t'))
          ++after;
        if (after == n || Unit(line[after]) == separator) {
          AppendText(value, line + from, pos - from);
          from = -1;
          pos = after;
          break;
        }
        ++pos;
      }
      if (from >= 0) AppendText(value, line + from, pos - from);
      // Text between the closing quote and the separator is dropped.
      while (pos < n && Unit(line[pos]) != separator) ++pos;
    } else {
      qsizetype start = pos;
      while (pos < n && Unit(line[pos]) != separator) ++pos;
      qsizetype stop = pos;
      while (start < stop && IsBlank(Unit(line[start]))) ++start;
      while (stop > start && IsBlank(Unit(line[stop - 1]))) --stop;
      AppendText(value, line + start, stop - start);
    }
    if (pos < n && Unit(line[pos]) == separator) {
      ++pos;
      continue;
    }
    break;
  }
  values.resize(count);
}

}  // namespace

QStringList SplitDelimitedLine(QStringView line, QChar separator) {
  QStringList values;
  SplitLine(line.data(), line.size(), separator.unicode(), values);
  return values;
}

TextEncoding GuessEncoding(const QString& file, qint64 first_part) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return TextEncoding::Utf8;
  QByteArray head = in.read(first_part);
  // A character cut at the end of the part is not held against the file.
  if (head.size() == first_part) {
    qsizetype cut = head.size();
    while (cut > 0 && cut > head.size() - 4 && (uchar(head[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > 0 && uchar(head[cut - 1]) >= 0xC0) head.truncate(cut - 1);
  }
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decode(head);  // decodes only when it becomes text
  return decode.hasError() ? TextEncoding::Windows1252 : TextEncoding::Utf8;
}

bool TextSource::Open(const QString& file, QChar separator, bool header, QString* error, TextEncoding encoding) {
  Close();
  encoding_ = encoding;
  file_ = file;
  separator_ = separator;
  header_ = header;
  in_.open(file.toStdString(), std::ios::binary);
  if (!in_.is_open()) {
    if (error) *error = QStringLiteral("Cannot open file \"%1\".").arg(file);
    return false;
  }
  char head[3] = {};
  in_.read(head, 3);
  first_record_ = (in_.gcount() == 3 && std::string(head, 3) == kBom) ? 3 : 0;
  in_.clear();
  if (!ReadLineAt(first_record_, 1, error)) {
    Close();
    return false;
  }
  columns_.clear();
  if (!eof_) {
    if (header_) {
      columns_ = values_;
      first_record_ = next_offset_;
    } else {
      for (qsizetype i = 0; i < values_.size(); ++i) columns_.append(QStringLiteral("Field%1").arg(i + 1));
    }
  }
  return First(error);
}

void TextSource::Close() {
  if (in_.is_open()) in_.close();
  in_.clear();
  columns_.clear();
  values_.clear();
  records_read_ = 0;
  eof_ = true;
  line_ = 0;
  record_count_ = -1;
}

int TextSource::RecordCount() {
  if (record_count_ >= 0) return record_count_;
  std::ifstream in(file_.toStdString(), std::ios::binary);
  std::vector<char> buffer(1 << 16);
  int lines = 0;
  bool open_line = false;
  while (in) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    const std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) {
      if (buffer[size_t(i)] == '\n') {
        ++lines;
        open_line = false;
      } else {
        open_line = true;
      }
    }
  }
  record_count_ = lines + (open_line ? 1 : 0);
  return record_count_;
}

bool TextSource::ReadLineAt(uint64_t offset, int number, QString* error) {
  in_.clear();
  in_.seekg(std::streamoff(offset));
  next_offset_ = offset;
  line_ = number - 1;
  return ReadNextLine(error);
}

bool TextSource::ReadNextLine(QString* error) {
  std::string& bytes = line_bytes_;
  for (;;) {
    bytes.clear();
    const uint64_t start = next_offset_;
    // Read by blocks so that an over-long line is refused before it fills memory.
    char block[4096];
    bool ended = false;
    bool got_any = false;
    while (!ended) {
      in_.getline(block, sizeof block);
      const std::streamsize got = in_.gcount();
      if (got == 0 && !in_) break;
      got_any = true;
      if (in_.fail() && !in_.eof() && got == std::streamsize(sizeof block) - 1) {
        bytes.append(block, size_t(got));
        next_offset_ += uint64_t(got);
        in_.clear();
        if (bytes.size() > kMaxLineBytes) {
          if (error) *error = QStringLiteral("Line %1 is longer than %2 bytes.").arg(line_ + 1).arg(kMaxLineBytes);
          eof_ = true;
          return false;
        }
        continue;
      }
      // A whole line (its '\n' consumed and counted by gcount) or the last one.
      const bool had_newline = !in_.eof();
      bytes.append(block, size_t(had_newline ? got - 1 : got));
      next_offset_ += uint64_t(got);
      ended = true;
    }
    if (!got_any) {
      eof_ = true;
      values_.clear();
      return true;
    }
    ++line_;
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    if (bytes.find('\0') != std::string::npos) {
      if (error) *error = QStringLiteral("Line %1 holds a zero byte: this is not a text file.").arg(line_);
      eof_ = true;
      return false;
    }
    if (PlainAscii(bytes)) {
      // Every encoding reads ASCII alike: the values are cut from the bytes.
      if (std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return IsBlank(Unit(c)); }))
        continue;  // blank lines hold no item
      previous_start_ = current_start_;
      current_start_ = start;
      ++records_read_;
      SplitLine(bytes.data(), qsizetype(bytes.size()), separator_.unicode(), values_);
      eof_ = false;
      return true;
    }
    QString text;
    if (encoding_ == TextEncoding::Windows1252) {
      text = kvdb::ui::FromEngineText(bytes);
    } else if (encoding_ == TextEncoding::Latin1) {
      text = QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    } else {
      QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      text = decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
      if (decode.hasError()) {
        if (error)
          *error =
              QStringLiteral("Line %1 is not UTF-8 text: choose the file's encoding (Windows-1252, say) and try again.")
                  .arg(line_);
        eof_ = true;
        return false;
      }
    }
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); }))
      continue;  // blank lines hold no item
    previous_start_ = current_start_;
    current_start_ = start;
    ++records_read_;
    SplitLine(text.constData(), text.size(), separator_.unicode(), values_);
    eof_ = false;
    return true;
  }
}

bool TextSource::First(QString* error) {
  if (!in_.is_open()) return false;
  records_read_ = 0;
  const int first_line = header_ ? 2 : 1;
  // The header line number is 1; a blank header would shift nothing here.
  return ReadLineAt(first_record_, first_line, error);
}

bool TextSource::Next(QString* error) {
  if (!in_.is_open() || eof_) return false;
  return ReadNextLine(error);
}

bool TextSource::Prior(QString* error) {
  // Past the end the prior record is the last one read.
  if (!in_.is_open() || records_read_ == 0 || (!eof_ && records_read_ < 2)) return false;
  // Line numbers are found again by reading from the first record: browsing
  // back is rare and keeps no index of the whole file.
  const uint64_t target = eof_ ? current_start_ : previous_start_;
  if (!First(error)) return false;
  while (!eof_ && current_start_ < target)
    if (!Next(error)) return false;
  return !eof_;
}

}  // namespace korvalo