// Preparation and drawing of reports.
//
// Text is measured and drawn in units of 1/720 inch with fonts sized in
// pixels of that unit, so the same font metrics hold on screen, on paper and
// in PDF, and a prepared page looks the same everywhere.
#include "platform/report/report_engine.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextStream>
#include <map>

#include "platform/ui/rich_text_qt.h"
#include "platform/ui/text_codec.h"

namespace kvdb::report {

namespace {

// There are 28.346 units to the millimetre, so A4's 210 mm are about 5953 units across. Layout is
// kept in millimetres and converted only around Qt's text and painting calls; mixing the two in a
// sum puts things out by that factor.
constexpr double kUnitsPerMm = 720.0 / 25.4;

double ToUnits(double mm) { return mm * kUnitsPerMm; }
QRectF ToUnits(const QRectF& r) {
  return QRectF(ToUnits(r.left()), ToUnits(r.top()), ToUnits(r.width()), ToUnits(r.height()));
}

QFont ReportFont(double points, bool bold) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setStyleHint(QFont::SansSerif);
  // A point is 1/72 inch, hence ten units: 9 points become 90 pixels and 8.25 points round to 83.
  // Qt refuses a pixel size of zero or less, so tiny sizes end at 1.
  font.setPixelSize(std::max(1, int(std::lround(points * 10))));
  font.setBold(bold);
  return font;
}

// The height in mm that `text` takes when wrapped into `width_mm`.
double WrappedHeight(const QString& text, double width_mm, double points, bool bold) {
  const QFontMetricsF metrics(ReportFont(points, bold));
  // The rectangle is practically bottomless, so only its width decides where the text breaks and
  // the returned bounds show the full height.
  const QRectF bounds =
      metrics.boundingRect(QRectF(0, 0, ToUnits(width_mm), 1e9), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
  return bounds.height() / kUnitsPerMm + 1.0;
}

int AlignFlags(Align align) {
  switch (align) {
    case Align::Center: return Qt::AlignHCenter;
    case Align::Right: return Qt::AlignRight;
    case Align::Left: break;
  }
  return Qt::AlignLeft;
}

// A memo's text keeps 0.8 mm from its left and right edges.
constexpr double kMemoPadding = 0.8;

// Makes every font size of the document a pixel size in report units
// (1/720 inch: ten to the point), as the memos' fonts are, so that the
// description is laid out alike on every device.
void SizeInUnits(QTextDocument& doc) {
  QTextCursor cursor(&doc);
  auto in_units = [](QTextCharFormat format) {
    // A run that names no point size counts as 9 points, the size of the document's default font,
    // and becomes 90 pixels. The point size is removed so that the format carries a single size.
    const double points = format.hasProperty(QTextFormat::FontPointSize) ? format.fontPointSize() : 9.0;
    format.clearProperty(QTextFormat::FontPointSize);
    format.setProperty(QTextFormat::FontPixelSize, std::max(1, int(std::lround(points * 10))));
    return format;
  };
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    cursor.setPosition(block.position());
    // The block's own character format is changed as well as its fragments, because an empty
    // paragraph has no fragments and takes its height from this format.
    cursor.setBlockCharFormat(in_units(block.charFormat()));
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      cursor.setPosition(fragment.position());
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      cursor.setCharFormat(in_units(fragment.charFormat()));
    }
  }
}

// The document of a stored description laid out `width_mm` wide, fonts in
// report units.
std::unique_ptr<QTextDocument> RichDocument(const QString& stored, double width_mm) {
  auto doc = std::make_unique<QTextDocument>();
  doc->setUndoRedoEnabled(false);
  // Qt gives a document a margin by default. At zero, the first line starts at the document's top,
  // which is what the cuts and offsets measured from there rely on.
  doc->setDocumentMargin(0);
  doc->setDefaultFont(ReportFont(9, false));
  const std::string bytes = kvdb::ui::ToEngineText(stored);
  kvdb::ui::LoadRtfInto(doc.get(), QByteArray(bytes.data(), qsizetype(bytes.size())));
  // Fonts are resized after loading, since loading brings in the formats to be changed, and the
  // width follows so that lines break at the final font sizes. A 100 mm memo gives the text 98.4
  // mm; one narrower than its padding still gets 1 mm rather than a negative width.
  SizeInUnits(*doc);
  doc->setTextWidth(ToUnits(std::max(1.0, width_mm - 2 * kMemoPadding)));
  return doc;
}

// Where the document's lines end, in mm from its top, in order.
std::vector<double> LineBottoms(QTextDocument& doc) {
  std::vector<double> bottoms;
  doc.documentLayout();  // lays the document out
  (void)doc.size();
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    if (layout == nullptr) continue;
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      // The layout's position places the block and line.y() places the line within it, so both are
      // needed to get from the line to the document's top.
      bottoms.push_back((layout->position().y() + line.y() + line.height()) / kUnitsPerMm);
    }
  }
  return bottoms;
}

double DocumentHeight(QTextDocument& doc) { return doc.size().height() / kUnitsPerMm; }

// The end of the part of a description that starts at `from` and fits into
// `room` mm: the last line that ends within it, or the room itself when not
// even one line fits (a line taller than a page).
double CutAt(const std::vector<double>& bottoms, double from, double room) {
  // The bottoms rise, so the last match is the furthest one that fits. With lines ending at 5, 10,
  // 15 and 20, from 5 and room 11, the limit is 16 and the cut falls at 15; with room 3 no line
  // fits and the cut is 8. The small tolerance keeps the line ending at `from` from being chosen
  // again, so a positive room always moves the cut forward.
  double cut = -1;
  for (double bottom : bottoms)
    if (bottom > from + 0.001 && bottom <= from + room + 0.001) cut = bottom;
  return cut > 0 ? cut : from + room;
}

