// The description between its stored form and a QTextDocument, as the item
// editor loads and saves it, and the plain text that previews read.
#include "platform/ui/rich_text_qt.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace kvdb::ui {
namespace {

// Stored values go through LoadRtfInto into a QTextDocument and back through SaveRtfFrom, and the
// tests check text, formats and the stored bytes at each end. Formats are read with a cursor,
// whose charFormat is that of the character before its position, so a position must lie at least
// one character inside the run meant. A second save has to give the same bytes as the first, or
// opening and saving an unchanged value would alter it.
QByteArray Bytes(const char* text) { return QByteArray(text); }

TEST(RichTextQt, LoadsFormattingIntoTheDocument) {
  QTextDocument doc;
  // The empty first entry of the colour table is number 0, so \cf1 means red.
  LoadRtfInto(&doc, Bytes("{\\rtf1{\\colortbl ;\\red255\\green0\\blue0;}\\pard\\qc{\\b\\fs28 Big} "
                          "{\\i\\ul\\cf1 red}\\par\\pard\\qr caf\\'e9\\line x}"));
  // The closing brace ends the second paragraph without starting a third.
  ASSERT_EQ(doc.blockCount(), 2);
  const QTextBlock first = doc.firstBlock();
  EXPECT_EQ(first.text(), "Big red");
  EXPECT_TRUE(first.blockFormat().alignment() & Qt::AlignHCenter);
  auto it = first.begin();
  const QTextCharFormat big = it.fragment().charFormat();
  EXPECT_EQ(big.fontWeight(), QFont::Bold);
  // \fs counts half points, so 28 is 14 points.
  EXPECT_DOUBLE_EQ(big.fontPointSize(), 14.0);
  QTextCursor at(&doc);
  // "red" starts at offset 4, so position 5 reads the format of its "r".
  at.setPosition(first.position() + 5);
  const QTextCharFormat red = at.charFormat();
  EXPECT_TRUE(red.fontItalic());
  EXPECT_TRUE(red.fontUnderline());
  EXPECT_EQ(red.foreground().color(), QColor(255, 0, 0));
  const QTextBlock second = first.next();
  // \'e9 is a byte of the Windows-1252 code page, and \line becomes a line separator inside the
  // same block, not a new block.
  EXPECT_EQ(second.text(), QString::fromUtf8("caf\u00e9\u2028x"));
  EXPECT_TRUE(second.blockFormat().alignment() & Qt::AlignRight);
  // Loading must not look like an edit.
  EXPECT_FALSE(doc.isModified());
}

TEST(RichTextQt, PlainValuesLoadAsText) {
  QTextDocument doc;
  // Without an RTF opening the braces and \b are literal text. Byte 0x80 is the euro sign in
  // Windows-1252, and each CR LF pair makes one break.
  LoadRtfInto(&doc, Bytes("line one\r\n{\\b not rtf}\r\n\x80 euro"));
  EXPECT_EQ(doc.toPlainText(), QString::fromUtf8("line one\n{\\b not rtf}\n\u20ac euro"));
  // An empty value has to clear what the previous load left in the document.
  LoadRtfInto(&doc, QByteArray());
  EXPECT_TRUE(doc.toPlainText().isEmpty());
}

TEST(RichTextQt, SaveAndLoadKeepTheEditorsFormats) {
  QTextDocument doc;
  QTextCursor cursor(&doc);
  QTextBlockFormat centre;
  centre.setAlignment(Qt::AlignHCenter);
  cursor.setBlockFormat(centre);
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  bold.setFontPointSize(18);
  cursor.insertText("Title", bold);
  QTextBlockFormat justify;
  justify.setAlignment(Qt::AlignJustify);
  // The fresh character format keeps the title's bold and size out of the new paragraph.
  cursor.insertBlock(justify, QTextCharFormat());
  // Braces and the backslash are RTF syntax, so they survive only if saving escapes them.
  cursor.insertText(QString::fromUtf8("\u00c6bler {and} \\ "));
  QTextCharFormat coloured;
  coloured.setForeground(QColor(0, 128, 255));
  coloured.setFontItalic(true);
  coloured.setFontUnderline(true);
  cursor.insertText(QString::fromUtf8("\u20ac 5\ttab"), coloured);
  cursor.insertText(QString(QChar::LineSeparator) + "next");

  const QByteArray stored = SaveRtfFrom(&doc);
  EXPECT_TRUE(stored.startsWith("{\\rtf1"));
  QTextDocument back;
  LoadRtfInto(&back, stored);
  ASSERT_EQ(back.blockCount(), 2);
  EXPECT_EQ(back.toPlainText(), doc.toPlainText());
  EXPECT_TRUE(back.firstBlock().blockFormat().alignment() & Qt::AlignHCenter);
  EXPECT_TRUE(back.lastBlock().blockFormat().alignment() & Qt::AlignJustify);
  QTextCursor at(&back);
  at.setPosition(3);
  EXPECT_EQ(at.charFormat().fontWeight(), QFont::Bold);
  EXPECT_DOUBLE_EQ(at.charFormat().fontPointSize(), 18.0);
  // The plain text takes 14 characters, so position 16 lies two characters into the coloured run.
  at.setPosition(back.lastBlock().position() + 16);
  EXPECT_TRUE(at.charFormat().fontItalic());
  EXPECT_TRUE(at.charFormat().fontUnderline());
  EXPECT_EQ(at.charFormat().foreground().color(), QColor(0, 128, 255));
  // Saving what was loaded gives the same stored value.
  EXPECT_EQ(SaveRtfFrom(&back), stored);
  // A line break inside a paragraph reads as an ordinary newline in the plain text.
  EXPECT_EQ(RtfPlainText(stored), doc.toPlainText().replace(QChar::LineSeparator, QChar('\n')));
}

TEST(RichTextQt, FontFamiliesLoadAndSaveWithTheirRuns) {
  QTextDocument doc;
  // \f2 holds only within its group, so "plain" falls back to \f1. Of the two spaces after \f0 the
  // first ends the control word and the second is text.
  LoadRtfInto(&doc, Bytes("{\\rtf1\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times New Roman;}"
                          "{\\f2\\fmodern Courier New;}}\\pard\\f1 serif {\\f2 mono} plain\\f0  arial}"));
  auto family_at = [](QTextDocument& d, int position) {
    QTextCursor at(&d);
    at.setPosition(position);
    // Gives an empty string when the format names no family.
    return at.charFormat().fontFamilies().toStringList().value(0);
  };
  EXPECT_EQ(doc.toPlainText(), "serif mono plain arial");
  EXPECT_EQ(family_at(doc, 2), "Times New Roman");
  EXPECT_EQ(family_at(doc, 8), "Courier New");
  EXPECT_EQ(family_at(doc, 14), "Times New Roman");
  EXPECT_EQ(family_at(doc, 20), "Arial");
  // Saved and loaded again: each run keeps its family; a family set in the
  // editor is kept too.
  QTextCursor cursor(&doc);
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat georgia;
  georgia.setFontFamilies(QStringList{"Georgia"});
  cursor.insertText(" georgia", georgia);
  const QByteArray stored = SaveRtfFrom(&doc);
  QTextDocument back;
  LoadRtfInto(&back, stored);
  EXPECT_EQ(back.toPlainText(), doc.toPlainText());
  // One position inside each run, the last in the text added by the editor.
  for (int position : {2, 8, 14, 20, 26}) EXPECT_EQ(family_at(back, position), family_at(doc, position)) << position;
  EXPECT_EQ(family_at(back, 26), "Georgia");
  EXPECT_EQ(SaveRtfFrom(&back), stored);
}

TEST(RichTextQt, TextTheCodePageCannotHoldIsNamed) {
  QTextDocument doc;
  doc.setPlainText(QString::fromUtf8("caf\u00e9 \u20ac \u0416\u0416 \u65e5 \U0001F600 ok?"));
  // Each character is listed once, in order of appearance, and the emoji stays whole though it
  // takes two UTF-16 units. The real "?" is not reported.
  EXPECT_EQ(RtfUnstorableText(&doc), QString::fromUtf8("\u0416\u65e5\U0001F600"));
  // Curly quotes are not Latin-1, but Windows-1252 has them.
  doc.setPlainText(QString::fromUtf8("caf\u00e9 \u20ac \u201cq\u201d"));
  EXPECT_TRUE(RtfUnstorableText(&doc).isEmpty());
  // Saved anyway, such characters become "?".
  doc.setPlainText(QString::fromUtf8("a\u0416b"));
  EXPECT_EQ(RtfPlainText(SaveRtfFrom(&doc)), "a?b");
}

}  // namespace
}  // namespace kvdb::ui
