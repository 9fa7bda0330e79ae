// The preview panel below the item list.
#include "app/korvalo/preview_panel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QVBoxLayout>

#include "app/korvalo/panels.h"
#include "platform/db/data_source.h"
#include "platform/db/field.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/rich_text_qt.h"
#include "platform/ui/text_codec.h"

namespace korvalo {

using kvdb::ui::FromEngineText;

// Follows the item list: every record change or scroll refreshes the views.
class PreviewPanel::Link : public kvdb::db::TDataLink {
 public:
  explicit Link(PreviewPanel& panel) : panel_(panel) {}

 protected:
  void ActiveChanged() override { panel_.RecordChanged(); }
  // The field is ignored: a change to one field refreshes the whole panel just as a new record
  // does.
  void RecordChanged(kvdb::db::TField*) override { panel_.RecordChanged(); }
  void DataSetScrolled(int) override { panel_.RecordChanged(); }

 private:
  PreviewPanel& panel_;
};

namespace {

// The caption also supplies the label's object name, taken without its leading dot, so a caption
// must keep that first character.
struct FieldRow {
  const char* caption;
  const char* field;
};
// Left column, then right column.
constexpr FieldRow kLeft[] = {{".lblItem", "ITEMNAME"},       {".lblCategory", "category"},
                              {".lblSerial", "SERIALNUMBER"}, {".lblModel", "MODEL"},
                              {".lblLocation", "LOCATION"},   {".lblCurrentPrice", "CURRENTPRICE"}};
constexpr FieldRow kRight[] = {{".lblPurchaseFrom", "PURCHASEFROM"},
                               {".lblBarcode", "BARCODE"},
                               {".lblManufacturer", "MANUFACTURER"},
                               {".lblStatus", "STATUS"},
                               {".lblWebsite", "WEBSITE"}};

QString CurrencyText(double value) {
  const QLocale locale;
  const QString symbol = locale.currencySymbol();
  // The C locale has no currency of its own: the amount alone then.
  if (symbol.isEmpty() || symbol == QStringLiteral("\u00A4")) return locale.toString(value, 'f', 2);
  return locale.toCurrencyString(value);
}

}  // namespace

// Builds the views from the two tables, then attaches the link. The order matters because a
// notification runs RecordChanged, which uses views_ and image_.
PreviewPanel::PreviewPanel(kvdb::db::TDataSource* source, PictureReader read_picture, QWidget* parent)
    : QWidget(parent), source_(source), read_picture_(std::move(read_picture)), link_(std::make_unique<Link>(*this)) {
  setObjectName("PreviewPanel");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 6, 8, 8);
  outer->setSpacing(6);
  heading_ = new TInnNewStyleLabel(this);
  heading_->setObjectName("lblPreview");
  heading_->SetLineStyle(TInnNewStyleLabel::LineStyle::Width);
  heading_->SetCaption(".lblPreview");
  outer->addWidget(heading_);

  auto* body = new QHBoxLayout;
  body->setSpacing(12);
  auto* fields = new QGridLayout;
  fields->setHorizontalSpacing(8);
  fields->setVerticalSpacing(4);
  // Each table column takes two grid columns, caption and value: column 0 uses 0 and 1, column 1
  // uses 2 and 3.
  auto add_column = [&](const auto& rows, int column) {
    int row = 0;
    for (const FieldRow& r : rows) {
      auto* caption = new QLabel(QString::fromLatin1(r.caption), this);
      caption->setObjectName(QString::fromLatin1(r.caption).mid(1));
      View view;
      view.field = r.field;
      view.currency = std::string_view(r.field) == "CURRENTPRICE";
      QWidget* shown;
      // A view has either a label or an edit, never both; FieldText and ShowFields choose by
      // whether edit is set.
      if (std::string_view(r.field) == "BARCODE") {
        view.label = new QLabel(this);
        view.label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        shown = view.label;
      } else {
        view.edit = new QLineEdit(this);
        view.edit->setReadOnly(true);
        // Focus by click allows selecting and copying, while Tab passes over these read-only
        // boxes.
        view.edit->setFocusPolicy(Qt::ClickFocus);
        shown = view.edit;
      }
      shown->setObjectName(QString::fromLatin1(r.field));
      caption->setBuddy(shown);
      fields->addWidget(caption, row, column * 2, Qt::AlignRight | Qt::AlignVCenter);
      fields->addWidget(shown, row, column * 2 + 1);
      views_.push_back(view);
      ++row;
    }
  };
  add_column(kLeft, 0);
  add_column(kRight, 1);
  fields->setColumnStretch(1, 1);
  fields->setColumnStretch(3, 1);
  // The empty row below the left column, row 6 after its six fields, takes the spare height and
  // keeps the fields together at the top. This relies on the left table being the longer one.
  fields->setRowStretch(int(std::size(kLeft)), 1);
  body->addLayout(fields, 1);

