// The picture controls: the loader, TEDBImage and the preview window.
#include "app/korvalo/picture_control.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/common/caption_translation.h"
#include "app/korvalo/icons.h"
#include "platform/db/data_source.h"
#include "platform/db/field.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/metafile_painter.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::db::TField;

// Tells the kind from the first two bytes, read with the low byte first: the bytes 42 4D give
// 0x4D42, a bitmap. Two bytes or fewer count as no picture. Nothing after the first word is
// checked, so the decoder may still reject the data.
TGraphicKind GraphicKindOf(const QByteArray& bytes) {
  if (bytes.size() <= 2) return TGraphicKind::None;
  const uint16_t word = uint16_t(uint8_t(bytes[0]) | (uint8_t(bytes[1]) << 8));
  switch (word) {
    case 0x4D42: return TGraphicKind::Bitmap;
    // Any data that begins with two zero bytes lands here. If the icon decoder refuses it, the
    // picture stays empty, and the custom loader is not asked.
    case 0x0000: return TGraphicKind::Icon;
    case 0x0001: return TGraphicKind::GraphicField;
    case 0xCDD7: return TGraphicKind::Metafile;
    case 0xD8FF: return TGraphicKind::Jpeg;
    default: return TGraphicKind::None;
  }
}

namespace {

// The graphic-field header: a word 1, a word 0x0100 and the 32-bit size of
// what follows, then the bitmap.
constexpr int kGraphicFieldHeaderSize = 8;

// A null image is the one sign of failure. LoadPictureFromBytes tests for it after all the
// decoders.
QImage Decode(const QByteArray& bytes, const char* format) {
  QImage image;
  if (!image.loadFromData(bytes, format)) return QImage();
  return image;
}

QImage DecodeKind(TGraphicKind kind, const QByteArray& bytes) {
  switch (kind) {
    case TGraphicKind::Bitmap: return Decode(bytes, "BMP");
    case TGraphicKind::Icon: return Decode(bytes, "ICO");
    case TGraphicKind::Jpeg: return Decode(bytes, "JPG");
    case TGraphicKind::GraphicField:
      // Eight bytes or fewer hold no bitmap. From a value of 70 bytes the decoder gets the last
      // 62; the header's own fields are not compared with the length.
      if (bytes.size() <= kGraphicFieldHeaderSize) return QImage();
      return Decode(bytes.mid(kGraphicFieldHeaderSize), "BMP");
    // A metafile is drawn at its own size here; the control draws it again
    // at the size it shows it (see paintEvent).
    case TGraphicKind::Metafile: return kvdb::ui::RenderMetafileBytes(bytes);
    case TGraphicKind::None: return QImage();
  }
  return QImage();
}

}  // namespace

void LoadPictureFromBytes(const std::optional<QByteArray>& bytes, TPicture& picture,
                          const LoadCustomImageEvent& on_load_custom_image) {
  // Cleared before anything can fail, so missing or unreadable bytes leave an empty picture and
  // not the one of the previous record.
  picture.Clear();
  if (!bytes) return;
  const TGraphicKind kind = GraphicKindOf(*bytes);
  QImage image = DecodeKind(kind, *bytes);
  // The custom loader is asked only about bytes whose kind is unknown, not about a known kind that
  // failed to decode. A picture it supplies keeps the kind None.
  if (kind == TGraphicKind::None && on_load_custom_image) {
    try {
      on_load_custom_image(image, *bytes);
    } catch (...) {
      // The loader may have filled the image in part before it threw. The exception ends here and
      // counts as no picture.
      image = QImage();
    }
  }
  if (image.isNull()) return;
  picture.image = std::move(image);
  picture.kind = kind;
  // The original bytes stay beside the decoded image, so that writing them to the field or a file
  // needs no new encoding, and a metafile can be drawn again at another size.
  picture.stored = *bytes;
}

