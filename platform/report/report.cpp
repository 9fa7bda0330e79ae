// Report definitions: building them and the values their memos show.
#include "platform/report/report.h"

#include <QDate>
#include <QDateTime>
#include <cmath>

namespace kvdb::report {

// QVariantMap looks keys up case-sensitively, hence the scan. If two keys differ only in case, the
// first in key order wins. A row index past the end or an unknown field gives an invalid QVariant.
QVariant ListDataSet::Value(const QString& field) {
  if (row_ >= rows_.size()) return QVariant();
  const QVariantMap& row = rows_[row_];
  for (auto it = row.begin(); it != row.end(); ++it)
    if (it.key().compare(field, Qt::CaseInsensitive) == 0) return it.value();
  return QVariant();
}

ReportObject& Band::Add(ReportObject object) {
  objects.push_back(std::move(object));
  return objects.back();
}

// Returns the stored band, not the local one moved from, so objects added through the reference
// land on the page.
Band& ReportPage::AddBand(BandKind kind, double h, const QString& band_name) {
  Band band;
  band.kind = kind;
  band.height = h;
  band.name = band_name;
  bands.push_back(std::move(band));
  return bands.back();
}

// An empty name finds nothing, even when the page has unnamed bands. Otherwise the match is
// case-sensitive and the first band wins.
Band* ReportPage::FindBand(const QString& band_name) {
  if (band_name.isEmpty()) return nullptr;
  for (Band& band : bands)
    if (band.name == band_name) return &band;
  return nullptr;
}

// Only the landscape flag decides the orientation, not the order in which paper holds its sides:
// 210 x 297 and 297 x 210 both give 297 x 210 in landscape.
QSizeF ReportPage::PageSize() const {
  const double small = std::min(paper.width(), paper.height());
  const double large = std::max(paper.width(), paper.height());
  return landscape ? QSizeF(large, small) : QSizeF(small, large);
}

// Each page is its own shared allocation, so the returned reference stays valid when later pages
// make the list grow.
ReportPage& Report::AddPage(const QString& page_name) {
  pages.push_back(std::make_shared<ReportPage>());
  pages.back()->name = page_name;
  return *pages.back();
}

namespace {

void VisitPage(ReportPage& page, const std::function<void(ReportObject&)>& visit, int depth) {
  // Sub-reports nest; a definition that names itself stops here.
  if (depth > 8) return;
  // A band's own objects come before those of its sub-report, and both before the next band. The
  // top page has depth 0, so at most nine levels are visited.
  for (Band& band : page.bands) {
    for (ReportObject& object : band.objects) visit(object);
    if (band.sub_report) VisitPage(*band.sub_report, visit, depth + 1);
  }
}

}  // namespace

void Report::ForEachObject(const std::function<void(ReportObject&)>& visit) {
  for (auto& page : pages) VisitPage(*page, visit, 0);
}

// The walk has no early exit, so the null check is what keeps the first match when names repeat.
// Sub-reports are searched too.
ReportObject* Report::FindObject(const QString& object_name) {
  ReportObject* found = nullptr;
  ForEachObject([&](ReportObject& object) {
    if (found == nullptr && object.name == object_name) found = &object;
  });
  return found;
}

ReportObject Memo(const QRectF& rect, const QString& text, Align align, double font_size, bool bold) {
  ReportObject memo;
  memo.kind = ReportObject::Kind::Memo;
  memo.rect = rect;
  memo.text = text;
  memo.align = align;
  memo.font_size = font_size;
  memo.bold = bold;
  return memo;
}

// The line's colour goes into frame_color, the same field that FrameObject fills.
ReportObject LineObject(const QRectF& rect, double width, QColor color) {
  ReportObject line;
  line.kind = ReportObject::Kind::Line;
  line.rect = rect;
  line.line_width = width;
  line.frame_color = color;
  return line;
}

ReportObject BarObject(const QRectF& rect, QColor fill) {
  ReportObject bar;
  bar.kind = ReportObject::Kind::Bar;
  bar.rect = rect;
  bar.fill = fill;
  return bar;
}

ReportObject FrameObject(const QRectF& rect, double width, QColor color) {
  ReportObject frame;
  frame.kind = ReportObject::Kind::Frame;
  frame.rect = rect;
  frame.line_width = width;
  frame.frame_color = color;
  return frame;
}

namespace {

// Covers space, tab, line breaks and DEL, but not the no-break space U+00A0, which stays part of a
// memo's text.
bool IsBlankOrControl(QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7F; }

}  // namespace

void TranslateMemos(Report& report, const std::function<QString(const QString&)>& translate) {
  report.ForEachObject([&](ReportObject& object) {
    if (object.kind != ReportObject::Kind::Memo) return;
    qsizetype begin = 0;
    qsizetype end = object.text.size();
    while (begin < end && IsBlankOrControl(object.text[begin])) ++begin;
    while (end > begin && IsBlankOrControl(object.text[end - 1])) --end;
    // The result replaces the whole text, so the outer blanks are dropped: "  Total\r\n" is looked
    // up and stored as "Total" translated. A memo of blanks alone passes an empty string to
    // translate.
    object.text = translate(object.text.mid(begin, end - begin));
  });
}

// Null gives an empty string in every format. A value that the chosen format cannot convert falls
// back to its own toString, so text in a money or integer memo still shows.
QString FormatValue(const QVariant& value, DisplayFormat format) {
  if (!value.isValid() || value.isNull()) return QString();
  switch (format) {
    case DisplayFormat::Money: {
      bool ok = false;
      const double number = value.toDouble(&ok);
      if (!ok || !std::isfinite(number)) return value.toString();
      // Rounded half away from zero, as money is; "-0.00" never shows.
      const double cents = std::round(number * 100.0);
      // Negative zero compares equal to 0, so -0.004, which rounds to -0 cents, takes the plain
      // 0.0 branch and prints "0.00".
      return QString::number(cents == 0 ? 0.0 : cents / 100.0, 'f', 2);
    }
    case DisplayFormat::Date: {
      if (value.typeId() == QMetaType::QDate) return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
      if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().date().toString(QStringLiteral("yyyy-MM-dd"));
      return value.toString();
    }
    case DisplayFormat::Integer: {
      bool ok = false;
      const double number = value.toDouble(&ok);
      // Halves round away from zero, so 2.5 shows as 3 and -2.5 as -3. Numeric text is converted
      // as well: "12.5" shows as 13.
      return ok && std::isfinite(number) ? QString::number(std::llround(number)) : value.toString();
    }
    case DisplayFormat::General: break;
  }
  switch (value.typeId()) {
    case QMetaType::QDate: return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    case QMetaType::QDateTime: return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    // Fifteen significant digits hide binary noise, so 0.1 + 0.2 shows as 0.3. From 1e15 upwards
    // the 'g' form switches to an exponent.
    case QMetaType::Double: return QString::number(value.toDouble(), 'g', 15);
    case QMetaType::Bool: return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    default: return value.toString();
  }
}

}  // namespace kvdb::report
