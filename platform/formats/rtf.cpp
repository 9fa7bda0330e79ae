// The description's rich text: a reader that walks RTF with a stack of group
// states and keeps only what the editor offers, and a writer of the same
// subset.
#include "platform/formats/rtf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kvdb::formats {
namespace {

// Windows-1252's block 0x80..0x9F as Unicode; the rest of the code page is
// Latin-1.
constexpr std::array<uint16_t, 32> kHighBlock = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The Windows-1252 byte of a Unicode character, or -1 when it has none.
int CodePageByte(uint32_t unicode) {
  // ASCII and 0xA0 to 0xFF have the same value in both encodings. 0x80 to 0x9F stays out of this
  // test because there they differ: U+0080 is not in the table and ends as -1, while U+0081 is
  // found there and gives 0x81.
  if (unicode < 0x80 || (unicode >= 0xA0 && unicode < 0x100)) return int(unicode);
  // The index is the byte's offset from 0x80, so U+2019 at index 18 gives 0x92.
  for (size_t i = 0; i < kHighBlock.size(); ++i)
    if (kHighBlock[i] == unicode) return int(0x80 + i);
  return -1;
}

// Control turns a longer word into an empty one, which matches nothing in Word.
constexpr int kMaxWordLength = 32;
constexpr int kMaxHalfPoints = 3276;  // 1638 points, as far as RTF sizes go
constexpr int kMaxUnicodeSkip = 16;
// Bytes of a name past this are dropped in Char, while the rest of the entry is still read up to
// its ";".
constexpr size_t kMaxFontName = 64;

// Where a group's characters go; Char and Word branch on it. Text feeds the paragraphs, the two
// tables fill the reader's colour and font lists, and Skip drops the content while braces and \bin
// are still followed.
enum class Dest : uint8_t { Text, Skip, ColorTable, FontTable };

// The properties in force inside one group. OpenGroup copies the top entry and CloseGroup pops it,
// so a change made within braces ends with them and needs no undoing.
struct GroupState {
  RtfCharFormat format;  // colour resolved through the table
  RtfAlign align = RtfAlign::Left;
  int uc = 1;
  Dest dest = Dest::Text;
};

struct Color {
  // -1 marks a component that was not given. It tells an entry with no components, which stands
  // for the automatic colour, from an explicit black of 0, 0, 0.
  int red = -1, green = -1, blue = -1;
};

// Gives -1 for anything that is not a hex digit, which Symbol uses to refuse a malformed \'hh.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain ASCII ranges, independent of the locale: a byte from 0x80 up is not a letter and therefore
// ends a control word.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Destinations whose text is not part of the description.
bool IsSkippedDestination(std::string_view word) {
  // Words are compared whole and case-sensitively, so "header" does not cover "headerl" and each
  // variant needs its own entry. The font and colour tables are absent because Word gives them
  // destinations of their own.
  static constexpr std::string_view kSkipped[] = {"stylesheet",
                                                  "info",
                                                  "pict",
                                                  "object",
                                                  "header",
                                                  "headerl",
                                                  "headerr",
                                                  "headerf",
                                                  "footer",
                                                  "footerl",
                                                  "footerr",
                                                  "footerf",
                                                  "footnote",
                                                  "fldinst",
                                                  "listtable",
                                                  "listoverridetable",
                                                  "rsidtbl",
                                                  "generator",
                                                  "xmlnstbl",
                                                  "themedata",
                                                  "colorschememapping",
                                                  "latentstyles",
                                                  "datastore",
                                                  "filetbl",
                                                  "revtbl",
                                                  "pn",
                                                  "annotation",
                                                  "atnid",
                                                  "atnauthor",
                                                  "bkmkstart",
                                                  "bkmkend",
                                                  "comment",
                                                  "doccomm",
                                                  "author",
                                                  "operator",
                                                  "title",
                                                  "subject",
                                                  "keywords",
                                                  "company",
                                                  "nonshppict",
                                                  "shp",
                                                  "shpinst",
                                                  "sp",
                                                  "template",
                                                  "userprops",
                                                  "xe",
                                                  "tc",
                                                  "txe",
                                                  "private",
                                                  "fchars",
                                                  "lchars",
                                                  "pgdsctbl",
                                                  "protusertbl",
                                                  "wgrffmtfilter",
                                                  "mmathPr",
                                                  "passwordhash"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), word) != std::end(kSkipped);
}

