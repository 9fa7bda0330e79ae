/*
 * Shows the pictures of a data set as a horizontal strip of panels and keeps one of them marked as
 * the current record. Reload builds a panel per visited record and remembers its IIMAGE key; that
 * key is the link both ways, from a clicked panel to its record and from the current record to its
 * panel. The data set holds the selection, so no index is stored here, and panels show later data
 * changes only after another Reload.
 */
#include "app/korvalo/item_pictures.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollBar>

#include "app/korvalo/picture_control.h"
#include "engine/components/kvdb_data_set.h"
#include "platform/db/field.h"
#include "platform/ui/handler_guard.h"

namespace korvalo {

TItemPictures::TItemPictures(kvdb::db::TDataSource* images, QWidget* parent)
    : QScrollArea(parent), images_(images) {
  setObjectName("ImagesGrid");
  setWidgetResizable(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_ = new QWidget;
  layout_ = new QHBoxLayout(strip_);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(4);
  // The scroll area takes ownership of the strip here, which is why it was created without a
  // parent.
  setWidget(strip_);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    if (OnContextMenu) OnContextMenu(mapToGlobal(at));
  });
}

void TItemPictures::Reload() {
  // Deleting a control also takes it out of the layout and drops its connections.
  for (PanelEntry& p : panels_) delete p.control;
  panels_.clear();
  kvdb::db::TDataSet* ds = images_->DataSet();
  if (ds != nullptr && ds->Active() && ds->State() == kvdb::db::dsBrowse) {
    kvdb::db::TField* key = ds->FieldByName("IIMAGE");
    kvdb::db::TField* image = ds->FieldByName("IMAGE");
    ds->ForEachRecord([&](kvdb::db::TDataSet&) {
      auto* control = new TEDBImage(strip_);
      control->SetBorderSingle(false);
      control->SetShrinkToFit(true);
      control->SetZoomToFit(false);
      control->SetReadOnly(true);
      control->setFocusPolicy(Qt::ClickFocus);
      control->setContextMenuPolicy(Qt::CustomContextMenu);
      // Formats without a header the control knows (PNG, GIF, ...) are
      // read by Qt's image readers.
      control->OnLoadCustomImage = [](QImage& decoded, const QByteArray& stored) { decoded.loadFromData(stored); };
      std::optional<QByteArray> bytes;
      if (!image->IsNull()) {
        const std::vector<uint8_t> b = image->AsBytes();
        bytes = QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
      }
      // A null field passes no value at all, which stays distinct from an empty byte array.
      control->SetStoredBytes(bytes);
      control->LoadPicture();
      control->installEventFilter(this);
      connect(control, &QWidget::customContextMenuRequested, this, [this, control](const QPoint& at) {
        if (OnContextMenu) OnContextMenu(control->mapToGlobal(at));
      });
      control->OnDblClick = [this, control] {
        if (OnPictureDblClick) OnPictureDblClick(control->Picture());
      };
      layout_->addWidget(control);
      panels_.push_back({control, key->AsInteger()});
      return true;
    });
  }
  FitPanels();
  MarkCurrent();
}

// Gives -1 for a closed or empty data set or a key without a panel; MarkCurrent then leaves every
// panel unbordered.
int TItemPictures::CurrentIndex() const {
  kvdb::db::TDataSet* ds = images_->DataSet();
  if (ds == nullptr || !ds->Active() || ds->IsEmpty()) return -1;
  const int32_t key = ds->FieldByName("IIMAGE")->AsInteger();
  for (size_t i = 0; i < panels_.size(); ++i)
    if (panels_[i].key == key) return int(i);
  return -1;
}

void TItemPictures::Select(int index) {
  auto* ds = dynamic_cast<kvdb::TKVDBDataSet*>(images_->DataSet());
  if (ds == nullptr || index < 0 || size_t(index) >= panels_.size()) return;
  // The border follows the record the data set ends up on, not the index asked for.
  ds->Locate("IIMAGE", {kvdb::db::Value(panels_[size_t(index)].key)}, 0);
  MarkCurrent();
}

void TItemPictures::MarkCurrent() {
  const int current = CurrentIndex();
  for (size_t i = 0; i < panels_.size(); ++i) panels_[i].control->SetBorderSingle(int(i) == current);
}

void TItemPictures::FitPanels() {
  const int height = std::max(80, viewport()->height());
  // Two panels always in view, whatever the page's size.
  const int width = std::max(80, (viewport()->width() - 4) / 2);
  // With a viewport 404 wide, each panel gets (404 - 4) / 2 = 200, and three panels make a strip
  // of 3 * 204 = 612, which scrolls.
  for (PanelEntry& p : panels_) p.control->setFixedSize(width, height);
  strip_->resize(std::max(1, int(panels_.size()) * (width + 4)), height);
}

void TItemPictures::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  FitPanels();
}

bool TItemPictures::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    for (size_t i = 0; i < panels_.size(); ++i)
      if (panels_[i].control == watched) kvdb::ui::Guarded([&] { Select(int(i)); });
  }
  // The press is passed on after selecting, so the control still handles its own clicks.
  return QScrollArea::eventFilter(watched, event);
}

}  // namespace korvalo