// A missing field, a field that is no blob and a null field clear the picture even when `skip` is
// set. For a field with a value, `skip` leaves the picture as it is.
void LoadPictureFromBlob(TPicture& picture, TField* field, bool skip,
                         const LoadCustomImageEvent& on_load_custom_image) {
  if (field == nullptr || !field->IsBlob() || field->IsNull()) {
    picture.Clear();
    return;
  }
  if (skip) return;
  const std::vector<uint8_t> bytes = field->AsBytes();
  // This QByteArray constructor copies the data, so the picture does not depend on the local
  // vector.
  LoadPictureFromBytes(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())), picture,
                       on_load_custom_image);
}

// The largest rectangle of the picture's proportions that fits in `bounds`, centred along the side
// left over. In bounds of 200 x 100 a picture of 400 x 100 fills the width and gets height 50 at y
// 25, while one of 100 x 100 fills the height and starts at x 50. A picture without a size gets
// the whole bounds.
QRect FitPictureRect(const QRect& bounds, const QSize& picture) {
  const int pw = picture.width();
  const int ph = picture.height();
  if (pw <= 0 || ph <= 0) return bounds;
  const int left = bounds.x();
  const int top = bounds.y();
  const int width = bounds.width();
  const int height = bounds.height();
  if (width > 0 && height > 0 && double(pw) / width > double(ph) / height) {
    // The product is taken in 64 bits, as 50000 * 50000 would overflow a 32-bit int. The division
    // rounds down and can give 0 for a very flat picture.
    const int new_height = int(int64_t(width) * ph / pw);
    return QRect(left, top + (height - new_height) / 2, width, new_height);
  }
  const int new_width = int(int64_t(height) * pw / ph);
  return QRect(left + (width - new_width) / 2, top, new_width, height);
}

// ---------------------------------------------------------------------------
// TEDBImage

TEDBImage::TEDBImage(QWidget* parent) : QWidget(parent), link_(std::make_unique<kvdb::db::TFieldDataLink>()) {
  resize(105, 105);
  // paintEvent fills the whole rectangle first, so Qt need not erase the background.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Focus by Tab and by click is needed for the keyboard commands in keyPressEvent.
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(false);
  setBackgroundRole(QPalette::Base);
  // The link drives the control: a change of the data or of the active state starts a fresh load,
  // and a request for the data writes the picture to the field.
  link_->OnDataChange = [this](kvdb::db::TFieldDataLink&) { DataChange(); };
  link_->OnUpdateData = [this](kvdb::db::TFieldDataLink&) { UpdateData(); };
  link_->OnActiveChange = [this](kvdb::db::TFieldDataLink&) { DataChange(); };
}

TEDBImage::~TEDBImage() = default;

kvdb::db::TDataSource* TEDBImage::DataSource() const { return link_->DataSource(); }
void TEDBImage::SetDataSource(kvdb::db::TDataSource* source) {
  // Set before the link is touched, because LoadPicture chooses between the field and the unbound
  // bytes by this flag, and the link's callbacks can lead there.
  bound_ = source != nullptr;
  link_->SetDataSource(source);
  DataChange();
}
const std::string& TEDBImage::DataField() const { return link_->FieldName(); }
void TEDBImage::SetDataField(const std::string& name) {
  link_->SetFieldName(name);
  DataChange();
}
TField* TEDBImage::Field() const { return link_->Field(); }

void TEDBImage::SetReadOnly(bool on) {
  // Kept here as well as in the link, so that CanEdit can refuse without asking the link.
  read_only_ = on;
  link_->SetReadOnly(on);
}

void TEDBImage::SetAutoDisplay(bool on) {
  if (auto_display_ == on) return;
  auto_display_ = on;
  // Loads the picture that was held back. Switching the option off keeps a loaded picture until
  // the next DataChange.
  if (on) LoadPicture();
}

void TEDBImage::SetBorderSingle(bool on) {
  if (border_single_ == on) return;
  border_single_ = on;
  update();
}

void TEDBImage::SetCenter(bool on) {
  if (center_ == on) return;
  center_ = on;
  update();
}

