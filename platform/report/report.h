// The banded report layer: report definitions made of bands that hold memos,
// lines, frames, coloured bars, pictures and barcodes, laid out on pages of a
// given size, orientation and margins.
//
// A definition is data only. Preparing it (report_engine.h) walks its data
// sets and turns the bands into finished pages; those are what the preview
// shows, the printer prints and the exporters write. Positions and sizes are
// millimetres, measured from the top left of the band (in a definition) or of
// the paper (in a prepared page).
//
// A memo's text may hold expressions in square brackets, filled in when the
// band is laid out:
//   [FIELD] or [DATASET."FIELD"]  the field of the band's data set (or of the
//                                 page's main data set)
//   [SUM(FIELD)] [COUNT]          the group's sum of FIELD (NULL counts as 0)
//                                 and its number of data lines (group footers)
//   [Line#]                       the data line's number in its band
//   [Date] [Time]                 when the preparation started
//   [Page#] [TotalPages#]         the page's number and the number of pages
// Field values and sums are shown in the memo's display format.
#pragma once
#include <QColor>
#include <QMarginsF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <vector>

namespace kvdb::report {

// The rows a band walks. Open reads the data afresh; values of NULL fields
// are invalid QVariants.
class ReportDataSet {
 public:
  virtual ~ReportDataSet() = default;
  virtual void Open() = 0;
  virtual void Close() {}
  virtual bool Eof() = 0;
  virtual void Next() = 0;
  virtual QVariant Value(const QString& field) = 0;
  // The number of rows when known (progress), else -1.
  virtual int RecordCount() { return -1; }
};

// A data set over rows held in memory (tests, fixed lists).
class ListDataSet : public ReportDataSet {
 public:
  explicit ListDataSet(std::vector<QVariantMap> rows = {}) : rows_(std::move(rows)) {}
  void SetRows(std::vector<QVariantMap> rows) { rows_ = std::move(rows); }
  void Open() override { row_ = 0; }
  bool Eof() override { return row_ >= rows_.size(); }
  void Next() override { ++row_; }
  QVariant Value(const QString& field) override;
  int RecordCount() override { return int(rows_.size()); }

 private:
  std::vector<QVariantMap> rows_;
  size_t row_ = 0;
};

enum class Align { Left, Center, Right };

// How a memo shows values: as they come; money with two decimals and "."
// ("1234.50"); a date ("2024-03-01"); a whole number.
enum class DisplayFormat { General, Money, Date, Integer };

struct ReportObject {
  enum class Kind {
    Memo,     // text with expressions
    Line,     // from the rectangle's top left to its bottom right
    Frame,    // an unfilled rectangle
    Bar,      // a filled rectangle in `fill`
    Picture,  // the image in the field `text` names (or `picture` when set)
    Barcode,  // Code 39 of the memo-style text `text`
  };
  Kind kind = Kind::Memo;
  QString name;
  QRectF rect;  // mm, within the band
  QString text;
  Align align = Align::Left;
  bool vcenter = true;
  bool bold = false;
  double font_size = 9;  // points
  QColor color = Qt::black;
  QColor fill;         // invalid: none
  bool frame = false;  // a memo drawn in a frame
  QColor frame_color = Qt::black;
  double line_width = 0.3;  // mm
  DisplayFormat format = DisplayFormat::General;
  // A memo that wraps its text and grows its band to show all of it; others
  // stay on their one line and are cut at their right edge.
  bool stretch = false;
  // Off: the text shows as it stands, brackets and all (a memo given an
  // item's name).
  bool expressions = true;
  // A memo whose field holds a stored description (RTF or plain text): drawn
  // with its formatting, growing its band, and flowing onto the next pages
  // when it is longer than the room left on this one.
  bool rich = false;
  QByteArray picture;  // a fixed picture
};

enum class BandKind {
  Title,        // once, at the top of the first page of its report page
  PageHeader,   // at the top of every page (after the title)
  Header,       // once, before its data band's first row
  MasterData,   // once per row of its data set
  GroupHeader,  // when the value of `group_field` changes
  GroupFooter,  // after the last row of a group
  Footer,       // once, after its data band's last row
  PageFooter,   // at the bottom of every page
  SubReport,    // lays out `sub_report`, on paper of its own, from a new page
};

struct ReportPage;

struct Band {
  BandKind kind = BandKind::MasterData;
  QString name;
  double height = 6;  // mm
  std::vector<ReportObject> objects;
  // MasterData: the rows; null means one pass with no row.
  ReportDataSet* data = nullptr;
  // MasterData: the group bands and the header/footer around its rows, by
  // their names (empty: none).
  QString group_header;
  QString group_footer;
  QString header;
  QString footer;
  // GroupHeader: the field whose change starts a group.
  QString group_field;
  bool start_new_page = false;
  // SubReport: the page it lays out (its own paper), left out when it has no
  // rows and `print_if_empty` is off.
  std::shared_ptr<ReportPage> sub_report;
  bool print_if_empty = true;

  ReportObject& Add(ReportObject object);
};

struct ReportPage {
  QString name;
  QSizeF paper = {210, 297};  // mm, portrait
  bool landscape = false;
  QMarginsF margins = {10, 10, 10, 10};
  std::vector<Band> bands;

  Band& AddBand(BandKind kind, double height, const QString& name = QString());
  Band* FindBand(const QString& name);
  // The paper as laid out (turned for landscape).
  QSizeF PageSize() const;
};

struct Report {
  QString name;
  std::vector<std::shared_ptr<ReportPage>> pages;

  ReportPage& AddPage(const QString& name = QString());
  // The object of that name on any page, sub-reports included; null when none.
  ReportObject* FindObject(const QString& name);
  // Calls `visit` for every object of every page and sub-report.
  void ForEachObject(const std::function<void(ReportObject&)>& visit);
};

// The paper sizes the program uses.
inline constexpr QSizeF kA4{210, 297};
inline constexpr QSizeF kLetter{215.9, 279.4};

// Memo builders, for compact definitions.
ReportObject Memo(const QRectF& rect, const QString& text, Align align = Align::Left, double font_size = 9,
                  bool bold = false);
ReportObject LineObject(const QRectF& rect, double width = 0.3, QColor color = Qt::black);
ReportObject BarObject(const QRectF& rect, QColor fill);
ReportObject FrameObject(const QRectF& rect, double width = 0.3, QColor color = Qt::black);

// Every memo's text is cut of leading and trailing blanks and control
// characters and replaced by `translate` of it (caption keys).
void TranslateMemos(Report& report, const std::function<QString(const QString&)>& translate);

// A value as a memo shows it in `format`.
QString FormatValue(const QVariant& value, DisplayFormat format);

}  // namespace kvdb::report
