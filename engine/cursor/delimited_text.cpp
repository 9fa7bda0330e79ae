// Delimited text import and export: the tokenizer of import lines, the record
// reader over a byte source, the line writer and the date, time and number
// formats the caller chooses. Errors are the engine's import error with the line
// and column counted over the whole file.
#include "engine/cursor/delimited_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/date_routines.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/expr/value.h"

namespace kvdb {

namespace {

// A stray quote would otherwise make one record swallow the rest of a huge file.
constexpr size_t kMaxRecordBytes = size_t(1) << 26;

// The same three bytes stop a bare value, bound the text quoted for an unterminated value, and
// make RaiseExpected say "Missing".
bool IsLineEndOrZero(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Turns each doubled quote into one: with a double quote as quote, a""b gives a"b. A lone quote is
// copied unchanged.
void AppendUndoubled(std::string& out, std::string_view raw, char quote) {
  for (size_t i = 0; i < raw.size(); ++i) {
    out.push_back(raw[i]);
    if (raw[i] == quote && i + 1 < raw.size() && raw[i + 1] == quote) ++i;
  }
}

}  // namespace

// ---- TImportParser

TImportParser::TImportParser(char delimiter, uint16_t error_code, std::string table_name, std::string place)
    : delimiter_(delimiter), error_code_(error_code), table_name_(std::move(table_name)), place_(std::move(place)) {}

// Token and line positions are offsets into this text, so a new text restarts them at 0. With last
// false, running out of text yields kNeedMore instead of kEndOfText, and the caller must start
// again with a longer text.
void TImportParser::SetText(std::string_view text, bool last, uint32_t first_line) {
  text_ = text;
  last_ = last;
  scan_ = token_start_ = token_end_ = line_start_ = 0;
  token_line_start_ = 0;
  token_type_ = kEndOfText;
  line_ = token_line_ = first_line;
}

// Call this after the line feed token has been read: scan_ then stands on the first character of
// the new line, which becomes the base for columns. NextToken returns line breaks without counting
// them. The count stops at UINT32_MAX instead of wrapping to 0.
void TImportParser::NextLine() {
  if (line_ < UINT32_MAX) ++line_;
  line_start_ = scan_;
}

void TImportParser::SkipBlanks() {
  if (delimiter_ == ' ') return;  // blanks are then the separators themselves
  while (scan_ < text_.size() && text_[scan_] == ' ') ++scan_;
}

// Returns a type code, or the character itself for a delimiter or line break. A delimiter could
// have the same value as one of the codes, so callers must ask IsDelimiter before they look at the
// type.
uint8_t TImportParser::NextToken() {
  need_more_ = is_delimiter_ = false;
  SkipBlanks();
  // The start is taken after the blanks, so columns point at the value itself. Line and line start
  // are saved here because a quoted value may move both before an error is raised.
  token_start_ = scan_;
  token_line_ = line_;
  token_line_start_ = line_start_;
  if (scan_ >= text_.size()) {
    need_more_ = !last_;
    return token_type_ = last_ ? kEndOfText : kNeedMore;
  }
  const char c = text_[scan_];
  if (c == '\0') RaiseInvalidValue();  // a zero byte is never the end of the input
  // Tested before quotes and line breaks, so a delimiter that is one of those characters still
  // acts as the delimiter.
  if (c == delimiter_) {
    ++scan_;
    is_delimiter_ = true;
    return token_type_ = static_cast<uint8_t>(c);
  }
  if (c == '\'' || c == '"') {
    // ScanQuoted moves scan_ only when it finds the closing quote.
    token_type_ = ScanQuoted(c);
    need_more_ = token_type_ == kNeedMore;
    return token_type_;
  }
  if (c == '\r' || c == '\n') {
    ++scan_;
    return token_type_ = static_cast<uint8_t>(c);
  }
  while (scan_ < text_.size() && text_[scan_] != delimiter_ && !IsLineEndOrZero(text_[scan_])) ++scan_;
  // A bare value that touches the end of the chunk may go on in the next one: 12 here and 34 there
  // are the single value 1234. Only in the last text does the end of the text also end the value.
  if (scan_ >= text_.size() && !last_) {
    need_more_ = true;
    return token_type_ = kNeedMore;
  }
  // Blanks in front were skipped, but those behind belong to the value: "  ab ,c" gives "ab " with
  // its trailing blank.
  return token_type_ = kBareValue;
}

// Quoted values run over delimiters and line breaks (an exported string may hold
// both); the lines they cross still count, so later errors name the right line.
uint8_t TImportParser::ScanQuoted(char quote) {
  // The scan works on local copies, so the members still describe the opening quote if more text
  // is needed or the value turns out to be unterminated.
  size_t pos = scan_ + 1;
  uint32_t line = line_;
  size_t line_start = line_start_;
  for (;;) {
    if (pos >= text_.size()) {
      if (!last_) return kNeedMore;
      break;
    }
    const char c = text_[pos];
    if (c == quote) {
      // A quote in the last position may be the first half of a doubled quote, so the next byte
      // must be known before the value can be closed.
      if (pos + 1 >= text_.size() && !last_) return kNeedMore;
      if (pos + 1 < text_.size() && text_[pos + 1] == quote) {
        pos += 2;
        continue;
      }
      scan_ = token_end_ = pos + 1;
      line_ = line;
      line_start_ = line_start;
      return quote == '\'' ? kSingleQuoted : kDoubleQuoted;
    }
    // A zero byte inside quotes ends the scan and is reported as a missing closing quote.
    if (c == '\0') break;
    // Only the line feed counts, so a carriage return and line feed pair inside a value is one
    // line.
    if (c == '\n') {
      if (line < UINT32_MAX) ++line;
      line_start = pos + 1;
    }
    ++pos;
  }
  // Unterminated: report it on the line it opened, the scan put back to the last
  // character before that line's end.
  size_t end = scan_;
  while (end < text_.size() && !IsLineEndOrZero(text_[end])) ++end;
  // With 'abc before a line break, end is 4 and scan_ becomes 3, so the message shows 'ab. A lone
  // quote keeps end as it is, which leaves that quote in the message.
  scan_ = end > token_start_ + 1 ? end - 1 : end;
  RaiseExpected(quote);
}

// Must be called before the next NextToken, because it reads the positions of the current token. A
// quoted value loses its outer quotes and has only its own kind of quote undoubled.
void TImportParser::GetTokenText(std::string& out) const {
  out.clear();
  if (token_type_ == kSingleQuoted || token_type_ == kDoubleQuoted) {
    const char quote = token_type_ == kSingleQuoted ? '\'' : '"';
    AppendUndoubled(out, text_.substr(token_start_ + 1, token_end_ - token_start_ - 2), quote);
    return;
  }
  std::string_view raw = GetRawTokenText();
  if (raw.find_first_of("'\"") == std::string_view::npos) {
    out.assign(raw);
    return;
  }
  // A bare value has no enclosing quote kind, so doubled quotes of either kind shrink to one:
  // it""s becomes it"s. A mixed pair '" stays as it is.
  for (size_t i = 0; i < raw.size(); ++i) {
    out.push_back(raw[i]);
    if ((raw[i] == '\'' || raw[i] == '"') && i + 1 < raw.size() && raw[i + 1] == raw[i]) ++i;
  }
}

std::string TImportParser::GetTokenText() const {
  std::string out;
  GetTokenText(out);
  return out;
}

// Covers the token from its start to the scan position, outer quotes included. It is empty when
// nothing has been scanned yet, as when NextToken meets a zero byte.
std::string_view TImportParser::GetRawTokenText() const {
  if (scan_ <= token_start_) return {};
  return text_.substr(token_start_, scan_ - token_start_);
}

// Counts from 1, in bytes, on the line where the token starts. For a quoted value that crosses
// lines this is still the column of the opening quote.
uint32_t TImportParser::GetColumn() const { return static_cast<uint32_t>(token_start_ - token_line_start_ + 1); }

// Describes the current token, so the caller must already have read the offending one. At the end
// of the text or at a line break there is nothing to show, hence "Missing" instead of "Expected".
void TImportParser::RaiseExpected(char ch) const {
  const bool at_end = token_start_ >= text_.size() || IsLineEndOrZero(text_[token_start_]);
  std::string message;
  if (at_end) {
    message = "Missing ";
    message += ch;
  } else {
    message = "Expected ";
    message += ch;
    message += " but instead found ";
    message += GetRawTokenText();
  }
  RaiseError(message);
}

void TImportParser::RaiseInvalidValue() const {
  std::string message = "Invalid expression ";
  message += GetRawTokenText();
  message += " found ";
  RaiseError(message);
}

// Reports where the current token starts, not where scanning stopped. The free function needs its
// kvdb:: prefix because this member hides it.
void TImportParser::RaiseError(std::string_view message) const {
  std::string text(message);
  text += " in ";
  text += place_;
  kvdb::RaiseError(error_code_,
                   {.table = table_name_, .message = std::move(text), .line = token_line_, .column = GetColumn()});
}

// ---- DelimitedTextReader

DelimitedTextReader::DelimitedTextReader(ReadFn read, char delimiter, std::string table_name, std::string place)
    : read_(std::move(read)),
      delimiter_(delimiter),
      table_name_(table_name),
      place_(place),
      parser_(delimiter, KVDB_IMPORTERROR, std::move(table_name), std::move(place)) {}

// Drops the bytes of finished records, then appends one read to the unfinished rest. It
// invalidates the text the parser was given, so ParseRecord must call SetText again afterwards.
bool DelimitedTextReader::FillMore() {
  if (eof_) return false;
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  // Since consumed bytes are already gone, the size measures just the data not yet turned into a
  // record. The limit is 67108864 bytes. SetText puts the parser at the start of that rest, so the
  // error carries line_ and column 1.
  if (buffer_.size() >= kMaxRecordBytes) {
    parser_.SetText(buffer_, true, line_);
    parser_.RaiseInvalidValue();
  }
  // Grow by at least the rest already held, so one long record costs linear time.
  const size_t want = std::max(kChunkSize, buffer_.size());
  const size_t old = buffer_.size();
  buffer_.resize(old + want);
  size_t got = read_(buffer_.data() + old, want);
  // A read function that reports more than it was asked for must not make the buffer keep bytes
  // that were never filled.
  if (got > want) got = want;
  buffer_.resize(old + got);
  bytes_read_ += got;
  // Only a read of zero bytes means the end; a short read does not. The result is still true,
  // because the rest must be parsed once more with eof_ set.
  if (got == 0) eof_ = true;
  return true;
}

// Returns 1 for a record, 0 at the end of the input and -1 when more bytes are needed. On -1
// neither consumed_ nor line_ has moved, so the next attempt parses the same record again from its
// start.
int DelimitedTextReader::ParseRecord(std::vector<ImportValue>& values) {
  parser_.SetText(std::string_view(buffer_).substr(consumed_), eof_, line_);
  for (ImportValue& v : values) {
    v.present = false;
    v.quoted = false;
    v.text.clear();
  }
  size_t columns = 0;  // columns seen on this line, less one
  bool has_content = false;
  record_line_ = line_;
  // Runs once the line is complete. consumed_ moves past the line break and line_ becomes the line
  // of the next record. The resize drops entries left from a longer record: a,,b ends with columns
  // at 2 and three values, the middle one not present.
  auto finish = [&]() {
    consumed_ += parser_.ScanPosition();
    line_ = parser_.LineNumber();
    values.resize(columns + 1);
  };
  for (;;) {
    uint8_t type = parser_.NextToken();
    if (parser_.NeedsMore()) return -1;
    // Follows the tokens until the first content, so a record after two blank lines is reported on
    // its own line, not on the first blank one.
    if (!has_content) record_line_ = parser_.TokenLine();
    if (parser_.IsDelimiter()) {
      // A delimiter alone makes the line a record: a line holding just a comma, with comma as
      // delimiter, gives two values that are not present.
      has_content = true;
      ++columns;
      if (values.size() <= columns) values.resize(columns + 1);
      continue;
    }
    switch (type) {
      case TImportParser::kEndOfText:
        // The last line needs no line break to count as a record.
        if (has_content) {
          finish();
          return 1;
        }
        // Only blanks or blank lines were left, so everything is marked consumed and a further
        // call returns 0 again.
        consumed_ = buffer_.size();
        line_ = parser_.LineNumber();
        return 0;
      case TImportParser::kCarriageReturn:
        // A carriage return must be followed by a line feed or the end of the text. If it is the
        // last byte of a chunk, the line feed may still come, so the whole attempt is repeated
        // with more data.
        type = parser_.NextToken();
        if (parser_.NeedsMore()) return -1;
        if (parser_.IsDelimiter() || (type != TImportParser::kLineFeed && type != TImportParser::kEndOfText))
          parser_.RaiseExpected('\n');
        [[fallthrough]];
      case TImportParser::kLineFeed:
        // Comes before finish, which copies the parser's line number for the next record.
        parser_.NextLine();
        // Blank lines yield no record, but they have been counted.
        if (has_content) {
          finish();
          return 1;
        }
        continue;
      default: {  // a bare or quoted value
        if (values.size() <= columns) values.resize(columns + 1);
        ImportValue& v = values[columns];
        // Two values without a delimiter between them, such as "a" b, are an error at the second
        // one.
        if (v.present) parser_.RaiseExpected(delimiter_);
        parser_.GetTokenText(v.text);
        // Lets the caller tell a quoted empty string, which is present, from an empty column,
        // which is not.
        v.present = true;
        v.quoted = type != TImportParser::kBareValue;
        has_content = true;
        continue;
      }
    }
  }
}

// Returns false at the end of the input. The loop ends because once FillMore has set eof_, the
// parser is told its text is the last and no longer asks for more.
bool DelimitedTextReader::NextRecord(std::vector<ImportValue>& values) {
  for (;;) {
    const int result = ParseRecord(values);
    if (result >= 0) return result == 1;
    FillMore();
  }
}

// For errors found after parsing, such as a value that does not fit its field. It names the line
// where the latest record began and gives no column.
void DelimitedTextReader::RaiseError(std::string_view message) const {
  std::string text(message);
  text += " in ";
  text += place_;
  kvdb::RaiseError(KVDB_IMPORTERROR, {.table = table_name_, .message = std::move(text), .line = record_line_});
}

// ---- DelimitedTextWriter

DelimitedTextWriter::DelimitedTextWriter(WriteFn write, char delimiter)
    : write_(std::move(write)), delimiter_(delimiter) {
  buffer_.reserve(kBufferSize);
}

// Flushing before the direct writes keeps the bytes in order. Afterwards at most kBufferSize bytes
// remain, and they fit because the buffer is then empty.
void DelimitedTextWriter::Append(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) Flush();
  while (bytes.size() > kBufferSize) {  // a piece larger than the whole buffer
    write_(bytes.data(), kBufferSize);
    bytes.remove_prefix(kBufferSize);
  }
  buffer_.append(bytes);
}

// The delimiter goes in front of each value but the first of a line. An empty first value still
// sets line_started_, so its column is not lost. Unquoted text is written as it is, so the caller
// must ask for quotes where it holds a delimiter, quote or line break.
void DelimitedTextWriter::WriteValue(std::string_view text, bool quoted) {
  if (line_started_) Append(std::string_view(&delimiter_, 1));
  line_started_ = true;
  if (!quoted) {
    Append(text);
    return;
  }
  // Each double quote inside ends a piece that is written with the quote doubled.
  Append("\"");
  // For a"b the pieces are a", then ", then b, which with the outer quotes makes "a""b". The
  // reader turns this back into a"b.
  for (;;) {
    const size_t at = text.find('"');
    if (at == std::string_view::npos) break;
    Append(text.substr(0, at + 1));
    Append("\"");
    text.remove_prefix(at + 1);
  }
  Append(text);
  Append("\"");
}

// The line end goes into the buffer like any other piece and reaches write_ with a later flush.
void DelimitedTextWriter::EndLine() {
  Append("\r\n");
  line_started_ = false;
}

void DelimitedTextWriter::Flush() {
  if (buffer_.empty()) return;
  write_(buffer_.data(), buffer_.size());
  buffer_.clear();
}

// ---- Date and time formats

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Blanks around the number and one sign are accepted. Nine digits at most keep the value within
// int. The digit count includes leading zeros but not the sign, so 0024 reports 4. On failure out
// is unchanged.
bool ParseInt(std::string_view s, int& out, size_t* digits = nullptr) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  if (digits) *digits = s.size();
  return true;
}

