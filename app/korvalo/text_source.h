// The import's reader of delimited text: one record per line, one separator
// character, an optional header line with the column names (otherwise the
// columns are Field1, Field2, ...), values optionally in double quotes. The
// file is read as UTF-8 (with or without a byte-order mark), Windows-1252 or
// ISO-8859-1, line by line: it
// never goes into memory whole, and the separator preset looks only at its
// first part.
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace korvalo {

// The encodings a file to import may be written in.
enum class TextEncoding { Utf8, Windows1252, Latin1 };

// The encoding preset for a file: UTF-8 when its first part reads as UTF-8,
// else Windows-1252 (which reads every byte, and writes the characters of
// ISO-8859-1 the same way but for a few rarely used control characters).
TextEncoding GuessEncoding(const QString& file, qint64 first_part = 64 * 1024);

// The separator preset for a file: ";" when its first part holds one, else
// "," when it holds one, else empty (the caller keeps what it has).
QString GuessSeparator(const QString& file, qint64 first_part = 64 * 1024);

// Splits one line (its line break removed): blanks and control characters
// before a value are skipped; a value that starts with a double quote runs
// to the closing quote that stands before the separator or the end of the
// line ("" inside it is one quote, and the separator belongs to the value);
// any other value runs to the next separator and loses its surrounding blanks.
QStringList SplitDelimitedLine(QStringView line, QChar separator);

class TextSource {
 public:
  // Lines longer than this are refused rather than read into memory.
  static constexpr size_t kMaxLineBytes = 64u << 20;

  // Opens the file and reads the first line (the header or the first record).
  // False with `error` set when it cannot.
  bool Open(const QString& file, QChar separator, bool header, QString* error,
            TextEncoding encoding = TextEncoding::Utf8);
  void Close();
  bool Active() const { return in_.is_open(); }

  const QStringList& ColumnNames() const { return columns_; }
  // The number of lines of the file, the header line included (counted on
  // the first call by one pass over the file).
  int RecordCount();

  // Navigation over the records; RecNo is the current record's line number.
  bool First(QString* error = nullptr);
  bool Next(QString* error = nullptr);
  bool Prior(QString* error = nullptr);
  bool Eof() const { return eof_; }
  int RecNo() const { return line_; }
  // The value of column `index` of the current record (empty past a short line).
  QString Value(int index) const { return index >= 0 && index < values_.size() ? values_[index] : QString(); }
  QString ValueByName(const QString& name) const { return Value(int(columns_.indexOf(name))); }
  // How many values the current record holds.
  int ValueCount() const { return int(values_.size()); }

 private:
  // Reads the line that starts at byte `offset` as line number `number`.
  bool ReadLineAt(uint64_t offset, int number, QString* error);
  bool ReadNextLine(QString* error);

  QString file_;
  QChar separator_;
  bool header_ = false;
  TextEncoding encoding_ = TextEncoding::Utf8;
  std::ifstream in_;
  QStringList columns_;
  QStringList values_;
  bool eof_ = true;
  int line_ = 0;
  int record_count_ = -1;
  uint64_t first_record_ = 0;
  uint64_t next_offset_ = 0;
  // Where the current record and the one before it start, for Prior: no
  // list of every line, whatever the size of the file.
  uint64_t current_start_ = 0;
  uint64_t previous_start_ = 0;
  int records_read_ = 0;    // since the last First
  std::string line_bytes_;  // the line being read, its room kept between lines
};

}  // namespace korvalo
