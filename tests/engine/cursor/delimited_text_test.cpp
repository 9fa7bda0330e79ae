// Delimited text: the import line parser over whole byte streams (separators,
// quotes, line ends, malformed lines and their line numbers far into a file,
// zero bytes) and the value formats written and read back.
#include "engine/cursor/delimited_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/date_routines.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/expr/value.h"

namespace kvdb {
namespace {

// A source that hands out at most `step` bytes per read, so records straddle reads.
DelimitedTextReader::ReadFn StringSource(const std::string& text, size_t step = 7) {
  // The returned function owns a copy of the text, so a temporary may be passed in. The position
  // sits behind a shared pointer because the function may be copied, and the copies must go on
  // from one common position.
  auto pos = std::make_shared<size_t>(0);
  auto data = std::make_shared<std::string>(text);
  return [pos, data, step](char* dest, size_t count) {
    // The smallest of three limits: what the caller has room for, the step, and what is left of
    // the text. At the end the remainder is 0, so the read returns 0, which is how the source
    // signals its end. The position never passes the size, so the unsigned subtraction cannot
    // wrap.
    const size_t n = std::min({count, step, data->size() - *pos});
    std::memcpy(dest, data->data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Each record as its values; an absent value shows as "<none>".
std::vector<std::vector<std::string>> ReadAll(const std::string& text, char delimiter = ',', size_t step = 7,
                                              std::vector<uint32_t>* lines = nullptr) {
  // Malformed text leaves this function as an exception from the reader, with the records so far
  // discarded. ExpectImportError relies on that.
  DelimitedTextReader reader(StringSource(text, step), delimiter, "items");
  std::vector<std::vector<std::string>> records;
  std::vector<ImportValue> values;
  while (reader.NextRecord(values)) {
    std::vector<std::string> record;
    for (const ImportValue& v : values) record.push_back(v.present ? v.text : "<none>");
    records.push_back(record);
    // Has to be asked before the next NextRecord call, since it tells the line of the record just
    // read.
    if (lines) lines->push_back(reader.RecordLine());
  }
  return records;
}

using Records = std::vector<std::vector<std::string>>;

// One input and the records it must give. The name only labels a failure.
struct SplitCase {
  const char* name;
  std::string text;
  char delimiter;
  Records expected;
};

TEST(DelimitedTextReaderTest, SplitsLinesIntoValues) {
  // Blanks before a bare value are dropped while those after it stay, so " a b ;c" gives "a b "
  // and "c". A CR as the last byte of the input ends its line, although a CR before any byte other
  // than LF is an error in MalformedLinesNameTheirLine.
  const SplitCase cases[] = {
      {"comma", "a,b,c\r\n", ',', {{"a", "b", "c"}}},
      {"tab delimiter", "a\tb c\r\n1\t2\r\n", '\t', {{"a", "b c"}, {"1", "2"}}},
      {"semicolon, blanks kept inside and after bare values", " a b ;c\r\n", ';', {{"a b ", "c"}}},
      {"single quotes hold the delimiter", "'a,b',c\r\n", ',', {{"a,b", "c"}}},
      {"double quotes with doubled quotes", "\"say \"\"hi\"\"\",2\r\n", ',', {{"say \"hi\"", "2"}}},
      {"doubled quotes collapse in bare values", "it''s,x\"\"y\r\n", ',', {{"it's", "x\"y"}}},
      {"line breaks inside quoted values",
       "\"one\r\ntwo\",3\r\n\"a\nb\",4\r\n",
       ',',
       {{"one\r\ntwo", "3"}, {"a\nb", "4"}}},
      {"empty fields stay absent", "a,,c\r\n,\r\n", ',', {{"a", "<none>", "c"}, {"<none>", "<none>"}}},
      {"empty quoted value is present", "\"\",x\r\n", ',', {{"", "x"}}},
      {"LF-only line ends", "a,b\nc,d\n", ',', {{"a", "b"}, {"c", "d"}}},
      {"mixed line ends", "a\r\nb\nc\r\n", ',', {{"a"}, {"b"}, {"c"}}},
      {"last line without line end", "a\r\nb,c", ',', {{"a"}, {"b", "c"}}},
      {"empty and blank lines give no record", "\r\n\n   \r\na\r\n\r\n", ',', {{"a"}}},
      {"empty input", "", ',', {}},
      {"CR at the very end", "a,b\r", ',', {{"a", "b"}}},
      // Any byte may be the delimiter, even one whose code is a token type.
      {"delimiter 0xFF", "a\xff'b'\r\n", '\xff', {{"a", "b"}}},
      {"delimiter 0x01",
       "a\x01\x01"
       "c\r\n",
       '\x01',
       {{"a", "<none>", "c"}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A step of 1 puts a read boundary between any two bytes, so CR and LF, or the two halves of a
    // doubled quote, arrive separately. A step of 3 moves the boundaries, and 65536 is larger than
    // these texts, so the source does not split them. The result must not depend on the step.
    for (size_t step : {size_t(1), size_t(3), size_t(65536)}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(ReadAll(c.text, c.delimiter, step), c.expected);
    }
  }
}

// The token stream the cursor's import walks: types, texts, raw texts and columns.
TEST(ImportParserTest, TokenizesOneLine) {
  TImportParser parser(',', KVDB_IMPORTERROR, "items", "import data");
  // The last argument is the number of the line the text starts on, which LineNumber reports back
  // below.
  parser.SetText("  'a,b' ,x''y  ,\"q\"\"\"\r\n", true, 7);
  // Text is the value with its quotes removed and doubled quotes collapsed, raw is the token as it
  // stands in the input. Columns count from 1 over the raw bytes: two blanks put the first quote
  // at 3, its five raw characters and a blank put the comma at 9. A delimiter's type is its own
  // byte.
  struct Token {
    uint8_t type;
    const char* text;
    const char* raw;
    uint32_t column;
  } expected[] = {
      {TImportParser::kSingleQuoted, "a,b", "'a,b'", 3},
      {',', ",", ",", 9},
      {TImportParser::kBareValue, "x'y  ", "x''y  ", 10},
      {',', ",", ",", 16},
      {TImportParser::kDoubleQuoted, "q\"", "\"q\"\"\"", 17},
      {TImportParser::kCarriageReturn, "\r", "\r", 22},
      {TImportParser::kLineFeed, "\n", "\n", 23},
      {TImportParser::kEndOfText, "", "", 24},
  };
  for (const Token& t : expected) {
    SCOPED_TRACE(t.raw);
    // NextToken comes first, because the getters below describe the token it has just read.
    EXPECT_EQ(parser.NextToken(), t.type);
    EXPECT_EQ(parser.GetTokenText(), t.text);
    EXPECT_EQ(parser.GetRawTokenText(), t.raw);
    EXPECT_EQ(parser.GetColumn(), t.column);
    // The number stays 7 even on the line feed and at the end of the text: the parser does not
    // advance it when it passes a line end outside quotes.
    EXPECT_EQ(parser.LineNumber(), 7u);
  }
}

TEST(DelimitedTextReaderTest, RecordLinesCountAcrossQuotedLineBreaks) {
  std::vector<uint32_t> lines;
  ReadAll("a\r\n\r\n\"x\ny\",z\r\nb\r\n", ',', 2, &lines);
  EXPECT_EQ(lines, (std::vector<uint32_t>{1, 3, 5}));
}

// The message is compared in full, and line and column both count from 1. The text is a
// std::string so that it can hold zero bytes.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
  uint32_t line;
  uint32_t column;
};

// Reads the text to its end and expects an import error with this message and place. A column of 0
// leaves the column unchecked.
void ExpectImportError(const std::string& text, const std::string& message, uint32_t line, uint32_t column,
                       size_t step = 7) {
  try {
    ReadAll(text, ',', step);
    // Reached only when nothing was thrown. It records the failure without throwing, so the
    // handler below does not run.
    ADD_FAILURE() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_IMPORTERROR);
    EXPECT_EQ(e.ErrorMessage(), message);
    EXPECT_EQ(uint32_t(e.ErrorLine()), line);
    if (column != 0) {
      EXPECT_EQ(uint32_t(e.ErrorColumn()), column);
    }
  }
}

TEST(DelimitedTextReaderTest, MalformedLinesNameTheirLine) {
  // An unterminated or broken quoted value is reported at its opening quote, the other errors at
  // the byte that did not fit: in "a\r\r\n" that is the second CR, column 3. The quoted "found"
  // text is matched exactly as the parser gives it, so 'abc appears as 'ab. Texts with a zero byte
  // need the explicit length, since a plain literal would end at that byte.
  const ErrorCase cases[] = {
      {"unterminated single quote", "a\r\nx,'abc\r\n", "Expected ' but instead found 'ab in import data", 2, 3},
      {"unterminated double quote at the end", "\"abc", "Expected \" but instead found \"ab in import data", 1, 1},
      {"CR before CR", "a\r\r\n", "Missing \n in import data", 1, 3},
      {"lone CR before a value", "a\rb\r\n", "Expected \n but instead found b in import data", 1, 3},
      {"two values in one column", "a\r\n\"x\" y\r\n", "Expected , but instead found y in import data", 2, 5},
      {"zero byte in a bare value", std::string("a\r\nb\0c\r\n", 8), "Invalid expression  found  in import data", 2, 2},
      {"zero byte in a quoted value", std::string("a\r\n\r\n\"b\0c\"\r\n", 11),
       "Expected \" but instead found \" in import data", 3, 1},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t step : {size_t(1), size_t(65536)}) ExpectImportError(c.text, c.message, c.line, c.column, step);
  }
}

// Line numbers run on over the whole file, not from 1 in every 64 KiB buffer.
TEST(DelimitedTextReaderTest, ErrorLineCountsPastBufferBoundaries) {
  std::string text;
  uint32_t lines = 0;
  while (text.size() < 3 * DelimitedTextReader::kChunkSize) {
    text += "12345,\"some text\",67.5\r\n";
    ++lines;
  }
  text += "9,'unterminated\r\n";
  ExpectImportError(text, "Expected ' but instead found 'unterminate in import data", lines + 1, 3, 65536);
  // Swaps the last row for one with a zero byte. The 17 cut off are the length of the unterminated
  // row including its CR and LF, so the two must change together. The zero byte is the fourth of
  // the new row, hence column 4.
  std::string zero = text.substr(0, text.size() - 17) + std::string("9,x\0y\r\n", 7);
  ExpectImportError(zero, "Invalid expression  found  in import data", lines + 1, 4, 4096);
}

TEST(DelimitedTextReaderTest, LongRecordsStraddleBuffers) {
  // 200000 bytes is more than three 64 KiB buffers, so a single value has to be gathered over
  // several of them, once quoted and once bare.
  const std::string big(200000, 'q');
  const Records records = ReadAll("a\r\n\"" + big + "\",b\r\n" + big + "\r\n", ',', 65536);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], (std::vector<std::string>{big, "b"}));
  EXPECT_EQ(records[2], (std::vector<std::string>{big}));
}

TEST(DelimitedTextReaderTest, CallerErrorsNameTheRecordLine) {
  DelimitedTextReader reader(StringSource("a\r\n\r\nb,c,d\r\n"), ',', "items");
  std::vector<ImportValue> values;
  ASSERT_TRUE(reader.NextRecord(values));
  ASSERT_TRUE(reader.NextRecord(values));
  try {
    // The caller gives only the bare message. The reader adds the " in import data" suffix and the
    // line of the record last returned.
    reader.RaiseError("Invalid number of fields");
    FAIL();
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "Invalid number of fields in import data");
    EXPECT_EQ(e.ErrorLine(), 3);
  }
}

TEST(DelimitedTextWriterTest, QuotesStringsAndEndsLinesWithCrLf) {
  std::string out;
  size_t writes = 0;
  DelimitedTextWriter writer(
      [&](const char* data, size_t n) {
        out.append(data, n);
        ++writes;
      },
      ';');
  writer.WriteValue("say \"hi\"", true);
  writer.WriteValue("12", false);
  // An empty unquoted value writes nothing but its separator, and so reads back as absent.
  writer.WriteValue("", false);
  writer.EndLine();
  writer.WriteValue("x", true);
  writer.EndLine();
  // Output is held in the writer's buffer until then. The single write counted below shows that
  // neither the values nor the line ends went out on their own.
  writer.Flush();
  EXPECT_EQ(out, "\"say \"\"hi\"\"\";12;\r\n\"x\"\r\n");
  EXPECT_EQ(writes, 1u);
  // What the writer wrote the reader reads back.
  EXPECT_EQ(ReadAll(out, ';'), (Records{{"say \"hi\"", "12", "<none>"}, {"x"}}));
}

TEST(DelimitedTextWriterTest, FlushesInBlocksOfAtMostTheBufferSize) {
  std::vector<size_t> sizes;
  std::string out;
  DelimitedTextWriter writer(
      [&](const char* data, size_t n) {
        sizes.push_back(n);
        out.append(data, n);
      },
      ',');
  // These rows come to 208890 bytes, enough to make the writer empty its buffer along the way.
  for (int i = 0; i < 20000; ++i) {
    writer.WriteValue(std::to_string(i), false);
    writer.WriteValue("v", true);
    writer.EndLine();
  }
  std::string big(200000, 'b');
  // Puts 51 quotes into the first part, at 0, 997 and so on up to 49850. Each is doubled on
  // output, so doubling happens at many different fill levels of the buffer.
  for (size_t i = 0; i < 50000; i += 997) big[i] = '"';  // then more than a buffer plain
  writer.WriteValue(big, true);
  writer.EndLine();
  writer.Flush();
  // Without a second write the size limit below would prove little.
  ASSERT_GT(sizes.size(), 1u);
  for (size_t n : sizes) EXPECT_LE(n, DelimitedTextWriter::kBufferSize);
  const Records records = ReadAll(out, ',', 65536);
  ASSERT_EQ(records.size(), 20001u);
  EXPECT_EQ(records.back(), std::vector<std::string>{big});
}

// ---- Value formats

int32_t Day(int y, int m, int d) {
  int32_t n = 0;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not compile
  // in a function that returns one.
  EXPECT_TRUE(EncodeDayNumber(y, m, d, n));
  return n;
}

TEST(DelimitedFormatsTest, DatesAndTimesParseByTheirFormats) {
  // Eight bytes hold the widest value here, the double of a timestamp. Dates and times fill four
  // as an int32.
  uint8_t v[8];
  // Two-digit years land in either century, 04 in 2004 and 99 in 1999, and the format letters work
  // in either case.
  struct DateCase {
    const char* text;
    const char* format;
    int y, m, d;
  } dates[] = {
      {"3/7/04", "m/d/yy", 2004, 3, 7},         {"3/7/2004", "m/d/yyyy", 2004, 3, 7},
      {"07.03.1999", "dd.mm.yyyy", 1999, 3, 7}, {"1999-3-7", "yyyy-m-d", 1999, 3, 7},
      {"7/3/99", "D/M/Y", 1999, 3, 7},
  };
  for (const DateCase& c : dates) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(ImportTextToDateTime(c.text, dtDate, c.format, "", v));
    EXPECT_EQ(GetI32(v), Day(c.y, c.m, c.d));
  }
  // Hour 12 counts as 0 before pm is added, so 12:15 AM is 15 minutes past midnight. Under an
  // am/pm format a text without a marker is read like am, which makes plain 12:15 the same value.
  // The separators need not match the format's: 10:20:30.456 is read by h:n:s:z.
  struct TimeCase {
    const char* text;
    const char* format;
    int32_t msecs;
  } times[] = {
      {"1:30 PM", "h:mm am/pm", 13 * 3600000 + 30 * 60000},
      {"12:15 AM", "h:mm am/pm", 15 * 60000},
      {"12:15 pm", "h:mm am/pm", 12 * 3600000 + 15 * 60000},
      {"12:15", "h:mm am/pm", 15 * 60000},
      {"23:59:58", "hh:mm:ss", 86398000},
      {"10:20:30.456", "h:n:s:z", 37230456},
  };
  for (const TimeCase& c : times) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(ImportTextToDateTime(c.text, dtTime, "", c.format, v));
    EXPECT_EQ(GetI32(v), c.msecs);
  }
  // In order: nothing at all, a missing year, a month out of range, letters, and a day that its
  // month does not have.
  const char* bad[] = {"", "3/7", "13/40/2004", "a/b/c", "2/30/2001"};
  for (const char* text : bad) EXPECT_FALSE(ImportTextToDateTime(text, dtDate, "m/d/yyyy", "", v)) << text;
  EXPECT_FALSE(ImportTextToDateTime("25:00", dtTime, "", "h:mm", v));
  // A timestamp needs both parts; a date alone is refused and not taken as midnight.
  EXPECT_FALSE(ImportTextToDateTime("3/7/2004", dtTimeStamp, "m/d/yyyy", "h:mm", v));
  ASSERT_TRUE(ImportTextToDateTime("3/7/2004 1:30 pm", dtTimeStamp, "m/d/yyyy", "h:mm am/pm", v));
  // The value is the day number times 86400000 plus the milliseconds of the day. These are whole
  // numbers, so the doubles can be compared exactly.
  EXPECT_EQ(GetF64(v), double(Day(2004, 3, 7)) * 86400000.0 + 13.5 * 3600000.0);
}