int CurrentYear() {
  int year, month, day;
  DecodeDayNumber(CurrentDayNumber(), year, month, day);
  return year;
}

// Changes ASCII letters only, whatever the locale.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Splits `text` at `sep` into at most `max_parts` parts (the last keeps the rest).
std::vector<std::string_view> SplitParts(std::string_view text, char sep, size_t max_parts) {
  // The result has at least one part, which lets callers use back(). With a limit of 3, 1/2/3/4
  // splits into 1, 2 and 3/4; a zero separator gives the whole text as one part.
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts && sep != 0) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// The format supplies only the order of the components and the separator: dd.mm.yyyy gives DMY and
// a dot. How often a letter is repeated does not matter, so 1.2.2020 matches too.
bool ParseDateWithFormat(std::string_view text, std::string_view format, int32_t& day_number) {
  std::string order;
  char sep = 0;
  char last = 0;
  for (char c : format) {
    const char u = Upper(c);
    if (u == 'D' || u == 'M' || u == 'Y') {
      if (u != last) {
        if (order.size() == 3) return false;
        order.push_back(u);
      }
      last = u;
      continue;
    }
    // Any other character ends a run, so the same letter after it counts as a new component.
    last = 0;
    if (c == ' ') continue;
    // The first character that is neither a blank nor a component letter separates the text. A
    // format with blanks alone leaves sep at zero, the text stays in one piece and parsing fails.
    if (sep == 0) sep = c;
  }
  // Three components could still repeat a letter, as in d/m/d, so each one is looked for.
  if (order.size() != 3 || order.find('D') == std::string::npos || order.find('M') == std::string::npos ||
      order.find('Y') == std::string::npos)
    return false;
  const std::vector<std::string_view> parts = SplitParts(Trim(text), sep, 3);
  if (parts.size() != 3) return false;
  int day = 0, month = 0, year = 0;
  size_t year_digits = 0;
  for (size_t i = 0; i < 3; ++i) {
    int v;
    size_t digits = 0;
    if (!ParseInt(parts[i], v, &digits)) return false;
    if (order[i] == 'D') day = v;
    if (order[i] == 'M') month = v;
    if (order[i] == 'Y') {
      year = v;
      year_digits = digits;
    }
  }
  // Years of one or two digits move into the hundred years that start at base. With a window of 50
  // in 2030, base would be 1980: 85 becomes 1985, while 10 becomes 1910 and then 2010. Year 0024
  // has four digits and stays 24.
  if (year_digits <= 2 && year >= 0) {
    const int base = CurrentYear() - kTwoDigitYearWindow;
    year += base / 100 * 100;
    if (kTwoDigitYearWindow != 0 && year < base) year += 100;
  }
  // Day and month ranges are not checked here; the result of EncodeDayNumber decides.
  return EncodeDayNumber(year, month, day, day_number);
}