void TEDBImage::SetShrinkToFit(bool on) {
  if (shrink_to_fit_ == on) return;
  shrink_to_fit_ = on;
  update();
}

void TEDBImage::SetZoomToFit(bool on) {
  if (zoom_to_fit_ == on) return;
  zoom_to_fit_ = on;
  update();
}

void TEDBImage::SetStoredBytes(const std::optional<QByteArray>& bytes) {
  // From here on the given bytes are shown, even if a data source is still attached. SetDataSource
  // with a source switches back to the field.
  bound_ = false;
  unbound_bytes_ = bytes;
  DataChange();
}

void TEDBImage::LoadPicture() {
  // A repeated call does nothing until DataChange resets the flag, so Enter and double-click may
  // call this freely.
  if (loaded_) return;
  if (bound_) {
    TField* field = Field();
    // Returns with loaded_ still false, so the control goes on showing the field's name. A missing
    // field goes on instead and counts as loaded with no picture.
    if (field != nullptr && !field->IsBlob()) return;
    LoadPictureFromBlob(picture_, field, false, OnLoadCustomImage);
  } else {
    LoadPictureFromBytes(unbound_bytes_, picture_, OnLoadCustomImage);
  }
  // Set even when nothing could be decoded, so that bad bytes are not decoded again at each call.
  loaded_ = true;
  update();
}

void TEDBImage::DataChange() {
  picture_.Clear();
  // paintEvent checks the cache by its size alone. Without this reset, a new metafile shown at the
  // same size would appear as the old drawing.
  metafile_cache_ = QImage();
  loaded_ = false;
  // Without auto display the control shows a name in brackets until Enter, a double-click or a
  // call to LoadPicture fetches the picture.
  if (auto_display_) LoadPicture();
  update();
}

void TEDBImage::UpdateData() {
  TField* field = Field();
  if (field == nullptr) return;
  if (!picture_.HasGraphic()) {
    field->Clear();
    return;
  }
  // Bytes that came from a field go back exactly as they were, so a JPEG loses nothing by being
  // written again.
  QByteArray bytes = picture_.stored;
  if (bytes.isEmpty()) {
    // A picture made in memory is stored as a bitmap, the kind every
    // reader of the table decodes.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture_.image.save(&buffer, "BMP")) {
      field->Clear();
      return;
    }
  }
  field->SetAsBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The common end of cut, paste and clear, to be called after picture_ has its new content and
// CanEdit has agreed.
void TEDBImage::PictureChanged() {
  metafile_cache_ = QImage();
  if (loaded_ && bound_) link_->Modify();
  loaded_ = true;
  update();
}

// More than a question: it ends by calling Edit() on the link, so the callers make their other
// tests first. Unbound pictures cannot be edited.
bool TEDBImage::CanEdit() {
  if (read_only_) return false;
  if (!bound_) return false;
  return link_->Edit();
}