TEST(DelimitedFormatsTest, ExportWritesThePlatformNotation) {
  uint8_t v[8];
  // The marker follows the spelling in the format: am/pm gives pm, AM/PM gives PM, a/p gives p. An
  // mm after the hour means minutes, in a date the month, and text in single quotes is copied
  // without them.
  struct Case {
    uint8_t type;
    const char* date_format;
    const char* time_format;
    const char* expected;
  } cases[] = {
      {dtDate, "m/d/yy", "", "3/7/04"},
      {dtDate, "dddd, d mmmm yyyy", "", "Sunday, 7 March 2004"},
      {dtDate, "ddd dd-mmm-yyyy 'day'", "", "Sun 07-Mar-2004 day"},
      {dtTime, "", "h:mm am/pm", "1:05 pm"},
      {dtTime, "", "hh:nn:ss AM/PM", "01:05:09 PM"},
      {dtTime, "", "h:nn a/p", "1:05 p"},
      {dtTime, "", "hh:mm:ss.zzz ampm", "01:05:09.020 PM"},
      {dtTimeStamp, "yyyy-mm-dd", "hh:nn:ss.zzz", "2004-03-07 13:05:09.020"},
  };
  const int32_t day = Day(2004, 3, 7);
  // 13:05:09.020 as milliseconds since midnight, 47109020. The 20 at the end shows that zzz pads
  // to three digits.
  const int32_t msecs = 13 * 3600000 + 5 * 60000 + 9000 + 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.type == dtDate) PutI32(v, day);
    if (c.type == dtTime) PutI32(v, msecs);
    if (c.type == dtTimeStamp) PutF64(v, double(day) * 86400000.0 + msecs);
    std::string text;
    ASSERT_TRUE(ExportDateTimeToText(v, c.type, c.date_format, c.time_format, text));
    EXPECT_EQ(text, c.expected);
  }
  // Midnight and noon in a 12-hour format, and what reads them back.
  for (int32_t ms : {0, 12 * 3600000, 23 * 3600000 + 59 * 60000}) {
    // The times tried are whole minutes, because the format has no seconds and anything smaller
    // would be lost on the way back.
    PutI32(v, ms);
    std::string text;
    ASSERT_TRUE(ExportDateTimeToText(v, dtTime, "", "h:nn am/pm", text));
    uint8_t back[4];
    ASSERT_TRUE(ImportTextToDateTime(text, dtTime, "", "h:nn am/pm", back)) << text;
    EXPECT_EQ(GetI32(back), ms) << text;
  }
  PutI32(v, 0);
  // Starts out non-empty to show that a refused value clears the output. Day number 0 is not a
  // date that can be written.
  std::string text = "x";
  EXPECT_FALSE(ExportDateTimeToText(v, dtDate, "m/d/yyyy", "", text));
  EXPECT_EQ(text, "");
  // The first millisecond past the day; the last valid time is 86399999.
  PutI32(v, 86400000);
  EXPECT_FALSE(ExportDateTimeToText(v, dtTime, "", "h:nn", text));
}