// Parses one RTF value. Read drives Step byte by byte; Step sends braces to the group stack,
// backslashes to Control and the rest to Char. Control words change the top GroupState, and a
// character gets that state's format when Append stores it. Read moves the document out, so an
// instance serves a single call. The input and the limits are held by view and by reference and
// must outlive the reader.
class Reader {
 public:
  Reader(std::string_view in, const RtfLimits& limits) : in_(in), limits_(limits) {}

  RtfDocument Read() {
    // Append and Paragraph use paragraphs.back() without a check, so one paragraph has to exist
    // before the first step.
    doc_.paragraphs.assign(1, RtfParagraph{});
    // The opening "{" of "{\rtf" starts the document's group.
    size_t i = in_.find('{');
    // With no brace at all the loop does not run, and the result is the single empty paragraph.
    pos_ = i == std::string_view::npos ? in_.size() : i;
    while (pos_ < in_.size() && !done_) Step();
    Finish();
    return std::move(doc_);
  }

 private:
  // Callers make sure the stack is not empty first, since back() on an empty vector is undefined.
  GroupState& State() { return stack_.back(); }

  void Step() {
    // The byte is consumed before the dispatch, so each step moves forward and the loop in Read
    // ends whatever the input holds.
    const char c = in_[pos_++];
    switch (c) {
      case '{': OpenGroup(); break;
      case '}': CloseGroup(); break;
      case '\\': Control(); break;
      // Raw line ends are mere layout in RTF. Paragraphs come from words such as \par, or from a
      // backslash right before the line end, which reaches Symbol.
      case '\r':
      case '\n': break;
      default: Char(uint8_t(c)); break;
    }
  }

  void OpenGroup() {
    // The outermost group has no parent to copy and starts from the defaults.
    if (stack_.empty()) {
      stack_.push_back(GroupState{});
      return;
    }
    // With a max_depth of 100, the 101st nested group sets overflow_ to 1 and a group inside it
    // makes it 2; two closing braces bring it back to 0 with the stack still at 100 entries, so
    // the braces stay paired.
    if (overflow_ > 0 || int(stack_.size()) >= limits_.max_depth) {
      // Too deep: the group is read as skipped, only its braces counted.
      ++overflow_;
      return;
    }
    stack_.push_back(stack_.back());
    group_start_ = true;
  }

  // Groups counted in overflow_ are the deepest and so close first. For a real group, pending
  // table data is committed before the pop, because the state being popped says which table it
  // belongs to. Emptying the stack ends the document, and bytes after that brace are not read.
  void CloseGroup() {
    // A \u fallback never reaches past its group.
    skip_chars_ = 0;
    if (overflow_ > 0) {
      --overflow_;
      return;
    }
    if (stack_.empty()) return;
    if (State().dest == Dest::ColorTable) EndColorTable();
    // Subgroups inherit the table's destination, so this also runs at the end of each font's own
    // group, where a name without its ";" is still waiting.
    if (State().dest == Dest::FontTable) EndFontEntry();
    // The outermost alignment has to be saved before the pop: Finish then finds an empty stack and
    // leaves the alignment alone.
    if (stack_.size() == 1) doc_.paragraphs.back().align = State().align;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
  }

  // True where a paragraph or line break must not reach the document. Char makes its own tests
  // instead, because the two tables do need their characters.
  bool Skipping() const { return overflow_ > 0 || stack_.empty() || stack_.back().dest != Dest::Text; }

