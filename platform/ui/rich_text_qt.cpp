// The description between its stored form and QTextDocument: blocks are
// paragraphs, fragments are runs, and the character formats the editor sets
// (weight, italic, underline, family, point size, foreground) map onto the
// run's.
#include "platform/ui/rich_text_qt.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <cmath>

#include "platform/formats/rtf.h"
#include "platform/ui/text_codec.h"

namespace kvdb::ui {

using formats::RtfAlign;
using formats::RtfCharFormat;
using formats::RtfDocument;
using formats::RtfParagraph;
using formats::RtfRun;

namespace {

// The view borrows the array's memory, so the bytes must outlive it.
std::string_view View(const QByteArray& bytes) { return std::string_view(bytes.constData(), size_t(bytes.size())); }

// AlignAbsolute keeps left and right physical; without it Qt mirrors them in right-to-left
// paragraphs.
Qt::Alignment ToQt(RtfAlign align) {
  switch (align) {
    case RtfAlign::Left: return Qt::AlignLeft | Qt::AlignAbsolute;
    case RtfAlign::Center: return Qt::AlignHCenter;
    case RtfAlign::Right: return Qt::AlignRight | Qt::AlignAbsolute;
    case RtfAlign::Justify: return Qt::AlignJustify;
  }
  return Qt::AlignLeft;
}

RtfAlign FromQt(Qt::Alignment align) {
  if (align & Qt::AlignHCenter) return RtfAlign::Center;
  if (align & Qt::AlignJustify) return RtfAlign::Justify;
  if (align & Qt::AlignRight) return RtfAlign::Right;
  return RtfAlign::Left;
}

// Size, colour and font are set only when the run has them, so FromQt can tell an unset property
// from an explicit one. Sizes are in half points: 21 becomes 10.5 pt.
QTextCharFormat ToQt(const RtfCharFormat& f) {
  QTextCharFormat out;
  out.setFontWeight(f.bold ? QFont::Bold : QFont::Normal);
  out.setFontItalic(f.italic);
  out.setFontUnderline(f.underline);
  if (f.half_points > 0) out.setFontPointSize(f.half_points / 2.0);
  if (f.color) out.setForeground(QColor(QRgb(0xFF000000u | *f.color)));
  if (!f.font.empty()) out.setFontFamilies(QStringList{FromEngineText(f.font)});
  return out;
}

RtfCharFormat FromQt(const QTextCharFormat& f) {
  RtfCharFormat out;
  // Semi-bold already counts as bold, and it loads again as QFont::Bold.
  out.bold = f.fontWeight() >= QFont::DemiBold;
  out.italic = f.fontItalic();
  out.underline = f.fontUnderline();
  if (f.hasProperty(QTextFormat::FontPointSize)) {
    const double points = f.fontPointSize();
    // Rounds to the nearest half point: 10.3 pt gives 20.6, stored as 21, which loads as 10.5 pt.
    // The cap of 3276 equals 1638 pt.
    if (points > 0) out.half_points = int(std::lround(std::min(points * 2, 3276.0)));
  }
  if (f.hasProperty(QTextFormat::ForegroundBrush) && f.foreground().style() != Qt::NoBrush)
    out.color = uint32_t(f.foreground().color().rgb() & 0xFFFFFFu);
  if (f.hasProperty(QTextFormat::FontFamilies)) {
    const QStringList families = f.fontFamilies().toStringList();
    // Only the first family is kept; fallback families are lost on saving.
    if (!families.isEmpty() && !families.front().isEmpty()) out.font = ToEngineText(families.front());
  }
  return out;
}

// A fragment's text as the stored text holds it: the line separator of a
// soft break is "\n", object placeholders (pictures) are dropped.
QString FragmentText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar ch : text) {
    if (ch == QChar::LineSeparator || ch == QChar(0x000B))
      out.append(QChar('\n'));
    else if (ch == QChar::ObjectReplacementCharacter || ch == QChar::ParagraphSeparator)
      continue;
    else if (ch == QChar::Nbsp)
      out.append(QChar(0xA0));
    else
      out.append(ch);
  }
  return out;
}

}  // namespace

void LoadRtfInto(QTextDocument* doc, const QByteArray& stored) {
  if (doc == nullptr) return;
  const RtfDocument rtf = formats::ReadRtf(View(stored));
  doc->clear();
  QTextCursor cursor(doc);
  cursor.beginEditBlock();
  bool first = true;
  for (const RtfParagraph& p : rtf.paragraphs) {
    QTextBlockFormat block;
    block.setAlignment(ToQt(p.align));
    // A cleared document still has one empty block, so the first paragraph takes it over.
    // Inserting for it too would leave a blank paragraph on top.
    if (first) {
      cursor.setBlockFormat(block);
      first = false;
    } else {
      // The empty character format stops the new block from inheriting that of the previous run.
      cursor.insertBlock(block, QTextCharFormat());
    }
    for (const RtfRun& r : p.runs) {
      QString text = FromEngineText(r.text);
      // insertText would start a new block at "\n"; the line separator keeps the soft break inside
      // its paragraph, and FragmentText turns it back on saving.
      text.replace(QChar('\n'), QChar::LineSeparator);
      cursor.insertText(text, ToQt(r.format));
    }
  }
  cursor.endEditBlock();
  // The insertions above mark the document as modified, though nothing has been edited since
  // loading.
  doc->setModified(false);
}

QByteArray SaveRtfFrom(const QTextDocument* doc) {
  RtfDocument rtf;
  rtf.paragraphs.clear();
  if (doc != nullptr) {
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
      RtfParagraph p;
      p.align = FromQt(block.blockFormat().alignment());
      // An empty block has no fragments and becomes a paragraph without runs, so blank lines reach
      // the stored document.
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid()) continue;
        p.runs.push_back(RtfRun{ToEngineText(FragmentText(fragment.text())), FromQt(fragment.charFormat())});
      }
      rtf.paragraphs.push_back(std::move(p));
    }
  }
  // A null document also gets here, with no paragraphs, and is written like any other.
  formats::NormalizeRtfDocument(rtf);
  const std::string out = formats::WriteRtf(rtf);
  return QByteArray(out.data(), qsizetype(out.size()));
}

QString RtfPlainText(const QByteArray& stored) { return FromEngineText(formats::RtfToPlainText(View(stored), "\n")); }

QString RtfUnstorableText(const QTextDocument* doc) {
  QString bad;
  if (doc == nullptr) return bad;
  // Uses the same filter as saving, so a picture's placeholder is not reported as unstorable.
  const QString text = FragmentText(doc->toPlainText());
  // Goes by code point, so a character outside the basic plane is tested whole, not as two
  // surrogates.
  for (char32_t code : text.toUcs4()) {
    const QString one = QString::fromUcs4(&code, 1);
    // A real "?" must be skipped, since the test below takes "?" in the converted text as failure.
    // For "a?ЖЖ", "a" converts, "?" is skipped, and "Ж" is added once.
    if (code == U'?' || code == U'\n') continue;
    if (ToEngineText(one).find('?') != std::string::npos && !bad.contains(one)) bad.append(one);
  }
  return bad;
}

}  // namespace kvdb::ui