// Finds the first match and, when asked, removes just that one from s.
bool ContainsNoCase(std::string& s, std::string_view what, bool remove) {
  for (size_t i = 0; i + what.size() <= s.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < what.size() && match; ++j) match = Upper(s[i + j]) == Upper(what[j]);
    if (match) {
      if (remove) s.erase(i, what.size());
      return true;
    }
  }
  return false;
}

// As with dates, the format gives the component order and one separator. msecs is set only on
// success.
bool ParseTimeWithFormat(std::string_view text, std::string_view format, int32_t& msecs) {
  std::string order;
  char sep = 0;
  char last = 0;
  bool twelve_hour = false;
  for (size_t i = 0; i < format.size(); ++i) {
    const char u = Upper(format[i]);
    if ((u == 'A' || u == 'P') && i + 1 < format.size() && Upper(format[i + 1]) == 'M') {
      twelve_hour = true;
      // Skips the M of the marker, which would otherwise be taken for a minute component.
      ++i;
      last = 0;
      continue;
    }
    // n stands for minutes too, so the export's own notation reads back.
    const char component = u == 'N' ? 'M' : u;
    if (component == 'H' || component == 'M' || component == 'S' || component == 'Z') {
      if (component != last) {
        if (order.size() == 4) return false;
        order.push_back(component);
      }
      last = component;
      continue;
    }
    last = 0;
    if (format[i] == ' ') continue;
    if (sep == 0 && !(u == 'A' || u == 'P')) sep = format[i];
  }
  if (order.empty()) return false;
  std::vector<std::string_view> cut = SplitParts(Trim(text), sep, order.size());
  // Handles a second separator before the milliseconds. With hh:nn:ss.zzz the colon cuts
  // 10:20:30.250 into three parts, and the last is then cut at the dot into 30 and 250.
  if (cut.size() < order.size()) {
    const std::string_view tail = cut.back();
    const size_t dot = tail.find('.');
    if (dot != std::string_view::npos) {
      cut.back() = tail.substr(0, dot);
      cut.push_back(tail.substr(dot + 1));
    }
  }
  if (cut.size() != order.size()) return false;
  int hour = 0, minute = 0, second = 0, milli = 0;
  bool afternoon = false;
  for (size_t i = 0; i < cut.size(); ++i) {
    std::string part(cut[i]);
    // The marker may stand in any part, with or without a blank: "20 PM" and "20PM" both leave 20
    // for ParseInt.
    if (twelve_hour) {
      if (ContainsNoCase(part, "AM", true)) {
      } else if (ContainsNoCase(part, "PM", true)) {
        afternoon = true;
      }
    }
    int v;
    if (!ParseInt(part, v) || v < 0) return false;
    switch (order[i]) {
      case 'H': hour = v; break;
      case 'M': minute = v; break;
      case 'S': second = v; break;
      default: milli = v; break;
    }
  }
  // 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13. A text without a marker counts as
  // morning, so 12:30 becomes 0:30.
  if (twelve_hour) {
    if (hour > 12) return false;
    if (hour == 12)
      hour = afternoon ? 12 : 0;
    else if (afternoon)
      hour += 12;
  }
  if (hour > 23 || minute > 59 || second > 59 || milli > 999) return false;
  // The largest value, 23:59:59.999, gives 86399999 and fits 32 bits.
  msecs = ((hour * 60 + minute) * 60 + second) * 1000 + milli;
  return true;
}