bool TEDBImage::SaveToFile(const QString& file_name) const {
  // Only stored bytes are written, never a new encoding, so a picture that has none is refused.
  // These tests come before the file is opened, because opening with Truncate empties an existing
  // file.
  if (!loaded_ || picture_.stored.isEmpty()) return false;
  if (bound_ && (Field() == nullptr || !Field()->IsBlob())) return false;
  QFile file(file_name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // A short write, as on a full disk, counts as failure.
  return file.write(picture_.stored) == picture_.stored.size();
}

void TEDBImage::CopyToClipboard() {
  if (!picture_.HasGraphic()) return;
  QApplication::clipboard()->setImage(picture_.image);
}

void TEDBImage::CutToClipboard() {
  // An empty picture is ruled out first, so that a cut with nothing to take does not start an
  // edit.
  if (!picture_.HasGraphic() || !CanEdit()) return;
  CopyToClipboard();
  picture_.Clear();
  PictureChanged();
}

void TEDBImage::PasteFromClipboard() {
  // Asked before the picture is touched, so a refused edit leaves it as it was.
  if (!CanEdit()) return;
  const QImage image = QApplication::clipboard()->image();
  picture_.Clear();
  if (!image.isNull()) {
    picture_.image = image;
    // With no stored bytes beside the image, UpdateData encodes it as BMP.
    picture_.kind = TGraphicKind::Bitmap;
  }
  PictureChanged();
}

void TEDBImage::ClearPicture() {
  if (!picture_.HasGraphic() || !CanEdit()) return;
  picture_.Clear();
  PictureChanged();
}

// The picture's place in the control's own coordinates. It is empty while nothing is loaded or
// there is no graphic. paintEvent draws into exactly this rectangle.
QRect TEDBImage::PictureRect() const {
  if (!loaded_ || !picture_.HasGraphic()) return QRect();
  const QRect client = rect();
  const QSize size = picture_.image.size();
  // One side is enough for either flag, and both can be true. In a control of 105 x 105 a picture
  // of 200 x 50 is larger by its width and smaller by its height, so either option fits it, to 105
  // x 26 at y 39.
  const bool larger = size.width() > width() || size.height() > height();
  const bool smaller = size.width() < width() || size.height() < height();
  if ((shrink_to_fit_ && larger) || (zoom_to_fit_ && smaller)) return FitPictureRect(client, size);
  QPoint at(0, 0);
  // For a picture larger than the control the offset is negative and the middle shows: 205 pixels
  // in 105 start at -50.
  if (center_) at = QPoint((client.width() - size.width()) / 2, (client.height() - size.height()) / 2);
  return QRect(at, size);
}

void TEDBImage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor background = palette().color(QPalette::Base);
  painter.fillRect(rect(), background);
  if (loaded_) {
    if (picture_.HasGraphic()) {
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      const QRect target = PictureRect();
      if (picture_.kind == TGraphicKind::Metafile && target.size() != picture_.image.size() &&
          !picture_.stored.isEmpty()) {
        // Drawn afresh at the shown size rather than scaled as pixels.
        if (metafile_cache_.size() != target.size())
          metafile_cache_ = kvdb::ui::RenderMetafileBytes(picture_.stored, target.size());
        // A failed rendering falls back to scaling the decoded image. The null cache then has no
        // size, so the next paint tries again.
        if (!metafile_cache_.isNull()) {
          painter.drawImage(target.topLeft(), metafile_cache_);
        } else {
          painter.drawImage(target, picture_.image);
        }
      } else {
        painter.drawImage(target, picture_.image);
      }
    }
  } else {
    // The placeholder of a picture not yet loaded: the field's label, or the control's object name
    // when there is no field.
    const QString name = Field() != nullptr ? kvdb::ui::FromEngineText(Field()->DisplayLabel()) : objectName();
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(rect(), Qt::AlignCenter, "(" + name + ")");
  }
  if (border_single_) {
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  if (hasFocus()) {
    painter.setPen(palette().color(QPalette::Highlight));
    // One pixel further in than the border, so that both can be seen together.
    painter.drawRect(rect().adjusted(1, 1, -2, -2));
  }
}

void TEDBImage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  update();
}

void TEDBImage::keyPressEvent(QKeyEvent* event) {
  kvdb::ui::Guarded([&] {
    // Only Shift and Ctrl count, and they must match exactly: Ctrl+Shift+C is not a copy. Other
    // modifiers, such as the keypad's, are left out of the comparison.
    const auto mods = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
    const int key = event->key();
    if (key == Qt::Key_Insert && mods == Qt::ShiftModifier) return PasteFromClipboard();
    if (key == Qt::Key_Insert && mods == Qt::ControlModifier) return CopyToClipboard();
    if (key == Qt::Key_Delete && mods == Qt::ShiftModifier) return CutToClipboard();
    if (key == Qt::Key_Delete && mods == Qt::ControlModifier) return ClearPicture();
    if (mods == Qt::ControlModifier) {
      if (key == Qt::Key_C) return CopyToClipboard();
      if (key == Qt::Key_V) return PasteFromClipboard();
      if (key == Qt::Key_X) return CutToClipboard();
      if (key == Qt::Key_Z) {
        // Ctrl+Z is consumed even without a binding, when there is nothing to reset.
        if (bound_) link_->Reset();
        return;
      }
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return LoadPicture();
    // An unbound control lets Escape through to ignore() below, so that a dialog around it can
    // still close on the key.
    if (key == Qt::Key_Escape && bound_) {
      link_->Reset();
      return;
    }
    // Reached only by keys not handled above. Ignoring the event passes it on to the parent
    // widget.
    event->ignore();
  });
}

void TEDBImage::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}

