// The pictures page's grid and the checks of a picture file.
#include "app/korvalo/picture_grid.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "platform/db/data_source.h"
#include "platform/db/field.h"
#include "platform/formats/wmf.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"

namespace korvalo {

using kvdb::db::TDataSet;
using kvdb::db::TField;

// The patterns only steer the open dialog: ReadPictureFile judges a file by its bytes, so a wrong
// extension does no harm there. An extension is listed twice, in the combined first entry and in
// its own group, and both need changing together.
QString PictureFileFilter() {
  return QStringLiteral(
      "All pictures (*.bmp *.dib *.jpg *.jpeg *.jpe *.jfif *.ico *.wmf *.png *.gif *.webp *.tif *.tiff);;"
      "Bitmaps (*.bmp *.dib);;"
      "JPEG images (*.jpg *.jpeg *.jpe *.jfif);;"
      "PNG images (*.png);;"
      "GIF images (*.gif);;"
      "WebP images (*.webp);;"
      "TIFF images (*.tif *.tiff);;"
      "Icons (*.ico);;"
      "Metafiles (*.wmf);;"
      "All files (*)");
}

namespace {

// A JPEG is whole when its end marker follows its first scan: the coded data
// of a scan never holds FF D9, so the walk over the marker segments finds the
// first scan and then looks for the end marker.
bool JpegComplete(const QByteArray& bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.constData());
  const qsizetype n = bytes.size();
  // Starts past the two bytes FF D8, which PictureProblem has already established through
  // GraphicKindOf.
  qsizetype pos = 2;
  while (pos + 1 < n) {
    if (b[pos] != 0xFF) return false;
    const uint8_t marker = b[pos + 1];
    // Extra FF bytes may pad the space before a marker, so step one byte and look again.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    // These markers stand alone with no length field; reading one here would take the next
    // marker's bytes for a length.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9) return false;  // ended before any picture data
    if (pos + 3 >= n) return false;
    // The length is big-endian and counts its own two bytes but not the marker. With 00 10 it is
    // 16, so the next marker lies at pos + 18.
    const qsizetype length = qsizetype(b[pos + 2]) << 8 | b[pos + 3];
    if (length < 2) return false;
    if (marker == 0xDA) {
      // The search starts behind the scan's header, whose parameter bytes are not coded data.
      // Bytes after the end marker are not looked at, so a file with trailing data still counts as
      // whole.
      for (qsizetype i = pos + 2 + length; i + 1 < n; ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xD9) return true;
      return false;
    }
    pos += 2 + length;
  }
  return false;
}

// A bitmap file states its own size; one that claims more than is there
// was cut short (a size of 0 says nothing).
bool BitmapComplete(const QByteArray& bytes) {
  // The size field takes bytes 2 to 5, so anything shorter cannot hold it.
  if (bytes.size() < 6) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.constData());
  // Little-endian: the bytes 36 10 00 00 give 0x1036, or 4150. A file of 4150 bytes or more
  // passes, one of 4149 was cut.
  const uint32_t size = uint32_t(b[2]) | uint32_t(b[3]) << 8 | uint32_t(b[4]) << 16 | uint32_t(b[5]) << 24;
  return size == 0 || size <= uint32_t(bytes.size());
}

}  // namespace