const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The width is a minimum filled with zeros; longer numbers are not cut.
void AppendNumber(std::string& out, int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  out += buf;
}

// Requires i inside the format. The result is at least 1, so the loop in FormatDateTime moves on
// with each run.
size_t RunLength(std::string_view f, size_t i) {
  size_t n = 1;
  while (i + n < f.size() && Upper(f[i + n]) == Upper(f[i])) ++n;
  return n;
}

bool StartsNoCase(std::string_view f, size_t i, std::string_view what) {
  if (i + what.size() > f.size()) return false;
  for (size_t j = 0; j < what.size(); ++j)
    if (Upper(f[i + j]) != Upper(what[j])) return false;
  return true;
}

// The platform's date-time formatter notation: d dd ddd dddd, m mm mmm mmmm
// (minutes right after an hour), yy yyyy, h hh, n nn, s ss, z zzz, am/pm, a/p,
// ampm, quoted literals; anything else stands for itself.
void FormatDateTime(std::string_view f, int32_t day_number, int32_t msecs, std::string& out) {
  int year = 0, month = 0, day = 0;
  // A time alone passes day 0, which leaves year, month and day at zero; month and weekday names
  // are then left out.
  if (day_number > 0) DecodeDayNumber(day_number, year, month, day);
  const int hour = msecs / 3600000, minute = msecs / 60000 % 60;
  const int second = msecs / 1000 % 60, milli = msecs % 1000;
  bool twelve = false;
  // The whole format is searched first because the hour usually stands before the marker that
  // makes it a twelve-hour one.
  for (size_t i = 0; i < f.size() && !twelve; ++i)
    twelve = StartsNoCase(f, i, "am/pm") || StartsNoCase(f, i, "a/p") || StartsNoCase(f, i, "ampm");
  int hour_shown = hour;
  if (twelve) hour_shown = hour % 12 == 0 ? 12 : hour % 12;
  bool after_hour = false;
  for (size_t i = 0; i < f.size();) {
    const char c = f[i];
    const char u = Upper(c);
    if (c == '\'' || c == '"') {
      const size_t end = f.find(c, i + 1);
      // A literal without a closing quote runs to the end of the format.
      const size_t stop = end == std::string_view::npos ? f.size() : end;
      out.append(f.substr(i + 1, stop - i - 1));
      i = stop + 1;
      continue;
    }
    // The markers must be recognised before the single letters, or the m in them would be written
    // as a month or minute. The case of the first letter in the format decides the case of the
    // output.
    if (StartsNoCase(f, i, "am/pm")) {
      const bool upper = c == 'A';
      out += hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
      i += 5;
      continue;
    }
    // ampm: the locale's morning and afternoon texts, "AM" and "PM" here.
    if (StartsNoCase(f, i, "ampm")) {
      out += hour < 12 ? "AM" : "PM";
      i += 4;
      continue;
    }
    if (StartsNoCase(f, i, "a/p")) {
      const bool upper = c == 'A';
      out += hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
      i += 3;
      continue;
    }
    const size_t n = RunLength(f, i);
    switch (u) {
      case 'Y':
        if (n <= 2)
          AppendNumber(out, year % 100, 2);
        else
          AppendNumber(out, year, 4);
        after_hour = false;
        break;
      case 'M':
        // In hh:mm the mm is the minute, in mm/dd it is the month. Three or more letters mean the
        // month name even after an hour.
        if (after_hour && n <= 2) {
          AppendNumber(out, minute, n == 2 ? 2 : 1);
        } else if (n <= 2) {
          AppendNumber(out, month, n == 2 ? 2 : 1);
        } else if (month >= 1) {
          out += n == 3 ? kShortMonths[month - 1] : kLongMonths[month - 1];
        }
        after_hour = false;
        break;
      case 'D':
        if (n <= 2) {
          AppendNumber(out, day, n == 2 ? 2 : 1);
        } else if (day_number > 0) {
          // Day 7 gives index 0, the Sunday at the head of the tables.
          const int weekday = int((day_number % 7 + 7) % 7);  // day 1 was a Monday
          out += n == 3 ? kShortDays[weekday] : kLongDays[weekday];
        }
        after_hour = false;
        break;
      case 'H':
        AppendNumber(out, hour_shown, n >= 2 ? 2 : 1);
        after_hour = true;
        break;
      case 'N':
        AppendNumber(out, minute, n >= 2 ? 2 : 1);
        after_hour = false;
        break;
      case 'S':
        AppendNumber(out, second, n >= 2 ? 2 : 1);
        after_hour = false;
        break;
      case 'Z':
        AppendNumber(out, milli, n >= 3 ? 3 : 1);
        after_hour = false;
        break;
      // Leaves after_hour alone, so the colon in hh:mm does not break the link between hour and
      // minute.
      default: out.append(n, c); break;
    }
    i += n;
  }
}

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string s(text);
  if (from != to) std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The platform's general float format: up to 15 significant digits, an exponent