  // Parses what follows a backslash. A non-letter goes to Symbol; otherwise letters, an optional
  // signed number and one delimiting space make up a control word. In "\fs24 x" the word is "fs",
  // the parameter is 24, the space vanishes and "x" is text.
  void Control() {
    const bool at_group_start = group_start_;
    group_start_ = false;
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    if (!IsLetter(c)) {
      ++pos_;
      Symbol(c);
      return;
    }
    const size_t start = pos_;
    while (pos_ < in_.size() && IsLetter(in_[pos_])) ++pos_;
    std::string_view word = in_.substr(start, pos_ - start);
    if (word.size() > size_t(kMaxWordLength)) word = std::string_view();  // no word is that long
    bool has_param = false;
    bool negative = false;
    int64_t param = 0;
    // The minus sign belongs to the word only when a digit follows it. In "\b-x" the hyphen stays
    // where it is and becomes text.
    if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1])) {
      negative = true;
      ++pos_;
    }
    while (pos_ < in_.size() && IsDigit(in_[pos_])) {
      has_param = true;
      // Digits are still consumed after the value stops growing. The cap keeps it below 1.1e13,
      // far inside int64_t, and the clamp then brings it to 32 bits: a parameter of twenty nines
      // ends as 2147483647.
      if (param < (int64_t(1) << 40)) param = param * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    if (negative) param = -param;
    param = std::clamp<int64_t>(param, INT32_MIN, INT32_MAX);
    // Just one space is the delimiter; a second one is text.
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    Word(word, has_param, int32_t(param), at_group_start);
  }

  void Symbol(char c) {
    if (c == '*') {
      // An optional destination: none of them is ours.
      if (overflow_ == 0 && !stack_.empty()) State().dest = Dest::Skip;
      return;
    }
    if (c == '\'') {
      // Both digits must lie inside the input. If they do not, or if one is not hex, only the \'
      // is consumed and what follows is read as usual. "\'e9" gives 14 * 16 + 9 = 233.
      if (pos_ + 2 <= in_.size()) {
        const int hi = HexValue(in_[pos_]);
        const int lo = HexValue(in_[pos_ + 1]);
        if (hi >= 0 && lo >= 0) {
          pos_ += 2;
          Char(uint8_t(hi * 16 + lo));
          return;
        }
      }
      return;
    }
    switch (c) {
      case '\\':
      case '{':
      case '}': Char(uint8_t(c)); return;
      // The non-breaking space has a byte in Windows-1252. The non-breaking hyphen below has none
      // and becomes an ordinary one.
      case '~': Char(0xA0); return;
      case '_': Char('-'); return;
      case '\r':
      case '\n': Paragraph(); return;
      case '\t': Char('\t'); return;
      default: return;  // \- and \: and others carry nothing we keep
    }
  }

  void Word(std::string_view w, bool has_param, int32_t param, bool at_group_start) {
    if (w == "bin") {
      // Binary data: skipped whole, never read as RTF.
      const size_t n = has_param && param > 0 ? size_t(param) : 0;
      // pos_ never exceeds the input's size, so the subtraction cannot wrap. A count of 100 with
      // 10 bytes left just moves to the end.
      pos_ += std::min(n, in_.size() - pos_);
      return;
    }
    if (overflow_ > 0 || stack_.empty()) return;
    GroupState& s = State();
    if (s.dest == Dest::ColorTable) {
      // Components collect here until Char meets the ";" that stores the entry. "\red300" is held
      // to 255, and a missing parameter counts as 0.
      Color& color = pending_color_;
      const int value = std::clamp<int32_t>(param, 0, 255);
      if (w == "red")
        color.red = value;
      else if (w == "green")
        color.green = value;
      else if (w == "blue")
        color.blue = value;
      return;
    }
    if (s.dest == Dest::FontTable) {
      if (w == "f" && has_param) {
        // A new number also ends the entry before it, for a table that leaves out the ";".
        EndFontEntry();
        font_number_ = param;
      }
      return;
    }
    if (s.dest == Dest::Skip) return;
    if (w == "fonttbl") {
      s.dest = Dest::FontTable;
      return;
    }
    if (IsSkippedDestination(w)) {
      s.dest = Dest::Skip;
      return;
    }
    if (w == "colortbl") {
      s.dest = Dest::ColorTable;
      // A second table replaces the first. Runs already read keep their colours, because \cf
      // stores the colour itself and not its index.
      colors_.clear();
      pending_color_ = Color{};
      return;
    }
    (void)at_group_start;
    if (skip_chars_ > 0 && w != "u") {
      // A control word inside a \u fallback counts as one fallback character.
      --skip_chars_;
      return;
    }
    if (w == "par" || w == "row" || w == "sect") return Paragraph();
    if (w == "line") return LineBreak();
    if (w == "tab" || w == "cell") return Char('\t');
    // Named punctuation is passed on as its Windows-1252 byte, the form runs hold: the em dash is
    // at index 23 of kHighBlock, hence 0x97.
    if (w == "emdash") return Char(0x97);
    if (w == "endash") return Char(0x96);
    if (w == "bullet") return Char(0x95);
    if (w == "lquote") return Char(0x91);
    if (w == "rquote") return Char(0x92);
    if (w == "ldblquote") return Char(0x93);
    if (w == "rdblquote") return Char(0x94);
    if (w == "emspace" || w == "enspace" || w == "qmspace") return Char(' ');
    // Resets the paragraph properties, of which alignment is the one kept here. Character
    // formatting stays in force until \plain or the group's end.
    if (w == "pard") {
      s.align = RtfAlign::Left;
      return;
    }
    // These words change the top state, so they act on what is read after them in this group. A
    // toggle without a parameter switches on, and "\b0" switches off. \cf and \f are resolved to a
    // colour and a family right here, so a table has to come before the text that uses it.
    if (w == "ql")
      s.align = RtfAlign::Left;
    else if (w == "qc")
      s.align = RtfAlign::Center;
    else if (w == "qr")
      s.align = RtfAlign::Right;
    else if (w == "qj" || w == "qd")
      s.align = RtfAlign::Justify;
    else if (w == "plain")
      s.format = RtfCharFormat{};
    else if (w == "b")
      s.format.bold = !has_param || param != 0;
    else if (w == "i")
      s.format.italic = !has_param || param != 0;
    else if (w == "ul" || w == "uld" || w == "uldash" || w == "uldashd" || w == "uldashdd" || w == "uldb" ||
             w == "ulth" || w == "ulw" || w == "ulwave" || w == "ulhwave" || w == "ululdbwave")
      s.format.underline = !has_param || param != 0;
    else if (w == "ulnone")
      s.format.underline = false;
    else if (w == "fs")
      s.format.half_points = has_param ? std::clamp<int32_t>(param, 0, kMaxHalfPoints) : 0;
    else if (w == "cf")
      s.format.color = ColorAt(has_param ? param : 0);
    else if (w == "f")
      s.format.font = FontAt(has_param ? param : 0);
    else if (w == "uc")
      s.uc = has_param ? std::clamp<int32_t>(param, 0, kMaxUnicodeSkip) : 1;
    else if (w == "u" && has_param)
      Unicode(param);
  }

  void Unicode(int32_t param) {
    // RTF writes the parameter as a signed 16-bit number, so characters above 32767 arrive
    // negative: -3913 becomes 61623, which is U+F0B7.
    const uint32_t code = param < 0 ? uint32_t(param + 65536) : uint32_t(param);
    const int byte = CodePageByte(code);
    // A character the code page holds replaces its fallback; any other keeps
    // the fallback text, which is what a single-byte value can hold.
    if (byte < 0) return;
    skip_chars_ = 0;
    Char(uint8_t(byte));
    skip_chars_ = State().uc;
  }

  std::optional<uint32_t> ColorAt(int32_t index) const {
    // Index 0 and an index past the table mean the automatic colour, as does an entry without
    // components. In a partial entry the missing components count as 0, so red 255 alone gives
    // 0xFF0000.
    if (index <= 0 || size_t(index) >= colors_.size()) return std::nullopt;
    const Color& c = colors_[size_t(index)];
    if (c.red < 0 && c.green < 0 && c.blue < 0) return std::nullopt;
    return uint32_t(std::max(c.red, 0)) << 16 | uint32_t(std::max(c.green, 0)) << 8 | uint32_t(std::max(c.blue, 0));
  }

  // An empty result means the number is unknown, since EndFontEntry stores no empty names; for a
  // run it also means the default font.
  std::string FontAt(int32_t number) const {
    for (const auto& [n, name] : fonts_)
      if (n == number) return name;
    return std::string();
  }

  // The font table entry read so far is complete (its ";" or its group's
  // end); one without a number or a name is dropped.
  void EndFontEntry() {
    std::string name = std::move(font_name_);
    // A moved-from string has an unspecified value, so it is cleared before the next entry
    // collects into it.
    font_name_.clear();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    // The first entry for a number wins: an empty answer from FontAt shows that the number is
    // still free.
    if (font_number_ >= 0 && !name.empty() && fonts_.size() < limits_.max_fonts && FontAt(font_number_).empty())
      fonts_.emplace_back(font_number_, std::move(name));
    // With the number gone, the closing brace that follows a ";" finds nothing to add a second
    // time.
    font_number_ = -1;
  }

  void EndColorTable() {
    // An entry not closed by ";" still counts when it has a component.
    if (pending_color_.red >= 0 || pending_color_.green >= 0 || pending_color_.blue >= 0) AddColor();
  }

  void AddColor() {
    // Empty entries are stored too, because \cf counts positions: in "\colortbl ;\red255;" the
    // empty entry takes index 0 and the red one index 1. Entries past the limit are dropped from
    // the end, so the kept ones retain their indices.
    if (colors_.size() < limits_.max_colors) colors_.push_back(pending_color_);
    pending_color_ = Color{};
  }

  // Takes one Windows-1252 byte, whether raw, escaped or from a named character, and sends it
  // where the group's destination says.
  void Char(uint8_t byte) {
    if (overflow_ > 0 || stack_.empty()) return;
    GroupState& s = State();
    if (s.dest == Dest::ColorTable) {
      if (byte == ';') AddColor();
      return;
    }
    if (s.dest == Dest::FontTable) {
      if (byte == ';')
        EndFontEntry();
      else if (byte >= 0x20 && font_name_.size() < kMaxFontName)
        font_name_.push_back(char(byte));
      return;
    }
    if (s.dest != Dest::Text) return;
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    // Tested after the fallback count, so a control byte inside a fallback still uses up one place
    // in it.
    if (byte < 0x20 && byte != '\t') return;
    Append(char(byte));
  }

  void LineBreak() {
    if (Skipping()) return;
    skip_chars_ = 0;
    // Goes straight to Append because Char drops bytes below the space other than the tab.
    Append('\n');
  }

  // Stores one byte under the format in force. A run starts only when the format differs from the
  // last run's, so switching bold on and off with no text between leaves no trace. Past max_text
  // the byte is dropped, but parsing goes on.
  void Append(char c) {
    if (text_ >= limits_.max_text) return;
    ++text_;
    RtfParagraph& p = doc_.paragraphs.back();
    p.align = State().align;
    const RtfCharFormat& f = State().format;
    if (p.runs.empty() || !(p.runs.back().format == f)) p.runs.push_back(RtfRun{std::string(), f});
    p.runs.back().text.push_back(c);
  }

  // Ends the current paragraph with the alignment in force at the break, which overrides what
  // Append set. At max_paragraphs no new paragraph is opened, and later text joins the last one.
  void Paragraph() {
    if (Skipping()) return;
    skip_chars_ = 0;
    doc_.paragraphs.back().align = State().align;
    if (doc_.paragraphs.size() >= limits_.max_paragraphs) return;
    doc_.paragraphs.push_back(RtfParagraph{});
    // Until text or the next \par says otherwise, the new paragraph has the
    // alignment in force.
    doc_.paragraphs.back().align = State().align;
  }

  void Finish() {
    // The last paragraph takes the alignment in force at the end, unless
    // the text stopped inside a deeper group.
    if (!stack_.empty() && stack_.back().dest == Dest::Text && overflow_ == 0)
      doc_.paragraphs.back().align = stack_.back().align;
    // Afterwards no run is without text, so an empty run list below really means an empty
    // paragraph.
    NormalizeRtfDocument(doc_);
    // RTF ends its last paragraph with \par too: the empty paragraph after it
    // is not part of the text.
    if (doc_.paragraphs.size() > 1 && doc_.paragraphs.back().runs.empty()) doc_.paragraphs.pop_back();
  }

  std::string_view in_;
  const RtfLimits& limits_;
  size_t pos_ = 0;
  // Open groups, innermost last; empty before the first brace and after the one that matches it.
  std::vector<GroupState> stack_;
  // Open groups beyond max_depth, which have no entry in stack_.
  int overflow_ = 0;
  bool done_ = false;
  bool group_start_ = false;
  int skip_chars_ = 0;
  // Bytes kept over all paragraphs, counted against max_text.
  size_t text_ = 0;
  std::vector<Color> colors_;
  Color pending_color_;
  std::vector<std::pair<int32_t, std::string>> fonts_;  // by number, in table order
  // -1 while the entry being read has no number yet.
  int32_t font_number_ = -1;
  std::string font_name_;
  RtfDocument doc_;
};

