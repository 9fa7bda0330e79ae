// The picture controls: the data-aware picture control TEDBImage, the loader
// LoadPictureFromBlob that tells the picture's kind from the first bytes of
// the stored data, FitPictureRect, and the preview window TfrmImagePreview.
//
// Pictures are stored as the unchanged bytes of the file the user chose, so
// the control keeps those bytes beside the decoded image: saving a picture
// writes them back unchanged (a JPEG stays a JPEG file).
#pragma once
#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/basic_form.h"

class QLabel;
class QScrollArea;
class QToolButton;

namespace kvdb::db {
class TDataSource;
class TField;
class TFieldDataLink;
}  // namespace kvdb::db

namespace korvalo {

// The kinds the loader tells apart by the first two bytes, read as a
// little-endian word.
enum class TGraphicKind {
  None,          // no known header (or 2 bytes or fewer)
  Bitmap,        // "BM"
  Icon,          // 00 00
  GraphicField,  // 01 00: the graphic-field header followed by a bitmap
  Metafile,      // D7 CD: the placeable-metafile key
  Jpeg,          // FF D8
};
TGraphicKind GraphicKindOf(const QByteArray& bytes);

// One picture: the decoded image, its kind, and the stored bytes it came
// from (empty for a picture made in memory, such as a paste).
struct TPicture {
  QImage image;
  TGraphicKind kind = TGraphicKind::None;
  QByteArray stored;

  bool HasGraphic() const { return !image.isNull(); }
  void Clear() { *this = TPicture(); }
};

// Asked for a graphic when the stored bytes have no known header: the handler
// may decode `bytes` into `image`.
using LoadCustomImageEvent = std::function<void(QImage& image, const QByteArray& bytes)>;

// Fills `picture` from stored bytes; nullopt stands for a null field. A
// graphic that fails to decode is dropped (an empty picture), and so is
// anything a failing custom handler made.
void LoadPictureFromBytes(const std::optional<QByteArray>& bytes, TPicture& picture,
                          const LoadCustomImageEvent& on_load_custom_image);
// Fills `picture` from the BLOB `field`: a missing, non-BLOB or null field
// clears it; with `skip` set nothing changes.
void LoadPictureFromBlob(TPicture& picture, kvdb::db::TField* field, bool skip,
                         const LoadCustomImageEvent& on_load_custom_image);

// The rectangle in which a picture of `picture` size, scaled with its aspect
// ratio kept, fits `bounds`, centred (divisions truncated toward zero).
QRect FitPictureRect(const QRect& bounds, const QSize& picture);

// The data-aware picture control. Bound to a BLOB field through DataSource
// and DataField, or fed stored bytes directly (SetStoredBytes) where the
// owner reads the picture itself.
class TEDBImage : public QWidget {
  Q_OBJECT

 public:
  explicit TEDBImage(QWidget* parent = nullptr);
  ~TEDBImage() override;

  kvdb::db::TDataSource* DataSource() const;
  void SetDataSource(kvdb::db::TDataSource* source);
  const std::string& DataField() const;
  void SetDataField(const std::string& name);
  kvdb::db::TField* Field() const;

  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool on);
  bool AutoDisplay() const { return auto_display_; }
  void SetAutoDisplay(bool on);
  bool BorderSingle() const { return border_single_; }
  void SetBorderSingle(bool on);
  bool Center() const { return center_; }
  void SetCenter(bool on);
  bool ShrinkToFit() const { return shrink_to_fit_; }
  void SetShrinkToFit(bool on);
  bool ZoomToFit() const { return zoom_to_fit_; }
  void SetZoomToFit(bool on);
  LoadCustomImageEvent OnLoadCustomImage;
  std::function<void()> OnDblClick;

  const TPicture& Picture() const { return picture_; }
  bool PictureLoaded() const { return loaded_; }

  // Unbound use: the stored bytes of the picture to show (nullopt: none).
  void SetStoredBytes(const std::optional<QByteArray>& bytes);

  // Loads the current record's picture when it is not loaded yet.
  void LoadPicture();
  // Writes the stored bytes unchanged to `file_name` when a picture is
  // loaded and the control has stored bytes; true when written.
  bool SaveToFile(const QString& file_name) const;
  void CopyToClipboard();
  void CutToClipboard();
  void PasteFromClipboard();
  void ClearPicture();

  // Where the picture is drawn in the client area (empty when nothing is).
  QRect PictureRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void DataChange();
  void UpdateData();
  // The picture changed by the user (cut, paste, clear).
  void PictureChanged();
  bool CanEdit();

  std::unique_ptr<kvdb::db::TFieldDataLink> link_;
  TPicture picture_;
  bool loaded_ = false;
  bool read_only_ = false;
  bool auto_display_ = true;
  bool border_single_ = true;
  bool center_ = true;
  bool shrink_to_fit_ = false;
  bool zoom_to_fit_ = false;
  bool bound_ = false;  // fed by a field rather than by SetStoredBytes
  std::optional<QByteArray> unbound_bytes_;
  // A metafile drawn at the size it was last shown.
  QImage metafile_cache_;
};

// The preview window: one picture large, with save and stretch buttons.
class TfrmImagePreview : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmImagePreview(const TPicture& picture, QWidget* parent = nullptr);

  bool Stretch() const { return stretch_; }
  void SetStretch(bool on);
  // The save command: asks for a file and writes the picture in its format.
  void SavePicture();
  QAction* SaveAction() const { return save_action_; }
  QAction* StretchAction() const { return stretch_action_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowImage();
  TPicture picture_;
  QLabel* image_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QAction* save_action_ = nullptr;
  QAction* stretch_action_ = nullptr;
  bool stretch_ = true;
};

// Shows the preview window modally with a copy of `picture`. Tests replace
// the modal step through SetImagePreviewHook.
void ShowImagePreview(const TPicture& picture);
void SetImagePreviewHook(std::function<void(TfrmImagePreview&)> hook);

}  // namespace korvalo