// written as E and its digits without padding. Where 15 digits would not read
// back as the same double, 16 or 17 are written, so an export loses nothing.
std::string FloatToGeneralText(double v) {
  // strtod accepts these texts, so they read back through ImportTextToNumber.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  char buf[40];
  // 0.1 is done at 15 digits, a third needs 16, and 0.1 + 0.2 needs 17. Seventeen digits identify
  // every finite double, so the loop ends with a text that reads back.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*G", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string s(buf);
  const size_t e = s.find('E');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // 1E+20 becomes 1E20 and 1E-05 becomes 1E-5. The bound of size less one keeps a last digit if
  // the exponent were all zeros.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "E" + sign + exponent;
}

// The value counts ten-thousandths: 12500 gives 1.25 and -500 gives -0.05.
std::string CurrencyToShortText(int64_t c) {
  const bool negative = c < 0;
  // Negating as unsigned also gives the right magnitude for the smallest int64, where -c would
  // overflow.
  const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(c) : uint64_t(c);
  std::string s = std::to_string(magnitude / 10000);
  uint64_t frac = magnitude % 10000;
  if (frac != 0) {
    char buf[8];
    // The padding keeps zeros that follow the point: 500 becomes 0500, then 05 once its trailing
    // zeros are removed.
    std::snprintf(buf, sizeof buf, "%04u", unsigned(frac));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  return negative ? "-" + s : s;
}

// A decimal text to currency, rounding digits past the fourth half away from zero.
bool TextToCurrencyValue(std::string_view text, int64_t& out) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t whole = 0;
  size_t i = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Stops before the multiplication, so the 64-bit value cannot wrap however many digits follow.
    // The exact limit is checked further down.
    if (whole > 922337203685477ULL) return false;
    whole = whole * 10 + uint64_t(text[i] - '0');
    any = true;
  }
  uint64_t frac = 0;
  int places = 0;
  bool round_up = false;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      any = true;
      if (places < 4) {
        frac = frac * 10 + uint64_t(text[i] - '0');
        ++places;
      } else if (places == 4) {
        // The fifth decimal alone decides the rounding and later digits are only checked to be
        // digits: 1.23445 gives 12345, 1.23444 gives 12344.
        round_up = text[i] >= '5';
        ++places;
      }
    }
  }
  // .5 and 5. are accepted, while a lone point, an exponent or any other trailing character is
  // refused.
  if (!any || i != text.size()) return false;
  // Brings the fraction to four places, so the 5 of 1.5 becomes 5000.
  for (; places < 4; ++places) frac *= 10;
  const uint64_t limit = uint64_t(INT64_MAX);
  // Rearranged so that the product and sum below stay within int64 before rounding. Rounding can
  // then exceed the limit by one, which the next check catches.
  if (whole > (limit - frac) / 10000) return false;
  uint64_t value = whole * 10000 + frac + (round_up ? 1 : 0);
  if (value > limit) return false;
  out = negative ? -int64_t(value) : int64_t(value);
  return true;
}