// Gives each paragraph at most one run, in the default format. CR, LF and CRLF each end a
// paragraph, and a line end at the very end leaves an empty last paragraph, where the RTF path
// would drop it.
RtfDocument ReadPlainText(std::string_view text, const RtfLimits& limits) {
  RtfDocument doc;
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = uint8_t(text[i]);
    if (b == '\r' || b == '\n') {
      // The LF of a CRLF is consumed here, or the pair would open two paragraphs.
      if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (doc.paragraphs.size() < limits.max_paragraphs) doc.paragraphs.push_back(RtfParagraph{});
      continue;
    }
    if (b < 0x20 && b != '\t') continue;
    // Past the limit the loop goes on, so line ends still open paragraphs.
    if (kept >= limits.max_text) continue;
    ++kept;
    auto& runs = doc.paragraphs.back().runs;
    if (runs.empty()) runs.push_back(RtfRun{});
    runs.back().text.push_back(char(b));
  }
  return doc;
}

// Escapes text so that Reader gets the same bytes back; other control bytes are left out, as the
// reader would drop them too.
void WriteText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto b = uint8_t(ch);
    if (b == '\\' || b == '{' || b == '}') {
      out.push_back('\\');
      out.push_back(char(b));
    } else if (b == '\t') {
      // The space is the delimiter that Control swallows. Without it a tab before "le" would be
      // read as the word "table".
      out += "\\tab ";
    } else if (b == '\n') {
      out += "\\line ";
    } else if (b < 0x20) {
      // Nothing else below the space is text.
    } else if (b >= 0x7F) {
      // High digit first: byte 0xE9 becomes "\'e9".
      out += "\\'";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(char(b));
    }
  }
}

}  // namespace

