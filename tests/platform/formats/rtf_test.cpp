// The description's rich text: what the reader makes of RTF and of plain
// text, that the writer's output reads back to the same document, and that
// malformed values read safely.
#include "platform/formats/rtf.h"

#include <gtest/gtest.h>

#include <random>

namespace kvdb::formats {
namespace {

RtfCharFormat Bold() { return RtfCharFormat{.bold = true}; }

RtfParagraph Para(std::vector<RtfRun> runs, RtfAlign align = RtfAlign::Left) {
  return RtfParagraph{align, std::move(runs)};
}

// Assigning replaces whatever paragraphs a default document starts with.
RtfDocument Doc(std::vector<RtfParagraph> paragraphs) {
  RtfDocument d;
  d.paragraphs = std::move(paragraphs);
  return d;
}

// Gives one bracket per paragraph, opening with the alignment number, and one tag per run, so a
// run split in two shows up as a difference. A right-aligned bold x gives "[2 <b>x]". Colour
// prints in decimal and only when set, so black differs from no colour; a size of 0 is left out.
std::string Describe(const RtfDocument& d) {
  std::string out;
  for (const RtfParagraph& p : d.paragraphs) {
    out += "[" + std::to_string(int(p.align));
    for (const RtfRun& r : p.runs) {
      out += " <";
      if (r.format.bold) out += "b";
      if (r.format.italic) out += "i";
      if (r.format.underline) out += "u";
      if (!r.format.font.empty()) out += "f:" + r.format.font + ";";
      if (r.format.half_points) out += "fs" + std::to_string(r.format.half_points);
      if (r.format.color) out += "#" + std::to_string(*r.format.color);
      out += ">" + r.text;
    }
    out += "]";
  }
  return out;
}

TEST(RtfRead, KnownValues) {
  struct Case {
    const char* name;
    std::string stored;
    std::string want;  // Describe() of the document
  };
  const Case cases[] = {
      {"plain text", "Just text", "[0 <>Just text]"},
      {"plain text lines", "one\r\ntwo\nthree\rfour", "[0 <>one][0 <>two][0 <>three][0 <>four]"},
      {"empty value", "", "[0]"},
      {"wordpad paragraph",
       "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n\\viewkind4\\uc1\\pard\\f0\\fs20 "
       "Hello\\par\r\n}",
       "[0 <f:Arial;fs20>Hello]"},
      {"font families",
       "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\froman{\\*\\panose "
       "02020603050405020304}Times New Roman;}{\\f2\\fmodern Courier New;}}"
       "\\pard a\\f1 b{\\f2 c}d\\f0 e\\plain f}",
       "[0 <>a <f:Times New Roman;>b <f:Courier New;>c <f:Times New Roman;>d <f:Arial;>e <>f]"},
      {"font table without groups, an unknown number",
       "{\\rtf1{\\fonttbl\\f0 Symbol;\\f3\\fnil Caf\\'e9 Sans;}\\f3 a\\f9 b}", "[0 <f:Caf\xe9 Sans;>a <>b]"},
      {"bold italic underline toggles", "{\\rtf1 a\\b b\\i c\\b0\\ul d\\ulnone\\i0 e}", "[0 <>a <b>b <bi>c <iu>d <>e]"},
      {"groups restore", "{\\rtf1 x{\\b y{\\i z}}w}", "[0 <>x <b>y <bi>z <>w]"},
      {"plain resets", "{\\rtf1\\b\\i\\fs30 a\\plain b}", "[0 <bifs30>a <>b]"},
      {"colour table", "{\\rtf1{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green128\\blue255;}\\cf2 a\\cf1 b\\cf0 c}",
       "[0 <#33023>a <#16711680>b <>c]"},
      {"alignment per paragraph", "{\\rtf1\\pard\\qc a\\par\\pard\\qr b\\par\\qj c\\par\\pard d}",
       "[1 <>a][2 <>b][3 <>c][0 <>d]"},
      {"escapes", "{\\rtf1 \\{x\\}\\\\ \\'e9\\'80\\~\\_}", "[0 <>{x}\\ \xE9\x80\xA0-]"},
      {"tab and line", "{\\rtf1 a\\tab b\\line c}", "[0 <>a\tb\nc]"},
      {"typographic words", "{\\rtf1 \\lquote\\rquote\\ldblquote\\rdblquote\\bullet\\endash\\emdash}",
       "[0 <>\x91\x92\x93\x94\x95\x96\x97]"},
      {"unicode held by the code page replaces its fallback", "{\\rtf1 \\u233?t\\u8364?}", "[0 <>\xE9t\x80]"},
      {"unicode outside the code page keeps its fallback", "{\\rtf1\\uc1 \\u1046?x\\uc2\\u12354 ab}", "[0 <>?xab]"},
      {"unicode fallback of two", "{\\rtf1\\uc2 \\u233 xyz}", "[0 <>\xE9z]"},
      {"unicode fallback ends with its group", "{\\rtf1{\\u233}xy}", "[0 <>\xE9xy]"},
      {"negative unicode", "{\\rtf1 \\u-4064?}", "[0 <>?]"},
      {"skipped destinations", "{\\rtf1{\\info{\\title T}}{\\*\\generator G;}{\\stylesheet{s}}a{\\*\\unknown q}b}",
       "[0 <>ab]"},
      {"binary data skipped", std::string("{\\rtf1 a\\bin3 }}{b}", 18), "[0 <>ab]"},
      {"field result kept, instruction dropped", "{\\rtf1{\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt link}}}",
       "[0 <>link]"},
      {"escaped newline ends a paragraph", "{\\rtf1 a\\\nb}", "[0 <>a][0 <>b]"},
      {"raw newlines are not text", "{\\rtf1 a\r\nb}", "[0 <>ab]"},
      {"trailing paragraph mark", "{\\rtf1 a\\par\\par}", "[0 <>a][0]"},
  };
  // Comparing descriptions as strings makes a failure show both documents in full, with the case
  // name beside them.
  for (const Case& c : cases) EXPECT_EQ(Describe(ReadRtf(c.stored)), c.want) << c.name;
}

TEST(RtfRead, MalformedValuesReadSafely) {
  struct Case {
    const char* name;
    std::string stored;
    std::string want;
  };
  // The x sits 5000 groups down and is dropped, yet b must survive. The reader therefore has to
  // keep matching braces beyond its nesting bound, or b would count as nested too.
  const std::string deep = "{\\rtf1 a" + std::string(5000, '{') + "x" + std::string(5000, '}') + "b}";
  const Case cases[] = {
      {"unclosed", "{\\rtf1\\b bold", "[0 <b>bold]"},
      {"extra closing braces", "{\\rtf1 a}}}b", "[0 <>a]"},
      {"truncated hex", "{\\rtf1 a\\'4", "[0 <>a4]"},
      {"bad hex", "{\\rtf1 a\\'zzb}", "[0 <>azzb]"},
      {"bin longer than the value", "{\\rtf1 a\\bin999999 xyz", "[0 <>a]"},
      {"negative bin", "{\\rtf1 a\\bin-5 b}", "[0 <>ab]"},
      {"huge parameter", "{\\rtf1\\fs99999999999999999999 a\\cf99999999999 b}", "[0 <fs3276>ab]"},
      {"huge uc", "{\\rtf1\\uc999999 \\u233 abc}", "[0 <>\xE9]"},
      {"control word at the end", "{\\rtf1 a\\", "[0 <>a]"},
      {"over-long control word", "{\\rtf1 a\\" + std::string(100, 'q') + " b}", "[0 <>ab]"},
      {"colour index outside the table", "{\\rtf1{\\colortbl;\\red1\\green2\\blue3;}\\cf7 a}", "[0 <>a]"},
      {"colour table unclosed entry", "{\\rtf1{\\colortbl;\\red1\\green2\\blue3}\\cf1 a}", "[0 <#66051>a]"},
      {"nesting deeper than the bound is skipped", deep, "[0 <>ab]"},
      {"control bytes dropped", std::string("{\\rtf1 a\x01\\'00\\'0db}", 19), "[0 <>ab]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(ReadRtf(c.stored)), c.want) << c.name;
}

// The text limit covers the whole document, not each paragraph: "abc" uses three of the five
// characters, which leaves "de" for the second. The third paragraph falls to the paragraph limit.
TEST(RtfRead, LimitsBoundTextAndParagraphs) {
  RtfLimits limits;
  limits.max_text = 5;
  limits.max_paragraphs = 2;
  EXPECT_EQ(Describe(ReadRtf("{\\rtf1 abc\\par def\\par ghi}", limits)), "[0 <>abc][0 <>de]");
  // Plain text obeys the same limits. The first line uses up all five characters, so the second
  // paragraph is still made but stays empty.
  EXPECT_EQ(Describe(ReadRtf("abcdefgh\nx\ny", limits)), "[0 <>abcde][0]");
}

TEST(RtfWrite, RoundTripKeepsTheDocument) {
  RtfCharFormat red{.color = 0xFF0000};
  RtfCharFormat big{.italic = true, .underline = true, .half_points = 36, .color = 0x00FF00};
  // These documents are compared without normalizing, so neighbouring runs must differ in format;
  // the reader joins equal ones. The cases cover empty paragraphs at the end, characters that RTF
  // itself uses, bytes above 7F, and a font name holding braces and a backslash.
  const std::vector<RtfDocument> cases = {
      Doc({Para({})}),
      Doc({Para({{"plain", {}}})}),
      Doc({Para({{"a", {}}, {"b", Bold()}, {"c", red}, {"d", big}}, RtfAlign::Center)}),
      Doc({Para({{"left", {}}}), Para({{"right", Bold()}}, RtfAlign::Right), Para({}, RtfAlign::Justify),
           Para({{"last", {}}})}),
      Doc({Para({{"braces {} and \\ backslash", {}}})}),
      Doc({Para({{"tab\there, line\nthere", red}})}),
      Doc({Para({{"\x80\xE9\xFF\xA0\x7F", {}}})}),
      Doc({Para({{"x", {}}}), Para({})}),
      Doc({Para({}), Para({})}),
      Doc({Para({{"serif", RtfCharFormat{.font = "Times New Roman"}},
                 {"mono", RtfCharFormat{.bold = true, .font = "Courier New"}},
                 {"odd {name}", RtfCharFormat{.font = "Fancy {\\} Caf\xe9"}},
                 {"default", {}}})}),
  };
  for (const RtfDocument& doc : cases) {
    const std::string stored = WriteRtf(doc);
    EXPECT_TRUE(IsRtf(stored));
    // The cast matters: where char is signed, a byte of 0x80 or more would be negative and pass
    // the comparison.
    for (char c : stored) EXPECT_LT(uint8_t(c), 0x80) << "the writer writes 7-bit RTF";
    EXPECT_EQ(Describe(ReadRtf(stored)), Describe(doc)) << stored;
  }
}

TEST(RtfWrite, RandomDocumentsRoundTrip) {
  // Each run draws a new seed. The failure message prints it with the round, so putting that
  // number here replays the same documents.
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    RtfDocument doc;
    // Leaves the paragraph count to the loop alone, whatever a default document holds.
    doc.paragraphs.clear();
    const int paragraphs = 1 + int(rng() % 5);
    for (int p = 0; p < paragraphs; ++p) {
      RtfParagraph para;
      para.align = RtfAlign(rng() % 4);
      // Gives 0 to 3 runs, so empty paragraphs occur as well.
      const int runs = int(rng() % 4);
      for (int r = 0; r < runs; ++r) {
        RtfRun run;
        const int n = 1 + int(rng() % 8);
        for (int i = 0; i < n; ++i) {
          // Covers 0x20 to 0xFF. Control characters other than 0x7F can only come from the next
          // line.
          char c = char(0x20 + rng() % 0xE0);
          // About one character in ten becomes a tab, a newline, a brace or a backslash, which the
          // writer cannot put out as they are.
          if (rng() % 10 == 0) c = "\t\n{}\\"[rng() % 5];
          run.text.push_back(c);
        }
        run.format.bold = rng() % 2;
        run.format.italic = rng() % 2;
        run.format.underline = rng() % 2;
        // 0 stands for no size given; otherwise the range is 2 to 101 half points.
        run.format.half_points = rng() % 3 == 0 ? 0 : int(2 + rng() % 100);
        if (rng() % 3 == 0) run.format.color = uint32_t(rng() & 0xFFFFFF);
        // Only five names are possible, so runs often share a font and the writer has to refer to
        // the same one again.
        if (rng() % 3 == 0) run.format.font = std::string("Font ") + char('A' + rng() % 5);
        para.runs.push_back(run);
      }
      doc.paragraphs.push_back(para);
    }
    // Neighbouring random runs may happen to have the same format, and the reader would return
    // them as one. Normalizing first keeps that from looking like a lost run.
    NormalizeRtfDocument(doc);
    // ASSERT ends the test at the first bad round, so the output holds one document to study.
    ASSERT_EQ(Describe(ReadRtf(WriteRtf(doc))), Describe(doc)) << "seed " << seed << " round " << round;
  }
}

TEST(RtfPlain, TextWithoutFormatting) {
  // Of the two spaces after \b0, the first ends the control word and the second is text.
  EXPECT_EQ(RtfToPlainText("{\\rtf1\\b Bold\\b0  item\\par second\\tab x}"), "Bold item\nsecond\tx");
  EXPECT_EQ(RtfToPlainText("{\\rtf1 a\\par b}", "\r\n"), "a\r\nb");
  // Text that does not start as RTF comes back unchanged, braces and all.
  EXPECT_EQ(RtfToPlainText("not rtf {\\b}"), "not rtf {\\b}");
  // A cut-off signature is not enough, while whitespace and line breaks before a complete one are
  // skipped.
  EXPECT_FALSE(IsRtf("{\\rt"));
  EXPECT_TRUE(IsRtf("  \r\n{\\rtf1}"));
}

}  // namespace
}  // namespace kvdb::formats