// Runs the cheap checks first and the full decode last. The checks for a cut file come before the
// decode because a decoder may still produce an image from a truncated JPEG, with the lost part
// filled in, and HasGraphic alone would let that through.
QString PictureProblem(const QByteArray& bytes) {
  if (bytes.isEmpty()) return QStringLiteral("The file is empty.");
  const TGraphicKind kind = GraphicKindOf(bytes);
  // PNG, GIF, WebP and TIFF data has no kind of its own and ends here too. Such bytes pass only
  // once StoredFormOfPicture has turned them into a bitmap or JPEG, which ReadPictureFile does
  // before calling this.
  if (kind == TGraphicKind::None)
    return QStringLiteral(
        "The file is not a picture that can be shown here (a bitmap, JPEG, PNG, GIF, WebP, TIFF, icon or metafile).");
  if (kind == TGraphicKind::Jpeg && !JpegComplete(bytes)) return QStringLiteral("The JPEG picture is cut short.");
  if (kind == TGraphicKind::Bitmap && !BitmapComplete(bytes)) return QStringLiteral("The bitmap is cut short.");
  if (kind == TGraphicKind::Metafile) {
    const auto picture = kvdb::formats::ParseWmf(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
    // When the parser returns nothing at all, no verdict is given here; the decode below decides.
    if (picture && !picture->complete) return QStringLiteral("The metafile is cut short.");
  }
  TPicture picture;
  // No custom handler is passed, so only the built-in decoding counts.
  LoadPictureFromBytes(bytes, picture, nullptr);
  if (!picture.HasGraphic()) return QStringLiteral("The picture cannot be read: the file is damaged.");
  return QString();
}

// Decodes the picture, flattens any transparency, then encodes it again as a bitmap or JPEG. The
// result starts with a header GraphicKindOf knows, which is what lets it pass PictureProblem
// afterwards.
std::optional<QByteArray> StoredFormOfPicture(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The buffer carries no file name, so the format is detected from the content alone.
  const QByteArray format = reader.format().toLower();
  // Other formats that an installed Qt plugin could read are refused here, which keeps the
  // accepted set the same whatever plugins are present.
  if (format != "png" && format != "gif" && format != "webp" && format != "tiff") return std::nullopt;
  QImage image = reader.read();  // a GIF's first frame
  if (image.isNull()) return std::nullopt;
  // Transparency is laid over white, as the picture shows on a page.
  if (image.hasAlphaChannel()) {
    // The target has no alpha channel and must be filled before painting, as a new QImage starts
    // with undefined pixels.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    painter.end();
    image = flat;
  }
  // Brings palette, grey and 32-bit images to one 24-bit form without alpha before encoding.
  image = image.convertToFormat(QImage::Format_RGB888);
  // A picture up to the size of a screen stays exact as a bitmap; a larger
  // one (a photograph) becomes a JPEG of high quality, as a bitmap of it
  // would take many megabytes.
  const bool photograph = qint64(image.width()) * image.height() > kLargestStoredBitmap;
  // The limit counts pixels, not bytes: 1600 x 1200 is 1,920,000 and stays a bitmap, while 1920 x
  // 1080 is 2,073,600 and becomes a JPEG. The product is taken in 64 bits so that huge dimensions
  // cannot overflow an int.
  QByteArray out;
  QBuffer target(&out);
  target.open(QIODevice::WriteOnly);
  // Quality 92 applies to the JPEG; -1 leaves the bitmap writer at its default.
  if (!image.save(&target, photograph ? "JPG" : "BMP", photograph ? 92 : -1)) return std::nullopt;
  return out;
}

// Each failure goes through the local fail, which sets the message if the caller wants one and
// returns nullopt. The bytes handed back are the ones that were checked, so for a converted
// picture they differ from the file's content.
std::optional<QByteArray> ReadPictureFile(const QString& file_name, QString* message) {
  auto fail = [&](const QString& text) -> std::optional<QByteArray> {
    if (message) *message = text;
    return std::nullopt;
  };
  // Messages name the file without its folder.
  const QString shown = QFileInfo(file_name).fileName();
  QFile file(file_name);
  if (!file.exists()) return fail(QStringLiteral("The file %1 does not exist.").arg(shown));
  if (!file.open(QIODevice::ReadOnly))
    return fail(QStringLiteral("The file %1 cannot be read: %2").arg(shown, file.errorString()));
  QByteArray bytes = file.readAll();
  // readAll has no failure result of its own and may return part of the data, so the error state
  // must be asked for separately.
  if (file.error() != QFileDevice::NoError)
    return fail(QStringLiteral("The file %1 cannot be read: %2").arg(shown, file.errorString()));
  // PNG, GIF, WebP and TIFF pictures are stored in a form every reader of
  // the picture field knows.
  if (!bytes.isEmpty() && GraphicKindOf(bytes) == TGraphicKind::None) {
    // If conversion fails, the original bytes stay, and PictureProblem then reports them as no
    // known picture.
    if (std::optional<QByteArray> stored = StoredFormOfPicture(bytes)) bytes = std::move(*stored);
  }
  const QString problem = PictureProblem(bytes);
  if (!problem.isEmpty()) return fail(shown + ": " + problem);
  if (message) message->clear();
  return bytes;
}

// Asks whether the dataset is empty before Append, because that decides DEFAULT and the new row
// must not influence the answer.
void AppendPictureRow(TDataSet& images, const QString& file_name, const QByteArray& bytes) {
  const bool first = images.IsEmpty();
  images.Append();
  try {
    TField* caption = images.FieldByName("CAPTION");
    std::string text = kvdb::ui::ToEngineText(file_name);
    // The cut is made after conversion to engine text, so the field's size is compared with the
    // length of what is stored, not with the QString's length. A size of 0 or less means no limit.
    if (caption->Size() > 0 && text.size() > size_t(caption->Size())) text.resize(size_t(caption->Size()));
    caption->SetAsString(text);
    images.FieldByName("DEFAULT")->SetAsInteger(first ? 1 : 0);
    images.FieldByName("IMAGE")->SetAsBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    images.Post();
  } catch (...) {
    // Drops the half-filled row when a field or the post fails, so that the dataset is not left
    // inserting; the caller still gets the exception.
    images.Cancel();
    throw;
  }
}

// ---------------------------------------------------------------------------
// TPictureGrid

class TPictureGrid::Link : public kvdb::db::TDataLink {
 public:
  explicit Link(TPictureGrid& grid) : grid_(grid) {}

 protected:
  void ActiveChanged() override { grid_.Reload(); }
  void DataSetChanged() override { grid_.Reload(); }
  void DataSetScrolled(int) override { grid_.FollowCurrent(); }
  void EditingChanged() override {
    // Reload skips its work while a record is being edited, so the end of the edit is the moment
    // to catch up.
    if (!Editing()) grid_.Reload();
  }
  void RecordChanged(kvdb::db::TField* field) override {
    // A change of one field is ignored; a null field stands for the whole record and calls for a
    // new read.
    if (field == nullptr) grid_.Reload();
  }

 private:
  TPictureGrid& grid_;
};

TPictureGrid::TPictureGrid(QWidget* parent) : QWidget(parent), link_(std::make_unique<Link>(*this)) {
  setObjectName("PictureGrid");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("PictureGridScroll");
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The strip's size is set by hand in Rebuild and eventFilter. A resizable widget would be fitted
  // to the viewport instead.
  scroll_->setWidgetResizable(false);
  scroll_->setFrameShape(QFrame::StyledPanel);
  strip_ = new QWidget;
  strip_layout_ = new QHBoxLayout(strip_);
  strip_layout_->setContentsMargins(0, 0, 0, 0);
  strip_layout_->setSpacing(0);
  // The strip has no parent until here; the scroll area takes ownership of it.
  scroll_->setWidget(strip_);
  scroll_->viewport()->installEventFilter(this);
  layout->addWidget(scroll_);
  menu_ = new QMenu(this);
  setAcceptDrops(true);
}

// Detaches while all members are still alive. link_ is declared before panels_ and bookmarks_ and
// so is destroyed after them; a notification arriving in between would reach dead vectors.
TPictureGrid::~TPictureGrid() { link_->SetDataSource(nullptr); }

void TPictureGrid::SetDataSource(kvdb::db::TDataSource* source) {
  link_->SetDataSource(source);
  Reload();
}

kvdb::db::TDataSource* TPictureGrid::DataSource() const { return link_->DataSource(); }

void TPictureGrid::SetDataField(const std::string& name) {
  field_name_ = name;
  Reload();
}

void TPictureGrid::SetColumns(int columns) {
  // At least 1, as the viewport width is divided by it.
  columns_ = std::max(1, columns);
  Rebuild({});
  Reload();
}

void TPictureGrid::SetPanelSize(const QSize& size) {
  // The panel size feeds sizeHint, and serves as the panels' own size only while the viewport has
  // no extent.
  panel_size_ = size;
  updateGeometry();
  Reload();
}

TEDBImage* TPictureGrid::PictureAt(int row) const {
  if (row < 0 || row >= int(panels_.size())) return nullptr;
  return panels_[size_t(row)];
}

int TPictureGrid::CurrentRow() const { return current_; }

void TPictureGrid::SetCurrentRow(int row) {
  TDataSet* ds = link_->DataSet();
  // The row is checked against bookmarks_, not panels_: a Reload during an edit empties the
  // bookmarks but leaves the panels standing, and a click then does nothing.
  if (ds == nullptr || !ds->Active() || row < 0 || row >= int(bookmarks_.size())) return;
  ds->CheckBrowseMode();
  ds->GotoBookmark(bookmarks_[size_t(row)]);
  FollowCurrent();
}

// Walks the dataset once, collecting a bookmark and a picture per record, then replaces all
// panels. An inactive dataset gives empty lists and so an empty grid.
void TPictureGrid::Reload() {
  if (reading_) return;
  TDataSet* ds = link_->DataSet();
  std::vector<std::optional<QByteArray>> pictures;
  bookmarks_.clear();
  if (ds != nullptr && ds->Active() && ds->State() == kvdb::db::dsBrowse) {
    // Notifications raised by the walk itself may lead back here; the flag makes such nested calls
    // return at once.
    reading_ = true;
    try {
      ds->ForEachRecord([&](TDataSet& d) {
        bookmarks_.push_back(d.GetBookmark());
        TField* field = d.FindField(field_name_);
        if (field == nullptr || !field->IsBlob() || field->IsNull()) {
          // A row without a picture still gets an entry, so that panel numbers and dataset rows
          // keep matching.
          pictures.push_back(std::nullopt);
        } else {
          const std::vector<uint8_t> bytes = field->AsBytes();
          pictures.emplace_back(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
        }
        return true;
      });
    } catch (...) {
      // A row that went away under the walk: what was read stays.
      kvdb::ui::ShowException(std::current_exception());
    }
    reading_ = false;
    if (pictures.size() > bookmarks_.size()) pictures.resize(bookmarks_.size());
  } else if (ds != nullptr && ds->Active()) {
    return;  // an edit in progress: the rows are read once it ends
  }
  Rebuild(pictures);
  // New panels start without a border, so the current one must be marked again after each rebuild.
  FollowCurrent();
}

void TPictureGrid::Rebuild(const std::vector<std::optional<QByteArray>>& pictures) {
  for (TEDBImage* panel : panels_) {
    // Later: the panel may be the one whose handler led here.
    strip_layout_->removeWidget(panel);
    panel->hide();
    panel->deleteLater();
  }
  panels_.clear();
  const QSize viewport = scroll_->viewport()->size();
  // Integer division: a viewport 806 wide with 2 columns gives panels of 403, and five pictures
  // make a strip of 2015. Before the viewport has a size, panel_size_ is used.
  const int width = std::max(1, viewport.width() > 0 ? viewport.width() / columns_ : panel_size_.width());
  const int height = std::max(1, viewport.height() > 0 ? viewport.height() : panel_size_.height());
  for (size_t i = 0; i < pictures.size(); ++i) {
    auto* image = new TEDBImage(strip_);
    image->setObjectName(QStringLiteral("PictureGridImage%1").arg(i));
    image->SetBorderSingle(false);
    image->SetShrinkToFit(true);
    image->SetZoomToFit(false);
    image->setFixedSize(width, height);
    image->SetStoredBytes(pictures[i]);
    const int row = int(i);
    // The row number can be fixed at creation because a new read replaces the panels instead of
    // reordering them.
    image->OnDblClick = [this, row] { PanelDoubleClicked(row); };
    image->installEventFilter(this);
    strip_layout_->addWidget(image);
    panels_.push_back(image);
  }
  strip_->resize(std::max(1, width * int(pictures.size())), height);
}

// Finds the current record by comparing bookmarks, then moves the border and scrolls to it. With
// no match, or while the dataset is not browsing, the row is -1 and no panel has a border.
void TPictureGrid::FollowCurrent() {
  TDataSet* ds = link_->DataSet();
  int row = -1;
  if (ds != nullptr && ds->Active() && !ds->IsEmpty() && ds->State() == kvdb::db::dsBrowse) {
    const kvdb::db::TBookmark mark = ds->GetBookmark();
    for (size_t i = 0; i < bookmarks_.size(); ++i)
      if (bookmarks_[i] == mark) row = int(i);
  }
  for (size_t i = 0; i < panels_.size(); ++i) {
    panels_[i]->SetBorderSingle(int(i) == row);
    panels_[i]->update();
  }
  if (row >= 0) scroll_->ensureWidgetVisible(panels_[size_t(row)], 0, 0);
  // The signal is sent only on a real change of row, after the borders and current_ are up to
  // date, so a handler sees the new state.
  if (row != current_) {
    current_ = row;
    emit currentRowChanged(row);
  }
}

void TPictureGrid::PanelClicked(int row) {
  kvdb::ui::Guarded([&] { SetCurrentRow(row); });
}

void TPictureGrid::PanelDoubleClicked(int row) {
  kvdb::ui::Guarded([&] {
    SetCurrentRow(row);
    // Looked up after the move, since moving the dataset may rebuild the panels and delete an
    // earlier pointer.
    TEDBImage* image = PictureAt(row);
    if (image == nullptr) return;
    if (OnPreview) {
      OnPreview(image->Picture());
      return;
    }
    ShowImagePreview(image->Picture());
  });
}

bool TPictureGrid::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
    // Panels share the visible width, so a resize lays them out again.
    const QSize viewport = scroll_->viewport()->size();
    const int width = std::max(1, viewport.width() / columns_);
    for (TEDBImage* panel : panels_) panel->setFixedSize(width, std::max(1, viewport.height()));
    strip_->resize(std::max(1, width * int(panels_.size())), std::max(1, viewport.height()));
    // Not consumed: the scroll area still needs the resize for its own scroll bar.
    return false;
  }
  if (event->type() == QEvent::Wheel && (watched == scroll_->viewport() || watched->parent() == strip_)) {
    // The grid scrolls sideways only: the wheel moves it that way.
    auto* wheel = static_cast<QWheelEvent*>(event);
    const QPoint delta = wheel->angleDelta();
    // One wheel notch is 120. Turning it up by one with a page step of 800 moves the bar 400 to
    // the left.
    const int steps = (delta.y() != 0 ? delta.y() : delta.x()) / 120;
    QScrollBar* bar = scroll_->horizontalScrollBar();
    bar->setValue(bar->value() - steps * std::max(1, bar->pageStep() / 2));
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress) {
    for (size_t i = 0; i < panels_.size(); ++i)
      if (watched == panels_[i]) PanelClicked(int(i));
  }
  return QWidget::eventFilter(watched, event);
}

void TPictureGrid::contextMenuEvent(QContextMenuEvent* event) {
  if (menu_->isEmpty()) return;
  menu_->popup(event->globalPos());
  event->accept();
}

void TPictureGrid::dragEnterEvent(QDragEnterEvent* event) {
  // Any URL is let in here; dropEvent sorts out the ones that are local files.
  if (OnFilesDropped && event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
    return;
  }
  event->ignore();
}

void TPictureGrid::dropEvent(QDropEvent* event) {
  QStringList files;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) files.append(url.toLocalFile());
  // A drop of web links alone leaves the list empty and is turned away.
  if (files.isEmpty() || !OnFilesDropped) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  kvdb::ui::Guarded([&] { OnFilesDropped(files); });
}

// With the initial values this is 806 by 492, two panels of 403 side by side.
QSize TPictureGrid::sizeHint() const { return QSize(panel_size_.width() * columns_, panel_size_.height()); }

}  // namespace korvalo