bool IsRtf(std::string_view stored) {
  size_t i = 0;
  while (i < stored.size() && (stored[i] == ' ' || stored[i] == '\t' || stored[i] == '\r' || stored[i] == '\n')) ++i;
  // substr shortens the count at the end of the value, so a short or empty value simply compares
  // unequal.
  return stored.substr(i, 5) == "{\\rtf";
}

RtfDocument ReadRtf(std::string_view stored, const RtfLimits& limits) {
  if (!IsRtf(stored)) return ReadPlainText(stored, limits);
  return Reader(stored, limits).Read();
}

// Each run is compared with the last one kept, not with its old neighbour, so "a", an empty run
// and "b" of one format become "ab". Runs can be moved out of the old list because it is replaced
// as a whole afterwards.
void NormalizeRtfDocument(RtfDocument& document) {
  if (document.paragraphs.empty()) document.paragraphs.push_back(RtfParagraph{});
  for (RtfParagraph& p : document.paragraphs) {
    std::vector<RtfRun> runs;
    for (RtfRun& r : p.runs) {
      if (r.text.empty()) continue;
      if (!runs.empty() && runs.back().format == r.format) {
        runs.back().text += r.text;
      } else {
        runs.push_back(std::move(r));
      }
    }
    p.runs = std::move(runs);
  }
}