// Bytes go out as two hexadecimal digits per byte of the whole field: the raw
// bytes the platform wrote were cut at the first zero and could hold line ends
// and delimiters, so they never read back.
void BytesToHex(const uint8_t* value, uint32_t size, std::string& out) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(size_t(size) * 2);
  for (uint32_t i = 0; i < size; ++i) {
    out.push_back(kDigits[value[i] >> 4]);
    out.push_back(kDigits[value[i] & 15]);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fewer digits than the field holds leave the rest zero.
bool HexToBytes(std::string_view text, uint32_t size, uint8_t* value) {
  text = Trim(text);
  // Two digits make one byte, so an odd count or more bytes than the field holds is refused.
  if (text.size() % 2 != 0 || text.size() / 2 > size) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // Bytes are stored as they are decoded, so after a false result value may already be partly
    // overwritten.
    value[i / 2] = uint8_t(high << 4 | low);
  }
  std::memset(value + text.size() / 2, 0, size - text.size() / 2);
  return true;
}

}  // namespace

// Each branch stores its result only after the text has parsed completely, so value is untouched
// on failure.
bool ImportTextToDateTime(std::string_view text, uint8_t type, std::string_view date_format,
                          std::string_view time_format, uint8_t* value) {
  switch (type) {
    case dtDate: {
      int32_t day = 0;
      if (!ParseDateWithFormat(text, date_format, day)) return false;
      PutI32(value, day);
      return true;
    }
    case dtTime: {
      int32_t msecs = 0;
      if (!ParseTimeWithFormat(text, time_format, msecs)) return false;
      PutI32(value, msecs);
      return true;
    }
    case dtTimeStamp: {
      if (date_format.empty() || time_format.empty()) return false;
      const std::string_view trimmed = Trim(text);
      // The first blank divides date from time. The date text therefore cannot contain a blank,
      // while the time may, as in 10:20 PM.
      const size_t blank = trimmed.find(' ');
      if (blank == std::string_view::npos) return false;
      int32_t day = 0, msecs = 0;
      if (!ParseDateWithFormat(trimmed.substr(0, blank), date_format, day) ||
          !ParseTimeWithFormat(trimmed.substr(blank + 1), time_format, msecs))
        return false;
      // A timestamp is one count of milliseconds held in a double, with the day number as the high
      // part. ExportDateTimeToText divides it again the same way.
      PutF64(value, double(day) * double(kMsecsPerDay) + double(msecs));
      return true;
    }
    default: return false;
  }
}