// The sums and counts of a group (or of a whole data band).
struct Aggregates {
  std::map<QString, double> sums;  // by upper-cased field name
  int count = 0;
  // Zeroes the sums but keeps their keys. Add sums only the fields already in the map, so clearing
  // the map here would leave every later group without totals.
  void Reset() {
    for (auto& [field, sum] : sums) sum = 0;
    count = 0;
  }
};

const QRegularExpression& ExpressionPattern() {
  // Matches only brackets with no bracket inside: in "[A[B]]" the expression is B, and the outer
  // brackets stay as plain text.
  static const QRegularExpression pattern(QStringLiteral("\\[([^\\[\\]]*)\\]"));
  return pattern;
}

const QRegularExpression& SumPattern() {
  static const QRegularExpression pattern(QStringLiteral("^SUM\\s*\\((.*)\\)$"),
                                          QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

// "DATASET."FIELD"" or "FIELD" names the field FIELD.
QString FieldOf(QString expression) {
  // Examples: ORDERS."TOTAL" and <ORDERS."TOTAL"> both give TOTAL, and A.B.C gives B.C because the
  // cut is at the first dot. The data set's name is dropped, so the value comes from whichever
  // data set the band is being laid out with.
  expression = expression.trimmed();
  if (expression.startsWith(QLatin1Char('<'))) expression = expression.mid(1);
  const qsizetype dot = expression.indexOf(QLatin1Char('.'));
  if (dot > 0 && dot + 1 < expression.size()) expression = expression.mid(dot + 1);
  expression.remove(QLatin1Char('"'));
  expression.remove(QLatin1Char('<'));
  expression.remove(QLatin1Char('>'));
  return expression.trimmed();
}

// Lays a report out from top to bottom. RunData walks the rows and hands bands to Place, which
// decides on page breaks and measures; Emit then writes the objects onto the last page of `out_`
// and moves `y_` below them. `ctx_` says whose paper, title, header and footer are in force. Run
// moves the result out, so an instance serves for one run.
class Preparer {
 public:
  Preparer(Report& report, const ReportProgress& progress, const QDateTime& now)
      : report_(report), progress_(progress), now_(now) {}

  std::optional<PreparedReport> Run() {
    out_.name = report_.name;
    for (auto& page : report_.pages) {
      // A false result means that the progress callback stopped the run. The pages prepared so far
      // are then dropped instead of being returned as a partial report.
      if (!LayoutPage(*page, 0)) return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  // What belongs to the report page being laid out. LayoutPage saves and restores it around a
  // sub-report, and `title_done` travels with it, so the outer page does not print its title again
  // when it resumes.
  struct Context {
    ReportPage* page = nullptr;
    Band* title = nullptr;
    Band* page_header = nullptr;
    Band* page_footer = nullptr;
    bool title_done = false;
  };

  // What a band's expressions may read. Without `data` a field shows as empty text; without
  // `aggregates` sums and counts show as 0.
  struct Eval {
    ReportDataSet* data = nullptr;
    int line = 0;
    const Aggregates* aggregates = nullptr;
  };

  bool LayoutPage(ReportPage& page, int depth) {
    // Pages at depths 0 to 8 are laid out and deeper ones are skipped without failing the run.
    // This also ends the recursion when a sub-report contains itself.
    if (depth > 8) return true;
    Context saved = ctx_;
    const bool saved_open = page_open_;
    // The open page must be finished while `ctx_` still describes it, because its footer, margins
    // and paper size are taken from there.
    if (page_open_) FinishPage();
    ctx_ = Context{};
    ctx_.page = &page;
    for (Band& band : page.bands) {
      // The first band of each of these kinds is used; further ones of the same kind are ignored.
      if (band.kind == BandKind::Title && ctx_.title == nullptr) ctx_.title = &band;
      if (band.kind == BandKind::PageHeader && ctx_.page_header == nullptr) ctx_.page_header = &band;
      if (band.kind == BandKind::PageFooter && ctx_.page_footer == nullptr) ctx_.page_footer = &band;
    }
    // A sheet is started before any band is looked at, so a page whose data sets are empty still
    // yields one sheet with its title, header and footer.
    StartPage();
    for (Band& band : page.bands) {
      if (band.kind == BandKind::MasterData) {
        if (!RunData(band)) return false;
      } else if (band.kind == BandKind::SubReport && band.sub_report) {
        if (!band.print_if_empty && !HasRows(*band.sub_report)) continue;
        if (!LayoutPage(*band.sub_report, depth + 1)) return false;
      }
    }
    if (page_open_) FinishPage();
    ctx_ = saved;
    // The page that held the sub-report is finished; bands that follow it
    // start a fresh page of their own when they come.
    (void)saved_open;
    return true;
  }

  // Looks only at the page's own data bands, not at sub-reports within it; a band without a data
  // set counts as having a row. Each data set looked at is opened and closed here and opened again
  // by RunData, so its query runs twice when the sub-report is printed.
  static bool HasRows(ReportPage& page) {
    for (Band& band : page.bands) {
      if (band.kind != BandKind::MasterData) continue;
      if (band.data == nullptr) return true;
      band.data->Open();
      const bool rows = !band.data->Eof();
      band.data->Close();
      if (rows) return true;
    }
    return false;
  }

  // Where bands must end, in mm from the top of the paper. A4 portrait with a 10 mm bottom margin
  // and an 8 mm footer gives 297 - 10 - 8 = 279. The footer counts with its declared height, and
  // FinishPage emits it at that same height, so a stretching memo does not make it grow.
  double ContentBottom() const {
    const QSizeF size = ctx_.page->PageSize();
    double bottom = size.height() - ctx_.page->margins.bottom();
    if (ctx_.page_footer != nullptr) bottom -= ctx_.page_footer->height;
    return bottom;
  }

  void StartPage() {
    PreparedPage page;
    page.size = ctx_.page->PageSize();
    out_.pages.push_back(std::move(page));
    page_open_ = true;
    y_ = ctx_.page->margins.top();
    if (!ctx_.title_done && ctx_.title != nullptr) {
      // The title is marked as done in the context, so that the pages NewPage starts for the same
      // report page go straight to the page header.
      ctx_.title_done = true;
      Emit(*ctx_.title, Eval{}, Height(*ctx_.title, Eval{}));
    }
    if (ctx_.page_header != nullptr) Emit(*ctx_.page_header, Eval{}, Height(*ctx_.page_header, Eval{}));
    // The top of the area for bands, below title and header. With a 10 mm margin, a 20 mm title
    // and an 8 mm header it is 38 on the first page and 18 on later ones. Place and PlaceFlowing
    // take `y_` above this value to mean that the page already holds a band, and only then break.
    content_top_ = y_;
  }

  void FinishPage() {
    if (ctx_.page_footer != nullptr) {
      // The footer goes to its fixed place whatever the bands have filled. Emit writes to the last
      // page of `out_`, so this must happen before the next page is added.
      y_ = ctx_.page->PageSize().height() - ctx_.page->margins.bottom() - ctx_.page_footer->height;
      Emit(*ctx_.page_footer, Eval{}, ctx_.page_footer->height);
    }
    page_open_ = false;
  }

  void NewPage() {
    FinishPage();
    StartPage();
  }

  static const ReportObject* RichObject(const Band& band) {
    for (const ReportObject& object : band.objects)
      if (object.kind == ReportObject::Kind::Memo && object.rich) return &object;
    return nullptr;
  }

  QString RichText(const ReportObject& object, const Eval& eval) const {
    bool macros = false;
    return object.expressions ? Evaluate(object.text, DisplayFormat::General, eval, macros) : object.text;
  }

  // A band with a description: the band as far as the page holds it, then
  // the rest of the description on the following pages, cut between lines.
  void PlaceFlowing(Band& band, const ReportObject& rich, const Eval& eval) {
    const QString stored = RichText(rich, eval);
    const auto doc = RichDocument(stored, rich.rect.width());
    const std::vector<double> bottoms = LineBottoms(*doc);
    const double total = DocumentHeight(*doc);
    // The height of the band with the whole description in it, taking in the other memos that
    // stretch and never less than the band's declared height.
    const double needed = std::max(Height(band, eval), rich.rect.top() + std::max(total, rich.rect.height()));
    const double first_line = bottoms.empty() ? 0 : bottoms.front();
    // Moves on when not even the first line fits. With the content ending at 279, `y_` at 276, the
    // memo 1 mm down and a first line of 4 mm, 281 is too far. At the top of a page there is
    // nothing to gain from another one, so the band stays.
    if (y_ + rich.rect.top() + first_line > ContentBottom() + 0.01 && y_ > content_top_ + 0.01) NewPage();
    if (y_ + needed <= ContentBottom() + 0.01) {
      Emit(band, eval, needed);
      return;
    }
    double cut = CutAt(bottoms, 0, std::max(ContentBottom() - y_ - rich.rect.top(), 1.0));
    // Emit reads the slice to give the description its offset and height. It is reset straight
    // afterwards, or the descriptions of later bands would be cut to the same part.
    slice_ = {0, cut};
    Emit(band, eval, rich.rect.top() + cut);
    slice_ = {};
    while (cut < total - 0.01) {
      NewPage();
      const double from = cut;
      // Takes up where the last page stopped. With 5 mm lines, 100 mm in total and 42 mm of room,
      // the first part ends at 40; a page with 261 mm of room then takes the remaining 60. The
      // minimum room of 1 mm makes each pass advance, so the loop ends even where header and
      // footer leave no space.
      cut = CutAt(bottoms, from, std::max(ContentBottom() - y_, 1.0));
      PagePrimitive item;
      item.kind = PagePrimitive::Kind::RichText;
      item.rect = QRectF(ctx_.page->margins.left() + rich.rect.left(), y_, rich.rect.width(), cut - from);
      item.text = stored;
      // Each part carries the whole text together with the height to skip. The drawing code lays
      // the text out again at the same width and arrives at the same lines.
      item.rich_offset = from;
      item.color = rich.color;
      out_.pages.back().items.push_back(std::move(item));
      // The next band follows directly below the end of the description, on the same page.
      y_ += cut - from;
    }
  }

  // Places `band`; `keep_with` more mm must fit below it on the same page.
  void Place(Band& band, const Eval& eval, double keep_with = 0) {
    // A sub-report leaves no page open, so the first band after it starts one under the restored
    // context.
    if (!page_open_) StartPage();
    // The band starts a page only if something has been placed on this one; otherwise a blank
    // sheet would come first.
    if (band.start_new_page && y_ > content_top_ + 0.01) NewPage();
    if (const ReportObject* rich = RichObject(band)) {
      PlaceFlowing(band, *rich, eval);
      return;
    }
    double height = Height(band, eval);
    const double room = ContentBottom() - content_top_;
    // A band that outgrows the page is held to the height of the content area, and the part of its
    // text beyond that is clipped when drawn.
    height = std::min(height, std::max(room, 1.0));
    // With the content ending at 279, `y_` at 262, a group header of 8 mm and 12 mm to keep with
    // it, 282 is too far and both go to the next page. A band already at the top is placed
    // whatever its size, since a new page would offer no more room.
    if (y_ + height + keep_with > ContentBottom() + 0.01 && y_ > content_top_ + 0.01) NewPage();
    Emit(band, eval, height);
  }

  // Only stretching and rich memos can make a band grow. A 6 mm band whose memo starts at 1 mm and
  // needs 14 mm becomes 15 mm high. The text is evaluated with the same Eval that Emit gets, so
  // what is measured is what is written.
  double Height(const Band& band, const Eval& eval) {
    double height = band.height;
    for (const ReportObject& object : band.objects) {
      if (object.kind != ReportObject::Kind::Memo || !(object.stretch || object.rich)) continue;
      if (object.rich) {
        const auto doc = RichDocument(RichText(object, eval), object.rect.width());
        height = std::max(height, object.rect.top() + std::max(DocumentHeight(*doc), object.rect.height()));
        continue;
      }
      bool macros = false;
      const QString text = object.expressions ? Evaluate(object.text, object.format, eval, macros) : object.text;
      const double needed = WrappedHeight(text, object.rect.width(), object.font_size, object.bold);
      height = std::max(height, object.rect.top() + std::max(needed, object.rect.height()));
    }
    return height;
  }

  void Emit(const Band& band, const Eval& eval, double height) {
    PreparedPage& page = out_.pages.back();
    const double left = ctx_.page->margins.left();
    // How far the band exceeds its declared height: a 6 mm band emitted at 15 mm has grown by 9,
    // and a line at its bottom edge moves down by those 9.
    const double grow = height - band.height;
    for (const ReportObject& object : band.objects) {
      PagePrimitive item;
      item.rect = object.rect.translated(left, y_);
      item.color = object.color;
      item.fill = object.fill;
      item.frame = object.frame;
      item.frame_color = object.frame_color;
      item.line_width = object.line_width;
      item.font_size = object.font_size;
      item.bold = object.bold;
      item.align = object.align;
      item.vcenter = object.vcenter;
      switch (object.kind) {
        case ReportObject::Kind::Memo:
          if (object.rich) {
            item.kind = PagePrimitive::Kind::RichText;
            item.text = RichText(object, eval);
            item.rich_offset = slice_.from;
            // When the description is split, the box is as high as the slice, so the drawing clips
            // right at the cut. Otherwise it reaches to the bottom of the band.
            item.rect.setHeight(slice_.to >= 0 ? slice_.to - slice_.from : height - object.rect.top());
            break;
          }
          item.kind = PagePrimitive::Kind::Text;
          item.text = object.expressions ? Evaluate(object.text, object.format, eval, item.page_macros) : object.text;
          item.wrap = object.stretch;
          // Every stretching memo reaches to the bottom of the band, not just the one that made it
          // grow, so the frames and fills of neighbouring cells end together.
          if (object.stretch) item.rect.setHeight(std::max(object.rect.height(), height - object.rect.top()));
          break;
        case ReportObject::Kind::Line:
          item.kind = PagePrimitive::Kind::Line;
          // A line along the band's bottom stays there when the band grows.
          if (object.rect.top() >= band.height - 0.01 && grow > 0) item.rect.translate(0, grow);
          break;
        case ReportObject::Kind::Frame:
          item.kind = PagePrimitive::Kind::Rect;
          item.fill = QColor();
          item.frame = true;
          break;
        case ReportObject::Kind::Bar: item.kind = PagePrimitive::Kind::Rect; break;
        case ReportObject::Kind::Picture: {
          item.kind = PagePrimitive::Kind::Image;
          QByteArray bytes = object.picture;
          // A fixed picture wins over the field. The bytes are read now, while the data set stands
          // on this row; the prepared page keeps the image and no longer needs the data.
          if (bytes.isEmpty() && eval.data != nullptr) bytes = eval.data->Value(FieldOf(object.text)).toByteArray();
          // Whatever is not a picture shows as an empty picture.
          if (!bytes.isEmpty()) item.image = QImage::fromData(bytes);
          break;
        }
        case ReportObject::Kind::Barcode: {
          item.kind = PagePrimitive::Kind::Barcode;
          bool macros = false;
          item.barcode = MakeCode39(Evaluate(object.text, DisplayFormat::General, eval, macros));
          break;
        }
      }
      page.items.push_back(std::move(item));
    }
    // Bands are stacked by this step alone. Objects reaching below the given height do not push
    // the next band down.
    y_ += height;
  }

  QString Evaluate(const QString& text, DisplayFormat format, const Eval& eval, bool& page_macros) const {
    // Text without a bracket is returned at once, which spares plain captions the pattern search.
    if (!text.contains(QLatin1Char('['))) return text;
    QString result;
    qsizetype last = 0;
    auto it = ExpressionPattern().globalMatch(text);
    while (it.hasNext()) {
      const QRegularExpressionMatch match = it.next();
      result += text.mid(last, match.capturedStart() - last);
      last = match.capturedEnd();
      const QString inner = match.captured(1).trimmed();
      if (inner.compare(QLatin1String("Page#"), Qt::CaseInsensitive) == 0 ||
          inner.compare(QLatin1String("TotalPages#"), Qt::CaseInsensitive) == 0) {
        // The number of pages is known only after the whole report is laid out, so the expression
        // stays in the text and the flag tells PageText to fill it in when the page is shown or
        // written.
        page_macros = true;
        result += match.captured(0);
      } else if (inner.compare(QLatin1String("Date"), Qt::CaseInsensitive) == 0) {
        result += now_.date().toString(QStringLiteral("yyyy-MM-dd"));
      } else if (inner.compare(QLatin1String("Time"), Qt::CaseInsensitive) == 0) {
        result += now_.time().toString(QStringLiteral("HH:mm:ss"));
      } else if (inner.compare(QLatin1String("Line#"), Qt::CaseInsensitive) == 0) {
        result += QString::number(eval.line);
      } else if (inner.compare(QLatin1String("COUNT"), Qt::CaseInsensitive) == 0 ||
                 inner.compare(QLatin1String("COUNT()"), Qt::CaseInsensitive) == 0) {
        result += QString::number(eval.aggregates != nullptr ? eval.aggregates->count : 0);
      } else if (const auto sum = SumPattern().match(inner); sum.hasMatch()) {
        // Only fields that CollectSums registered have a total; a sum of anything else shows as 0
        // in the memo's format.
        double value = 0;
        if (eval.aggregates != nullptr) {
          const auto found = eval.aggregates->sums.find(FieldOf(sum.captured(1)).toUpper());
          if (found != eval.aggregates->sums.end()) value = found->second;
        }
        result += FormatValue(value, format);
      } else {
        result += eval.data != nullptr ? FormatValue(eval.data->Value(FieldOf(inner)), format) : QString();
      }
    }
    result += text.mid(last);
    return result;
  }

  // Registers the fields that the footer band sums, before the first row is read, so that Add
  // knows what to total. Keys are upper-cased as Evaluate looks them up: [SUM(Price)] and
  // [sum(PRICE)] share one total.
  static void CollectSums(const Band* band, Aggregates& aggregates) {
    if (band == nullptr) return;
    for (const ReportObject& object : band->objects) {
      auto it = ExpressionPattern().globalMatch(object.text);
      while (it.hasNext()) {
        const auto sum = SumPattern().match(it.next().captured(1).trimmed());
        if (sum.hasMatch()) aggregates.sums[FieldOf(sum.captured(1)).toUpper()] = 0;
      }
    }
  }

  static void Add(ReportDataSet& data, Aggregates& aggregates) {
    ++aggregates.count;
    for (auto& [field, sum] : aggregates.sums) {
      // A missing value adds nothing; the line itself still counts.
      const QVariant value = data.Value(field);
      // Stays false for NULL and for text that is not a number, so neither changes the sum.
      bool ok = false;
      const double number = value.isValid() && !value.isNull() ? value.toDouble(&ok) : 0.0;
      if (ok) sum += number;
    }
  }

  bool RunData(Band& master) {
    ReportPage& page = *ctx_.page;
    Band* header = page.FindBand(master.header);
    Band* footer = page.FindBand(master.footer);
    Band* group_header = page.FindBand(master.group_header);
    Band* group_footer = page.FindBand(master.group_footer);
    if (master.data == nullptr) {
      // The header asks for the data band's height below it, so that it is not left alone at the
      // foot of a page.
      if (header != nullptr) Place(*header, Eval{}, master.height);
      Place(master, Eval{});
      if (footer != nullptr) Place(*footer, Eval{});
      return true;
    }
    ReportDataSet& data = *master.data;
    data.Open();
    const int total = data.RecordCount();
    Aggregates group;
    Aggregates all;
    CollectSums(group_footer, group);
    CollectSums(footer, all);
    bool first = true;
    QString group_key;
    // Not reset between groups: line numbers run on through the whole data band.
    int line = 0;
    while (!data.Eof()) {
      // Placed from within the loop, so a data set without rows prints neither header nor footer.
      // The data set already stands on the first row, whose fields the header may show.
      if (first && header != nullptr) Place(*header, Eval{&data, 0, &all}, master.height);
      if (group_header != nullptr) {
        const QVariant key_value = data.Value(group_header->group_field);
        // NULL and an empty string give the same key and so fall into the same group.
        const QString key = key_value.isValid() && !key_value.isNull() ? key_value.toString() : QString();
        // Only neighbouring rows are compared, so the rows must arrive ordered by the group field:
        // keys A, B, A make three groups. The first row is tested separately because an empty key
        // equals the initial `group_key` and would get no header.
        if (first || key != group_key) {
          // The data set already stands on the first row of the next group, so the closing footer
          // gets no data set and cannot show that row's fields by mistake. It must be placed
          // before the reset, while the group's sums still stand.
          if (!first && group_footer != nullptr) Place(*group_footer, Eval{nullptr, line, &group});
          group.Reset();
          group_key = key;
          // A group header never stands alone at the foot of a page.
          Place(*group_header, Eval{&data, line, &group}, master.height);
        }
      }
      first = false;
      ++line;
      // The row is added before its band is placed, so sums and counts read by the data band
      // include the row itself.
      Add(data, group);
      Add(data, all);
      Place(master, Eval{&data, line, &group});
      // Called after every row with the rows done so far and the total, which is -1 when the data
      // set does not know it. A false answer closes the data and ends the whole preparation.
      if (progress_ && !progress_(line, total)) {
        data.Close();
        return false;
      }
      data.Next();
    }
    if (!first) {
      // No key change follows the last row, so its group is closed here. Without a group header
      // the sums are never reset, and the group footer covers all rows.
      if (group_footer != nullptr) Place(*group_footer, Eval{nullptr, line, &group});
      if (footer != nullptr) Place(*footer, Eval{nullptr, line, &all});
    }
    data.Close();
    return true;
  }

  // Both references must outlive the run. PrepareReport sees to that by constructing and running
  // the Preparer in a single expression.
  Report& report_;
  const ReportProgress& progress_;
  QDateTime now_;
  PreparedReport out_;
  Context ctx_;
  // The part of a description the band being emitted shows (to < 0: all).
  struct Slice {
    double from = 0;
    double to = -1;
  } slice_;
  bool page_open_ = false;
  // The top of the next band in mm from the top of the paper, margin included.
  double y_ = 0;
  double content_top_ = 0;
};

void DrawItem(QPainter& painter, const PagePrimitive& item, int page_number, int page_count) {
  const QRectF r = ToUnits(item.rect);
  switch (item.kind) {
    case PagePrimitive::Kind::Text: {
      if (item.fill.isValid()) painter.fillRect(r, item.fill);
      if (item.frame) {
        QPen pen(item.frame_color);
        pen.setWidthF(ToUnits(item.line_width));
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r);
      }
      const QString text = PageText(item, page_number, page_count);
      if (text.isEmpty()) break;
      // The font is set before anything is measured, since the metrics below are those of the
      // painter's current font.
      painter.setFont(ReportFont(item.font_size, item.bold));
      painter.setPen(item.color);
      const QRectF inner = r.adjusted(ToUnits(0.8), 0, -ToUnits(0.8), 0);
      int flags = AlignFlags(item.align) | (item.vcenter && !item.wrap ? Qt::AlignVCenter : Qt::AlignTop);
      painter.save();
      painter.setClipRect(r);
      if (item.wrap) {
        // A wrapped text that fits its box sits like its one-line neighbours.
        const QRectF needed = painter.fontMetrics().boundingRect(inner.toRect(), Qt::TextWordWrap | flags, text);
        // Text taller than its box stays at the top, so that the clipping takes its end and not
        // its beginning.
        if (item.vcenter && needed.height() <= inner.height()) flags = (flags & ~Qt::AlignTop) | Qt::AlignVCenter;
        painter.drawText(inner, flags | Qt::TextWordWrap, text);
      } else {
        // One line, cut at the memo's edge: a long name never runs into the
        // next column.
        QString line = text;
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        line = QFontMetricsF(painter.font()).elidedText(line, Qt::ElideRight, inner.width());
        painter.drawText(inner, flags | Qt::TextSingleLine, line);
      }
      painter.restore();
      break;
    }
    case PagePrimitive::Kind::Line: {
      QPen pen(item.frame_color);
      pen.setWidthF(ToUnits(item.line_width));
      painter.setPen(pen);
      painter.drawLine(r.topLeft(), r.bottomRight());
      break;
    }
    case PagePrimitive::Kind::Rect: {
      if (item.fill.isValid()) painter.fillRect(r, item.fill);
      if (item.frame) {
        QPen pen(item.frame_color);
        pen.setWidthF(ToUnits(item.line_width));
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r);
      }
      break;
    }
    case PagePrimitive::Kind::Image: {
      if (item.image.isNull()) break;
      // Scaled to fit its area, keeping its proportions, at the area's left.
      QSizeF size = item.image.size();
      // A picture twice as wide as high in a 40 by 40 mm area becomes 40 by 20 mm, with 10 mm left
      // free above and below.
      size.scale(r.size(), Qt::KeepAspectRatio);
      const QRectF target(r.left(), r.top() + (r.height() - size.height()) / 2, size.width(), size.height());
      painter.save();
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(target, item.image);
      painter.restore();
      break;
    }
    case PagePrimitive::Kind::Barcode:
      painter.setFont(ReportFont(item.font_size, false));
      // The last argument is a quarter of the box's height but at most 4 mm: 3 mm for a 12 mm box,
      // 4 mm for one of 24. WriteHtmlPage applies the same rule in its pixels, so both outputs
      // must change together.
      DrawCode39(painter, r, item.barcode, std::min(r.height() / 4, ToUnits(4.0)));
      break;
    case PagePrimitive::Kind::RichText: {
      const auto doc = RichDocument(item.text, item.rect.width());
      painter.save();
      painter.setClipRect(r);
      const double offset = ToUnits(item.rich_offset);
      // Moves the document up by the part already shown, so that its line at the offset lands on
      // the top edge of the box.
      painter.translate(r.left() + ToUnits(kMemoPadding), r.top() - offset);
      QAbstractTextDocumentLayout::PaintContext context;
      // Lines that end where this part starts, or start where it ends,
      // belong to the neighbouring pages: not even their text is written.
      context.clip = QRectF(0, offset + 1, r.width(), std::max(0.0, r.height() - 2));
      context.palette.setColor(QPalette::Text, item.color);
      doc->documentLayout()->draw(&painter, context);
      painter.restore();
      break;
    }
  }
}

}  // namespace

std::optional<PreparedReport> PrepareReport(Report& report, const ReportProgress& progress, const QDateTime& now) {
  return Preparer(report, progress, now).Run();
}

QString PageText(const PagePrimitive& item, int page_number, int page_count) {
  // Without the flag the text is returned untouched, so a memo with expressions off keeps a
  // literal "[Page#]" in it.
  if (!item.page_macros) return item.text;
  QString text = item.text;
  text.replace(QStringLiteral("[Page#]"), QString::number(page_number), Qt::CaseInsensitive);
  text.replace(QStringLiteral("[TotalPages#]"), QString::number(page_count), Qt::CaseInsensitive);
  return text;
}

QString ShownText(const PagePrimitive& item, int page_number, int page_count) {
  switch (item.kind) {
    case PagePrimitive::Kind::Text: return PageText(item, page_number, page_count);
    case PagePrimitive::Kind::Barcode: return item.barcode.text;
    case PagePrimitive::Kind::RichText: {
      const auto doc = RichDocument(item.text, item.rect.width());
      (void)doc->size();
      QStringList lines;
      // A line counts when it lies wholly within this part. With an offset of 40 and a height of
      // 60, those between 40 and 100 mm are listed; the tolerance absorbs rounding at the cuts.
      const double from = item.rich_offset - 0.01, to = item.rich_offset + item.rect.height() + 0.01;
      for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (layout == nullptr) continue;
        for (int i = 0; i < layout->lineCount(); ++i) {
          const QTextLine line = layout->lineAt(i);
          const double top = (layout->position().y() + line.y()) / kUnitsPerMm;
          const double bottom = top + line.height() / kUnitsPerMm;
          if (top >= from && bottom <= to) lines << block.text().mid(line.textStart(), line.textLength());
        }
      }
      return lines.join(QLatin1Char('\n'));
    }
    default: return QString();
  }
}