void TEDBImage::mouseDoubleClickEvent(QMouseEvent*) {
  kvdb::ui::Guarded([&] {
    // Loaded before the handler runs, so that a handler which opens a preview finds the picture
    // there.
    LoadPicture();
    if (OnDblClick) OnDblClick();
  });
}

void TEDBImage::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void TEDBImage::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
  if (!bound_ || link_->DataSet() == nullptr) return;
  const auto state = link_->DataSet()->State();
  // Only a record being edited or inserted has something to write. Leaving the control in another
  // state does nothing more.
  if (state != kvdb::db::dsEdit && state != kvdb::db::dsInsert) return;
  try {
    link_->UpdateRecord();
  } catch (...) {
    // A failed update takes the focus back to the control before the message appears. The
    // exception must end here, as Qt does not support exceptions leaving an event handler.
    setFocus();
    kvdb::ui::ShowException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// TfrmImagePreview

namespace {

// A static inside the function is made at its first use, whatever the order in which other globals
// start. The reference lets SetImagePreviewHook replace it.
std::function<void(TfrmImagePreview&)>& PreviewHook() {
  static std::function<void(TfrmImagePreview&)> hook;
  return hook;
}

struct KindFormat {
  const char* filter;
  const char* extension;
  const char* qt_format;
};

KindFormat FormatOf(TGraphicKind kind) {
  switch (kind) {
    case TGraphicKind::Jpeg: return {"JPEG Image File (*.jpg *.jpeg)", "jpg", "JPG"};
    case TGraphicKind::Icon: return {"Icons (*.ico)", "ico", "ICO"};
    // A metafile has no writer here: its stored bytes are saved as they are.
    case TGraphicKind::Metafile: return {"Metafiles (*.wmf)", "wmf", "BMP"};
    // Also taken by graphic fields and by pictures of unknown kind, which are offered as bitmaps.
    default: return {"Bitmaps (*.bmp)", "bmp", "BMP"};
  }
}

}  // namespace

TfrmImagePreview::TfrmImagePreview(const TPicture& picture, QWidget* parent) : TBasicForm(parent), picture_(picture) {
  setObjectName("frmImagePreview");
  setWindowTitle("Preview");
  resize(814, 615);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QToolBar(this);
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  save_action_ = bar->addAction(KvIcon("save"), ".mnuSavePicture");
  save_action_->setToolTip("Save Image");
  stretch_action_ = bar->addAction(KvIcon("stretch"), ".mnuStrechPicture");
  stretch_action_->setToolTip("Strech Picure");
  stretch_action_->setCheckable(true);
  stretch_action_->setChecked(true);
  layout->addWidget(bar);
  scroll_ = new QScrollArea(this);
  scroll_->setAlignment(Qt::AlignCenter);
  scroll_->setBackgroundRole(QPalette::Dark);
  image_ = new QLabel(scroll_);
  image_->setAlignment(Qt::AlignCenter);
  // The scroll area takes ownership of the label.
  scroll_->setWidget(image_);
  layout->addWidget(scroll_, 1);
  // The room for a stretched picture is known only once the layout has sized
  // the scroll area, after the window's own resize.
  scroll_->viewport()->installEventFilter(this);
  connect(save_action_, &QAction::triggered, this, kvdb::ui::Guard([this] { SavePicture(); }));
  // Flips the window's own flag. SetStretch then sets the button's check mark to match it.
  connect(stretch_action_, &QAction::triggered, this, kvdb::ui::Guard([this] { SetStretch(!stretch_); }));
  ShowImage();
}

void TfrmImagePreview::SetStretch(bool on) {
  stretch_ = on;
  // setChecked does not emit triggered, so this does not call SetStretch again.
  stretch_action_->setChecked(on);
  ShowImage();
}

void TfrmImagePreview::ShowImage() {
  if (!picture_.HasGraphic()) {
    image_->clear();
    return;
  }
  // When stretched, the label fills the viewport and centres the picture in it. Otherwise it keeps
  // the picture's own size, and the scroll area scrolls.
  scroll_->setWidgetResizable(stretch_);
  if (stretch_) {
    const QSize room = scroll_->viewport()->size();
    // Only the size is used. Small pictures are enlarged too: one of 100 x 100 in a room of 800 x
    // 500 is shown at 500 x 500.
    const QRect fit = FitPictureRect(QRect(QPoint(0, 0), room), picture_.image.size());
    QImage shown;
    // A metafile is drawn afresh at the fitted size rather than scaled.
    if (picture_.kind == TGraphicKind::Metafile && !picture_.stored.isEmpty() && !fit.isEmpty())
      shown = kvdb::ui::RenderMetafileBytes(picture_.stored, fit.size());
    // Serves the other kinds and also a metafile whose fresh drawing failed.
    if (shown.isNull()) shown = picture_.image.scaled(fit.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image_->setPixmap(QPixmap::fromImage(shown));
  } else {
    image_->setPixmap(QPixmap::fromImage(picture_.image));
    image_->adjustSize();
  }
}

void TfrmImagePreview::resizeEvent(QResizeEvent* event) {
  TBasicForm::resizeEvent(event);
  if (stretch_) ShowImage();
}

bool TfrmImagePreview::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize && stretch_)
    kvdb::ui::Guarded([&] { ShowImage(); });
  return TBasicForm::eventFilter(watched, event);
}