// Collects the distinct colours and fonts first, because the text refers to the tables by index
// and they have to stand ahead of it. The paragraphs follow, each run in a group of its own when
// it has any formatting.
std::string WriteRtf(const RtfDocument& document) {
  std::vector<uint32_t> colors;
  for (const RtfParagraph& p : document.paragraphs)
    for (const RtfRun& r : p.runs)
      if (r.format.color && std::find(colors.begin(), colors.end(), *r.format.color) == colors.end())
        colors.push_back(*r.format.color);

  // \f0 is the default font; the runs' families follow it.
  std::vector<std::string> fonts;
  for (const RtfParagraph& p : document.paragraphs)
    for (const RtfRun& r : p.runs)
      if (!r.format.font.empty() && std::find(fonts.begin(), fonts.end(), r.format.font) == fonts.end())
        fonts.push_back(r.format.font);
  // Font 0 fills the default slot. A run without a family gets no \f, so reading the result back
  // leaves its family empty.
  std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}";
  for (size_t i = 0; i < fonts.size(); ++i) {
    out += "{\\f" + std::to_string(i + 1) + "\\fnil\\fcharset0 ";
    // A name ends at ";": one inside it cannot be written.
    std::string name = fonts[i];
    name.erase(std::remove(name.begin(), name.end(), ';'), name.end());
    WriteText(out, name);
    out += ";}";
  }
  out += "}\r\n";
  if (!colors.empty()) {
    // The bare ";" is entry 0, the automatic colour, so the collected colours start at index 1.
    out += "{\\colortbl ;";
    for (uint32_t c : colors)
      out += "\\red" + std::to_string(c >> 16 & 255) + "\\green" + std::to_string(c >> 8 & 255) + "\\blue" +
             std::to_string(c & 255) + ";";
    out += "}\r\n";
  }
  out += "\\viewkind4\\uc1";
  for (const RtfParagraph& p : document.paragraphs) {
    // Clears the alignment left by the paragraph before, which is why Left needs no word of its
    // own.
    out += "\\pard";
    switch (p.align) {
      case RtfAlign::Left: break;
      case RtfAlign::Center: out += "\\qc"; break;
      case RtfAlign::Right: out += "\\qr"; break;
      case RtfAlign::Justify: out += "\\qj"; break;
    }
    out += ' ';
    for (const RtfRun& r : p.runs) {
      if (r.text.empty()) continue;
      const RtfCharFormat& f = r.format;
      const bool plain = f == RtfCharFormat{};
      if (!plain) {
        // The group confines the formatting, so nothing has to be switched off afterwards: a bold
        // "a" followed by a plain "b" is written "{\b a}b".
        out += '{';
        if (f.bold) out += "\\b";
        if (f.italic) out += "\\i";
        if (f.underline) out += "\\ul";
        if (!f.font.empty())
          out += "\\f" + std::to_string(size_t(std::find(fonts.begin(), fonts.end(), f.font) - fonts.begin()) + 1);
        if (f.half_points > 0) out += "\\fs" + std::to_string(f.half_points);
        if (f.color) {
          // The first pass collected the colour of each run, so the search cannot miss.
          const size_t index = size_t(std::find(colors.begin(), colors.end(), *f.color) - colors.begin()) + 1;
          out += "\\cf" + std::to_string(index);
        }
        out += ' ';
      }
      WriteText(out, r.text);
      if (!plain) out += '}';
    }
    // The last paragraph gets its \par too; Finish drops the empty paragraph this makes on
    // reading.
    out += "\\par\r\n";
  }
  out += "}\r\n";
  return out;
}

// Reads with the default limits and returns Windows-1252 bytes, unconverted. The separator stands
// between paragraphs and not after the last one.
std::string RtfToPlainText(std::string_view stored, std::string_view separator) {
  const RtfDocument doc = ReadRtf(stored);
  std::string out;
  for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
    if (i > 0) out += separator;
    for (const RtfRun& r : doc.paragraphs[i].runs) out += r.text;
  }
  return out;
}

}  // namespace kvdb::formats