bool ImportTextToNumber(std::string_view text, uint8_t type, uint8_t scale, char separator, uint8_t* value) {
  // With a comma as separator 1,5 becomes 1.5, the form both parsers below expect. A point already
  // in the text is accepted as well.
  const std::string s = ReplaceChar(Trim(text), separator, '.');
  if (type == dtFloat) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The whole text must be used up, so 12abc fails. strtod also reads hexadecimal floats, which
    // the letters x and p rule out.
    if (end != s.c_str() + s.size() || s.find_first_of("xXpP") != std::string::npos) return false;
    PutF64(value, v);
    return true;
  }
  if (type == dtBcd) {
    // Goes through the currency form, so decimals past the fourth are rounded before scale is
    // applied.
    int64_t c = 0;
    if (!TextToCurrencyValue(s, c)) return false;
    CurrencyToBcdBytes(c, scale, value);
    return true;
  }
  return false;
}

// Returns false with out empty when the stored value lies outside the range its type can show.
bool ExportDateTimeToText(const uint8_t* value, uint8_t type, std::string_view date_format,
                          std::string_view time_format, std::string& out) {
  out.clear();
  switch (type) {
    case dtDate: {
      const int32_t day = GetI32(value);
      if (day < 1 || day > 3652059) return false;
      FormatDateTime(date_format, day, 0, out);
      return true;
    }
    case dtTime: {
      const int32_t msecs = GetI32(value);
      if (msecs < 0 || msecs >= kMsecsPerDay) return false;
      FormatDateTime(time_format, 0, msecs, out);
      return true;
    }
    case dtTimeStamp: {
      const double ms = GetF64(value);
      // Written as a negated comparison so that NaN is refused too. The upper bound is one day
      // past the last day accepted for dtDate.
      if (!(ms >= double(kMsecsPerDay)) || ms >= 3652060.0 * double(kMsecsPerDay)) return false;
      // Rounding comes before the split, so a value less than half a millisecond before midnight
      // moves to the next day with msecs 0 instead of showing a full day of milliseconds.
      const double rounded = std::floor(ms + 0.5);
      const int32_t day = int32_t(std::floor(rounded / double(kMsecsPerDay)));
      const int32_t msecs = int32_t(rounded - double(day) * double(kMsecsPerDay));
      // The single blank is what ImportTextToDateTime later looks for to divide the two halves.
      std::string format(date_format);
      format += ' ';
      format += time_format;
      FormatDateTime(format, day, msecs, out);
      return true;
    }
    default: return false;
  }
}