TEST(DelimitedFormatsTest, NumbersUseTheGivenSeparator) {
  // Sized for the BCD form, the largest value stored here.
  uint8_t v[34];
  PutF64(v, 1234.5);
  std::string text;
  ASSERT_TRUE(ExportNumberToText(v, dtFloat, ',', text));
  EXPECT_EQ(text, "1234,5");
  ASSERT_TRUE(ImportTextToNumber("1234,5", dtFloat, 0, ',', v));
  EXPECT_EQ(GetF64(v), 1234.5);
  EXPECT_FALSE(ImportTextToNumber("1.234,5", dtFloat, 0, ',', v));  // no thousands
  EXPECT_FALSE(ImportTextToNumber("12abc", dtFloat, 0, '.', v));
  // Where 15 digits would lose the double, more are written.
  PutF64(v, 0.1 + 0.2);
  ASSERT_TRUE(ExportNumberToText(v, dtFloat, '.', text));
  EXPECT_EQ(text, "0.30000000000000004");
  ASSERT_TRUE(ImportTextToNumber(text, dtFloat, 0, '.', v));
  EXPECT_EQ(GetF64(v), 0.1 + 0.2);
  PutF64(v, 1e-5);
  ASSERT_TRUE(ExportNumberToText(v, dtFloat, '.', text));
  // The exponent has neither padding nor a plus sign, as 1E20 below also shows.
  EXPECT_EQ(text, "1E-5");
  PutF64(v, 1e20);
  ASSERT_TRUE(ExportNumberToText(v, dtFloat, '.', text));
  EXPECT_EQ(text, "1E20");
  ASSERT_TRUE(ImportTextToNumber("-12.3456", dtBcd, 4, '.', v));
  // The currency form counts ten-thousandths, so -12.3456 is -123456.
  EXPECT_EQ(BcdBytesToCurrency(v), -123456);
  ASSERT_TRUE(ExportNumberToText(v, dtBcd, ',', text));
  EXPECT_EQ(text, "-12,3456");
}