  image_ = new TEDBImage(this);
  image_->setObjectName("image");
  image_->SetShrinkToFit(true);
  image_->setFixedSize(180, 150);
  image_->OnDblClick = [this] {
    if (image_->Picture().HasGraphic()) ShowImagePreview(image_->Picture());
  };
  body->addWidget(image_, 0, Qt::AlignTop);
  outer->addLayout(body, 1);

  link_->SetDataSource(source_);
  // Fills the views once explicitly, whether or not attaching the link sent a notification.
  RecordChanged();
}

// Detached first, so that no notification reaches the panel while its members are being destroyed.
PreviewPanel::~PreviewPanel() { link_->SetDataSource(nullptr); }

QString PreviewPanel::FieldText(const std::string& field_name) const {
  for (const View& v : views_)
    if (v.field == field_name) return v.edit ? v.edit->text() : v.label->text();
  return QString();
}

// Texts are refreshed at once, but the picture is only marked stale while the panel is hidden.
// Scrolling through the list with the panel closed therefore reads no pictures.
void PreviewPanel::RecordChanged() {
  kvdb::ui::Guarded([&] {
    ShowFields();
    picture_stale_ = true;
    if (isVisible()) ShowPicture();
  });
}

void PreviewPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Makes up for record changes that came while hidden; several of them cost one read, that of the
  // current record.
  if (picture_stale_) kvdb::ui::Guarded([&] { ShowPicture(); });
}

void PreviewPanel::ShowFields() {
  kvdb::db::TDataSet* data = source_ ? source_->DataSet() : nullptr;
  const bool has_row = data != nullptr && data->Active() && !data->IsEmpty();
  // The description is rich text in its stored form: the item's name shows
  // its text as a tip, read as the editor reads it.
  description_.clear();
  if (has_row) {
    if (kvdb::db::TField* field = data->FindField("DESCRIPTION"); field != nullptr && !field->IsNull()) {
      const std::string stored = field->AsString();
      description_ = kvdb::ui::RtfPlainText(QByteArray(stored.data(), qsizetype(stored.size())));
    }
  }
  QString tip = description_.trimmed();
  // Shortened before escaping, so the cut cannot fall inside an entity such as &amp;. description_
  // itself keeps the full text.
  if (tip.size() > kDescriptionTipLength) tip = tip.left(kDescriptionTipLength) + QStringLiteral("\u2026");
  // Escaping must come before the line breaks are put in, or the <br> tags would show as text. The
  // <qt> wrapper makes Qt treat the tip as rich text.
  if (!tip.isEmpty()) tip = "<qt>" + tip.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) + "</qt>";
  for (View& v : views_) {
    // Stays empty for a missing or null field or when there is no row, which wipes the previous
    // record's value.
    QString text;
    if (has_row) {
      if (kvdb::db::TField* field = data->FindField(v.field); field != nullptr && !field->IsNull())
        text = v.currency ? CurrencyText(field->AsFloat()) : FromEngineText(field->AsString());
    }
    if (v.edit) {
      v.edit->setText(text);
      // Shows the beginning of a text too long for the box, since setText leaves the cursor at the
      // end.
      v.edit->setCursorPosition(0);
      if (v.field == "ITEMNAME") v.edit->setToolTip(tip);
    } else {
      v.label->setText(text);
    }
  }
}

void PreviewPanel::ShowPicture() {
  // Cleared before the read, so a reader that throws is not called again on each show, only after
  // the next record change.
  picture_stale_ = false;
  kvdb::db::TDataSet* data = source_ ? source_->DataSet() : nullptr;
  std::optional<QByteArray> bytes;
  if (data != nullptr && data->Active() && !data->IsEmpty() && read_picture_) {
    if (kvdb::db::TField* id = data->FindField("ID"); id != nullptr && !id->IsNull()) {
      // Counts calls of the reader, including those that return no picture.
      ++picture_reads_;
      bytes = read_picture_(id->AsInteger());
    }
  }
  // Also called with nullopt, so the previous item's picture does not remain when there is no row,
  // ID or reader.
  image_->SetStoredBytes(bytes);
}

}  // namespace korvalo