bool ExportNumberToText(const uint8_t* value, uint8_t type, char separator, std::string& out) {
  if (type == dtFloat) {
    out = ReplaceChar(FloatToGeneralText(GetF64(value)), '.', separator);
    return true;
  }
  if (type == dtBcd) {
    out = ReplaceChar(CurrencyToShortText(BcdBytesToCurrency(value)), '.', separator);
    return true;
  }
  out.clear();
  return false;
}

bool FieldValueToText(uint8_t type, uint32_t size, uint8_t scale, const uint8_t* value, const DelimitedFormats& formats,
                      std::string& out) {
  switch (type) {
    case dtDate:
    case dtTime:
    case dtTimeStamp: return ExportDateTimeToText(value, type, formats.date_format, formats.time_format, out);
    case dtFloat:
    case dtBcd: return ExportNumberToText(value, type, formats.decimal_separator, out);
    // A blob counts as success with empty text; its content is not exported here.
    case dtBlob: out.clear(); return true;
    case dtBytes:
    case dtVarBytes: BytesToHex(value, size, out); return true;
    case dtString: {
      // A string that fills the whole field has no terminating zero, so the field size bounds the
      // search.
      const size_t n = strnlen(reinterpret_cast<const char*>(value), size);
      out.assign(reinterpret_cast<const char*>(value), n);
      return true;
    }
    default: {
      constexpr uint32_t kTextSize = 513;
      // ConvertValue works in place, so the buffer must hold the larger of the raw field and the
      // resulting text. Buffers above 1024 bytes come from the heap and live until heap leaves
      // this block.
      const uint32_t cap = std::max<uint32_t>(size, kTextSize);
      uint8_t local[1024];
      std::unique_ptr<uint8_t[]> heap;
      uint8_t* buf = local;
      if (cap > sizeof local) buf = (heap = std::make_unique<uint8_t[]>(cap)).get();
      std::memset(buf, 0, cap);
      std::memcpy(buf, value, size);
      if (!ConvertValue(type, size, scale, buf, 0, kTextSize, dtString)) {
        out.clear();
        return false;
      }
      out.assign(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), kTextSize));
      return true;
    }
  }
}

bool TextToFieldValue(std::string_view text, uint8_t type, uint32_t size, uint8_t scale,
                      const DelimitedFormats& formats, uint8_t* value) {
  // Bytes are exempt because their hexadecimal text is twice as long as the field and cutting it
  // would lose data. HexToBytes checks their length itself.
  if (type != dtBytes && type != dtVarBytes && text.size() > kMaxImportValueLength)
    text = text.substr(0, kMaxImportValueLength);
  switch (type) {
    case dtDate:
    case dtTime:
    case dtTimeStamp: return ImportTextToDateTime(text, type, formats.date_format, formats.time_format, value);
    case dtFloat:
    case dtBcd: return ImportTextToNumber(text, type, scale, formats.decimal_separator, value);
    case dtBytes:
    case dtVarBytes: return HexToBytes(text, size, value);
    default: {
      // The extra byte is the terminating zero, supplied by clearing the buffer before the copy.
      const uint32_t source_size = static_cast<uint32_t>(text.size()) + 1;
      // The same buffer takes the text and then the converted value, so it must have room for the
      // larger of them.
      const uint32_t cap = std::max<uint32_t>(std::max(source_size, size), 64);
      uint8_t local[1024];
      std::unique_ptr<uint8_t[]> heap;
      uint8_t* buf = local;
      if (cap > sizeof local) buf = (heap = std::make_unique<uint8_t[]>(cap)).get();
      std::memset(buf, 0, cap);
      std::memcpy(buf, text.data(), text.size());
      // Converting in the buffer first leaves value untouched when the text does not fit the type.
      if (!ConvertValue(dtString, source_size, 0, buf, scale, size, type)) return false;
      std::memcpy(value, buf, size);
      return true;
    }
  }
}

}  // namespace kvdb