void DrawPage(QPainter& painter, const PreparedReport& report, int index, const QRectF& target) {
  if (index < 0 || index >= report.PageCount()) return;
  const PreparedPage& page = report.pages[size_t(index)];
  if (page.size.width() <= 0) return;
  // The scale comes from the width alone, so the target needs the page's proportions for the
  // bottom to fit. A 210 mm page on 420 pixels gives 2 pixels per mm, and the painter is scaled by
  // 2 / 28.346 because items are drawn in report units.
  const double device_per_mm = target.width() / page.size.width();
  painter.save();
  painter.translate(target.topLeft());
  painter.scale(device_per_mm / kUnitsPerMm, device_per_mm / kUnitsPerMm);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::TextAntialiasing);
  for (const PagePrimitive& item : page.items) DrawItem(painter, item, index + 1, report.PageCount());
  painter.restore();
}

namespace {

QPageLayout LayoutOf(const PreparedPage& page) {
  const double small = std::min(page.size.width(), page.size.height());
  const double large = std::max(page.size.width(), page.size.height());
  const bool landscape = page.size.width() > page.size.height();
  // Qt wants the size in portrait and the turn as an orientation: 297 by 210 mm becomes 210 by
  // 297, landscape. The margins are zero because item positions already include the report's own,
  // and the exact match keeps Qt from substituting a similar standard size.
  return QPageLayout(QPageSize(QSizeF(small, large), QPageSize::Millimeter, QString(), QPageSize::ExactMatch),
                     landscape ? QPageLayout::Landscape : QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                     QPageLayout::Millimeter);
}

}  // namespace