void TfrmImagePreview::SavePicture() {
  if (!picture_.HasGraphic()) return;
  const KindFormat format = FormatOf(picture_.kind);
  auto name = kvdb::ui::Services().SaveFileName(QString(), QString(), format.filter);
  if (!name) return;
  QString file = *name;
  // "photo" becomes "photo.jpg" for a JPEG. A name that already has a suffix is kept, whatever the
  // suffix is.
  if (QFileInfo(file).suffix().isEmpty()) file += QString(".") + format.extension;
  // The stored bytes are the picture in its own format already.
  if (!picture_.stored.isEmpty() && picture_.kind != TGraphicKind::GraphicField) {
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(picture_.stored) != picture_.stored.size())
      throw std::runtime_error(("Cannot write " + file + ": " + out.errorString()).toStdString());
    return;
  }
  // Reached by pictures without stored bytes and by graphic fields, whose leading header would
  // keep a raw copy from being a plain BMP file.
  if (!picture_.image.save(file, format.qt_format)) throw std::runtime_error(("Cannot write " + file).toStdString());
}

void ShowImagePreview(const TPicture& picture) {
  TfrmImagePreview window(picture, QApplication::activeWindow());
  // A hook takes the place of showing the window: it gets the finished preview, and exec is not
  // called, so nothing waits for a user.
  if (PreviewHook()) {
    PreviewHook()(window);
    return;
  }
  if (const QScreen* screen = QApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Centres the window in the space the desktop leaves free. A free area of 1920 x 1040 from the
    // origin puts the 814 x 615 window at 553, 212.
    window.move(area.center() - window.rect().center());
  }
  window.exec();
}

// Passing an empty function restores the normal modal window.
void SetImagePreviewHook(std::function<void(TfrmImagePreview&)> hook) { PreviewHook() = std::move(hook); }

}  // namespace korvalo
