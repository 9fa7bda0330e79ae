// Delimited text: the line parser of the import and the value formats that both
// the import and the export use. The cursor's import and export loops drive these
// classes: the reader yields one record's values at a time with the number of the
// line it started on, the writer takes one formatted value at a time; opening the
// file, storing values in records and reporting progress stay with the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvdb {

// Splits the lines of one text into tokens. It owns no text: it scans the buffer
// the caller gives to SetText. Line numbers are the caller's to continue across
// buffers (SetText takes the number of the buffer's first line), so an error far
// into a file names the line it is on in the whole file.
class TImportParser {
 public:
  // Token types; any other type is the character itself (the delimiter).
  static constexpr uint8_t kEndOfText = 0;
  static constexpr uint8_t kBareValue = 1;
  static constexpr uint8_t kSingleQuoted = 3;
  static constexpr uint8_t kDoubleQuoted = 4;
  static constexpr uint8_t kLineFeed = 10;
  static constexpr uint8_t kCarriageReturn = 13;
  // The buffer ended inside a token while more input is to come: the caller
  // reads on and scans the incomplete record again. Since any character may be
  // the delimiter, callers test NeedsMore() and IsDelimiter() rather than the type.
  static constexpr uint8_t kNeedMore = 255;

  TImportParser(char delimiter, uint16_t error_code, std::string table_name, std::string place);

  // `last` says no more input follows this text. `first_line` numbers its first line.
  void SetText(std::string_view text, bool last, uint32_t first_line = 1);
  void NextLine();
  void SkipBlanks();
  uint8_t NextToken();
  std::string GetTokenText() const;
  void GetTokenText(std::string& out) const;
  std::string_view GetRawTokenText() const;
  bool IsTokenType(uint8_t type) const { return token_type_ == type; }
  uint8_t TokenType() const { return token_type_; }
  bool NeedsMore() const { return need_more_; }
  bool IsDelimiter() const { return is_delimiter_; }
  uint32_t GetColumn() const;
  uint32_t LineNumber() const { return line_; }
  // Line on which the current token starts (a quoted token may cross lines).
  uint32_t TokenLine() const { return token_line_; }
  size_t ScanPosition() const { return scan_; }
  size_t TokenStart() const { return token_start_; }
  void SetScanPosition(size_t pos) { scan_ = pos; }

  [[noreturn]] void RaiseExpected(char ch) const;
  [[noreturn]] void RaiseInvalidValue() const;
  [[noreturn]] void RaiseError(std::string_view message) const;

 private:
  uint8_t ScanQuoted(char quote);

  char delimiter_;
  uint16_t error_code_;
  std::string table_name_;
  std::string place_;
  std::string_view text_;
  bool last_ = true;
  size_t scan_ = 0;
  size_t token_start_ = 0;
  size_t token_end_ = 0;  // just past the closing quote of a quoted token
  uint8_t token_type_ = kEndOfText;
  bool need_more_ = false;
  bool is_delimiter_ = false;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  // Where the current token started: errors name its line and column.
  uint32_t token_line_ = 1;
  size_t token_line_start_ = 0;
};

// One column of an imported line. `present` is false where two delimiters stand
// in a row (or the line has fewer columns): the field keeps its default.
struct ImportValue {
  std::string text;
  bool present = false;
  bool quoted = false;
};

// Reads records from a byte source. A line ends with CR LF or with a lone LF;
// quoted values may hold delimiters, doubled quotes and line breaks. A zero byte
// in the input stops the import with an error naming its line.
class DelimitedTextReader {
 public:
  // Fills `dest` with up to `count` bytes; returns 0 only at the end of input.
  using ReadFn = std::function<size_t(char* dest, size_t count)>;
  static constexpr size_t kChunkSize = 65528;

  DelimitedTextReader(ReadFn read, char delimiter, std::string table_name, std::string place = "import data");

  // The next line with content; false at the end of input. `values` is reused
  // (its strings keep their capacity); it holds as many entries as the line has
  // columns. Raises KVDB_IMPORTERROR for malformed input.
  bool NextRecord(std::vector<ImportValue>& values);
  // Line on which the record last returned starts.
  uint32_t RecordLine() const { return record_line_; }
  uint64_t BytesRead() const { return bytes_read_; }
  // For the caller's own errors about the last record ("Invalid number of
  // fields", a value that does not convert): raised with the record's line.
  [[noreturn]] void RaiseError(std::string_view message) const;

 private:
  bool FillMore();
  // 1 record, 0 end of input, -1 need more input.
  int ParseRecord(std::vector<ImportValue>& values);

  ReadFn read_;
  char delimiter_;
  std::string table_name_;
  std::string place_;
  TImportParser parser_;
  std::string buffer_;
  size_t consumed_ = 0;  // start of the first unread line in buffer_
  bool eof_ = false;
  uint32_t line_ = 1;  // line number at consumed_
  uint32_t record_line_ = 0;
  uint64_t bytes_read_ = 0;
};

// Collects output lines and hands them to a sink in blocks of at most 65,528 bytes.
class DelimitedTextWriter {
 public:
  using WriteFn = std::function<void(const char* data, size_t count)>;
  static constexpr size_t kBufferSize = 65528;

  DelimitedTextWriter(WriteFn write, char delimiter);
  ~DelimitedTextWriter() = default;

  // A value of the current line; strings go quoted with their double quotes doubled.
  void WriteValue(std::string_view text, bool quoted);
  void EndLine();
  void Flush();

 private:
  void Append(std::string_view bytes);

  WriteFn write_;
  char delimiter_;
  std::string buffer_;
  bool line_started_ = false;
};

// Formats of the import and export. Values are in the engine's value layouts
// (date: 32-bit day number; time: 32-bit milliseconds of the day; timestamp: a
// double of milliseconds; float: a double; BCD: 34 packed bytes).
struct DelimitedFormats {
  std::string date_format = "m/d/yyyy";
  std::string time_format = "h:nn:ss";
  char decimal_separator = '.';
};

// The two-digit-year window of the date parse (years up to now + 50 - 100).
constexpr int kTwoDigitYearWindow = 50;

bool ImportTextToDateTime(std::string_view text, uint8_t type, std::string_view date_format,
                          std::string_view time_format, uint8_t* value);
bool ImportTextToNumber(std::string_view text, uint8_t type, uint8_t scale, char separator, uint8_t* value);
bool ExportDateTimeToText(const uint8_t* value, uint8_t type, std::string_view date_format,
                          std::string_view time_format, std::string& out);
bool ExportNumberToText(const uint8_t* value, uint8_t type, char separator, std::string& out);

// The import converts at most this many characters of a value (bytes fields,
// written as hexadecimal digits, take theirs whole).
constexpr size_t kMaxImportValueLength = 512;

// A field value as the export writes it and as the import reads it back: dates
// and numbers by the formats, bytes and varbytes as two hexadecimal digits per
// byte of the field, BLOBs as an empty value (the import sets them NULL), every
// other type through its canonical text. The export writes string fields
// quoted (DelimitedTextWriter::WriteValue with quoted set) and all others bare.
// `value` holds max(size, the type's buffer) bytes.
bool FieldValueToText(uint8_t type, uint32_t size, uint8_t scale, const uint8_t* value, const DelimitedFormats& formats,
                      std::string& out);
bool TextToFieldValue(std::string_view text, uint8_t type, uint32_t size, uint8_t scale,
                      const DelimitedFormats& formats, uint8_t* value);

}  // namespace kvdb