bool PrintPages(QPagedPaintDevice& device, const PreparedReport& report, int from, int to) {
  if (report.pages.empty()) return true;
  // A negative or too large `to` means the last page. It is settled first because `from` is then
  // clamped against it, which leaves at least one page to print.
  if (to < 0 || to >= report.PageCount()) to = report.PageCount() - 1;
  from = std::clamp(from, 0, to);
  // The first page takes its layout from when painting begins, and later ones from when newPage is
  // called, so the layout is set ahead of each. Pages of different size or orientation can thus
  // share one document.
  device.setPageLayout(LayoutOf(report.pages[size_t(from)]));
  QPainter painter;
  if (!painter.begin(&device)) return false;
  const double dpi = device.logicalDpiX();
  for (int i = from; i <= to; ++i) {
    const PreparedPage& page = report.pages[size_t(i)];
    if (i > from) {
      device.setPageLayout(LayoutOf(page));
      if (!device.newPage()) {
        painter.end();
        return false;
      }
    }
    const double px_per_mm = dpi / 25.4;
    DrawPage(painter, report, i, QRectF(0, 0, page.size.width() * px_per_mm, page.size.height() * px_per_mm));
  }
  return painter.end();
}

bool WritePdf(const PreparedReport& report, const QString& file_name) {
  {
    // Opening the file for writing shows early whether the path can be written, and creates or
    // empties the file. The probe closes at the end of its block, before the PDF writer opens the
    // same file.
    QFile probe(file_name);
    if (!probe.open(QIODevice::WriteOnly)) return false;
  }
  QPdfWriter writer(file_name);
  writer.setResolution(600);
  writer.setCreator(QStringLiteral("Korvalo"));
  writer.setTitle(report.name);
  if (report.pages.empty()) {
    // An empty report is still a valid, empty page.
    QPainter painter;
    return painter.begin(&writer) && painter.end();
  }
  return PrintPages(writer, report);
}