// Every field type's text, written and read back, gives the value again.
TEST(DelimitedFormatsTest, EveryFieldTypeRoundTrips) {
  // The fill function writes the value in its stored form into a zeroed buffer, and size is the
  // number of bytes that are compared in the end.
  struct Field {
    const char* name;
    uint8_t type;
    uint32_t size;
    uint8_t scale;
    std::function<void(uint8_t*)> fill;
    const char* text;  // the written form
  };
  // With the comma as decimal separator -0.125 is written as -0,125, which is why the file below
  // is delimited by semicolons.
  const DelimitedFormats formats{"dd.mm.yyyy", "hh:nn:ss.zzz", ','};
  // Byte fields are written as hex over their full size: varbytes sets five of its six bytes and
  // the sixth comes out as 00. For bcd, 98765 is 9.8765, already rounded to 9.88 by the scale of 2
  // when the value is stored, so the text loses nothing more.
  const Field fields[] = {
      {"string", dtString, 21, 0, [](uint8_t* p) { std::memcpy(p, "a \"q\", b", 9); }, "a \"q\", b"},
      {"boolean", dtBoolean, 2, 0, [](uint8_t* p) { PutU16(p, 1); }, "True"},
      {"bytes", dtBytes, 4, 0, [](uint8_t* p) { std::memcpy(p, "\x01\xff\x00\x7f", 4); }, "01FF007F"},
      {"varbytes", dtVarBytes, 6, 0, [](uint8_t* p) { std::memcpy(p, "\x03\x00\x01\xff\x00", 5); }, "030001FF0000"},
      {"smallint", dtSmallInt, 2, 0, [](uint8_t* p) { PutI16(p, -32768); }, "-32768"},
      {"integer", dtInteger, 4, 0, [](uint8_t* p) { PutI32(p, 2147483647); }, "2147483647"},
      {"word", dtWord, 2, 0, [](uint8_t* p) { PutU16(p, 65535); }, "65535"},
      {"largeint", dtLargeInt, 8, 0, [](uint8_t* p) { PutI64(p, INT64_MIN); }, "-9223372036854775808"},
      {"float", dtFloat, 8, 0, [](uint8_t* p) { PutF64(p, -0.125); }, "-0,125"},
      {"bcd", dtBcd, 34, 2, [](uint8_t* p) { CurrencyToBcdBytes(98765, 2, p); }, "9,88"},
      {"date", dtDate, 4, 0, [](uint8_t* p) { PutI32(p, Day(2026, 12, 31)); }, "31.12.2026"},
      {"time", dtTime, 4, 0, [](uint8_t* p) { PutI32(p, 45296789); }, "12:34:56.789"},
      {"timestamp", dtTimeStamp, 8, 0, [](uint8_t* p) { PutF64(p, double(Day(1999, 1, 2)) * 86400000.0 + 3723004.0); },
       "02.01.1999 01:02:03.004"},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    // Both buffers start as zeros, since the comparison covers the whole field, including the
    // bytes a short string leaves unused.
    std::vector<uint8_t> value(64, 0), back(64, 0);
    f.fill(value.data());
    std::string text;
    ASSERT_TRUE(FieldValueToText(f.type, f.size, f.scale, value.data(), formats, text));
    EXPECT_EQ(text, f.text);
    // Through the writer and the reader, as the export and import carry it (the
    // delimiter differs from the decimal separator, or bare numbers would split).
    std::string file;
    DelimitedTextWriter writer([&](const char* d, size_t n) { file.append(d, n); }, ';');
    // Only strings are quoted. The sample holds quotes and a comma, so it also passes through the
    // doubling and collapsing of quotes.
    writer.WriteValue(text, f.type == dtString);
    writer.WriteValue("end", false);
    writer.EndLine();
    writer.Flush();
    const Records records = ReadAll(file, ';', 3);
    ASSERT_EQ(records.size(), 1u);
    // Converts the text the reader returned, not the one written, so a change made on the way
    // through the file shows up in the bytes.
    ASSERT_TRUE(TextToFieldValue(records[0][0], f.type, f.size, f.scale, formats, back.data()));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + f.size),
              std::vector<uint8_t>(value.begin(), value.begin() + f.size));
  }
}

}  // namespace
}  // namespace kvdb