namespace {

QString Html(const QString& text) { return text.toHtmlEscaped(); }

QString Mm(double value) { return QString::number(value, 'f', 2) + QStringLiteral("mm"); }

QString PngData(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // Images are embedded in the page itself, so an exported page needs no picture files beside it.
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

QString ColorText(const QColor& color) { return color.name(QColor::HexRgb); }

// A description as HTML: what lies between the body tags of the document
// Qt writes, font sizes in points.
QString RichHtml(const QString& stored) {
  QTextDocument doc;
  doc.setDocumentMargin(0);
  const std::string bytes = kvdb::ui::ToEngineText(stored);
  kvdb::ui::LoadRtfInto(&doc, QByteArray(bytes.data(), qsizetype(bytes.size())));
  const QString html = doc.toHtml();
  // The body tag may carry attributes, so its closing bracket is searched for separately. If the
  // tags are not found, the plain text is used, escaped.
  const qsizetype open = html.indexOf(QLatin1String("<body"));
  const qsizetype start = open < 0 ? -1 : html.indexOf(QLatin1Char('>'), open);
  const qsizetype end = html.lastIndexOf(QLatin1String("</body>"));
  if (start < 0 || end <= start) return Html(doc.toPlainText());
  return html.mid(start + 1, end - start - 1);
}

}  // namespace

QString HtmlPageFileName(const QString& file_name, int index) {
  if (index == 0) return file_name;
  const QFileInfo info(file_name);
  const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  // The first page keeps the given name and later ones are numbered from 2: list.html,
  // list_2.html, list_3.html. Only the last suffix is split off, so a.b.html becomes a.b_2.html.
  return info.dir().filePath(info.completeBaseName() + QStringLiteral("_%1").arg(index + 1) + suffix);
}

namespace {

// One page's file: the page as positioned blocks, and a bar of links to the
// first, previous, next and last page.
bool WriteHtmlPage(const PreparedReport& report, int i, const QString& file_name) {
  QFile file(HtmlPageFileName(file_name, i));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QTextStream out(&file);
  out.setEncoding(QStringConverter::Utf8);
  const int count = report.PageCount();
  out << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << Html(report.name) << " - " << (i + 1)
      << " / " << count << "</title>\n"
      << "<style>body{background:#888;margin:0;padding:8px;font-family:'DejaVu Sans',sans-serif}"
         ".nav{text-align:center;margin:0 0 8px 0;color:#fff}.nav a,.nav span{color:#fff;margin:0 8px}"
         ".page{position:relative;background:#fff;margin:0 auto 8px auto;overflow:hidden;"
         "page-break-after:always}.page div,.page img{position:absolute;box-sizing:border-box}"
         ".page div{overflow:hidden;padding:0 0.8mm;display:flex}"
         "@media print{.nav{display:none}body{background:#fff;padding:0}}</style></head><body>\n";
  auto link = [&](int target, const char* rel, const char* text) {
    // A target out of range or equal to this page becomes plain text, so the bar keeps its shape
    // on the first and last page. Links hold the bare file name, so the files can be moved
    // together.
    const bool live = target >= 0 && target < count && target != i;
    if (live)
      out << "<a rel=\"" << rel << "\" href=\"" << Html(QFileInfo(HtmlPageFileName(file_name, target)).fileName())
          << "\">" << text << "</a>";
    else
      out << "<span>" << text << "</span>";
  };
  out << "<div class=\"nav\">";
  link(0, "first", "&laquo;");
  link(i - 1, "prev", "&lsaquo;");
  out << "<span>" << (i + 1) << " / " << count << "</span>";
  link(i + 1, "next", "&rsaquo;");
  link(count - 1, "last", "&raquo;");
  out << "</div>\n";
  const PreparedPage& page = report.pages[size_t(i)];
  out << "<div class=\"page\" id=\"page" << (i + 1) << "\" style=\"width:" << Mm(page.size.width())
      << ";height:" << Mm(page.size.height()) << "\">\n";
  for (const PagePrimitive& item : page.items) {
    const QRectF& r = item.rect;
    const QString place =
        QStringLiteral("left:%1;top:%2;width:%3;height:%4;")
            .arg(Mm(r.left()), Mm(r.top()), Mm(std::max(r.width(), 0.0)), Mm(std::max(r.height(), 0.0)));
    switch (item.kind) {
      case PagePrimitive::Kind::Text: {
        QString style = place;
        style += QStringLiteral("font-size:%1pt;color:%2;").arg(item.font_size).arg(ColorText(item.color));
        if (item.bold) style += QStringLiteral("font-weight:bold;");
        if (item.fill.isValid()) style += QStringLiteral("background:%1;").arg(ColorText(item.fill));
        if (item.frame)
          style += QStringLiteral("border:%1 solid %2;").arg(Mm(item.line_width), ColorText(item.frame_color));
        style += item.wrap ? QStringLiteral("white-space:pre-wrap;align-items:flex-start;")
                           : QStringLiteral("white-space:nowrap;align-items:center;");
        style += item.align == Align::Right    ? QStringLiteral("justify-content:flex-end;")
                 : item.align == Align::Center ? QStringLiteral("justify-content:center;")
                                               : QString();
        out << "<div style=\"" << style << "\">" << Html(PageText(item, i + 1, report.PageCount())) << "</div>\n";
        break;
      }
      case PagePrimitive::Kind::Line: {
        // Lines of the reports run across or down; a slanting one is drawn
        // along its box's top edge.
        const bool across = r.height() < r.width();
        const QString style =
            across
                ? QStringLiteral("left:%1;top:%2;width:%3;height:0;border-top:%4 solid %5")
                      .arg(Mm(r.left()), Mm(r.top()), Mm(r.width()), Mm(item.line_width), ColorText(item.frame_color))
                : QStringLiteral("left:%1;top:%2;width:0;height:%3;border-left:%4 solid %5")
                      .arg(Mm(r.left()), Mm(r.top()), Mm(r.height()), Mm(item.line_width), ColorText(item.frame_color));
        out << "<div style=\"padding:0;" << style << "\"></div>\n";
        break;
      }
      case PagePrimitive::Kind::Rect: {
        // Overrides the 0.8 mm side padding that the style sheet gives every div and that only
        // text needs; with it a narrow bar would come out too wide.
        QString style = place + QStringLiteral("padding:0;");
        if (item.fill.isValid()) style += QStringLiteral("background:%1;").arg(ColorText(item.fill));
        if (item.frame)
          style += QStringLiteral("border:%1 solid %2;").arg(Mm(item.line_width), ColorText(item.frame_color));
        out << "<div style=\"" << style << "\"></div>\n";
        break;
      }
      case PagePrimitive::Kind::Image: {
        if (item.image.isNull()) break;
        out << "<img style=\"" << place << "object-fit:contain\" src=\"" << PngData(item.image) << "\" alt=\"\">\n";
        break;
      }
      case PagePrimitive::Kind::RichText: {
        // The whole description, moved up by the part earlier pages show
        // and cut at the box's edges.
        out << "<div style=\"" << place << "display:block;font-size:9pt;color:" << ColorText(item.color)
            << "\"><div style=\"position:static;display:block;padding:0;margin-top:-" << Mm(item.rich_offset) << "\">"
            << RichHtml(item.text) << "</div></div>\n";
        break;
      }
      case PagePrimitive::Kind::Barcode: {
        if (item.barcode.state == Code39Symbol::State::Empty) break;
        // Drawn at 12 pixels per millimetre, sharp enough for a scanner.
        const QSize pixels(std::max(1, int(r.width() * 12)), std::max(1, int(r.height() * 12)));
        QImage image(pixels, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        DrawCode39(painter, QRectF(QPointF(0, 0), QSizeF(pixels)), item.barcode,
                   std::min(pixels.height() / 4.0, 4.0 * 12));
        // Painting must end before the image is encoded as PNG.
        painter.end();
        out << "<img style=\"" << place << "\" src=\"" << PngData(image) << "\" alt=\"" << Html(item.barcode.text)
            << "\">\n";
        break;
      }
    }
  }
  out << "</div>\n";
  out << "</body></html>\n";
  // The stream buffers its output, so a full disk may show only when it is flushed; the error is
  // checked after that.
  out.flush();
  return file.error() == QFile::NoError;
}

}  // namespace

bool WriteHtml(const PreparedReport& report, const QString& file_name) {
  if (report.pages.empty()) {
    // An empty report is one empty page.
    PreparedReport blank = report;
    blank.pages.push_back(PreparedPage{QSizeF(210, 297), {}});
    return WriteHtmlPage(blank, 0, file_name);
  }
  // Stops at the first page that cannot be written; the files of the pages before it remain.
  for (int i = 0; i < report.PageCount(); ++i)
    if (!WriteHtmlPage(report, i, file_name)) return false;
  return true;
}

}  // namespace kvdb::report
