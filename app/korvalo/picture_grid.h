// The item editor's pictures page: a grid of picture controls over the
// item's pictures (a dataset of IMAGES rows), shown side by side and
// scrolled horizontally, with the picture menu (Add image, Delete image)
// on the right button, the preview window on a double-click, and files
// dropped on it handed to its owner. The grid itself neither inserts nor
// deletes: the owner's actions do, and the grid follows the dataset.
//
// Beside it, what adding a picture needs: the open dialog's filter and the
// check that a file is a picture this program can show.
#pragma once
#include <QByteArray>
#include <QList>
#include <QSize>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/korvalo/picture_control.h"

class QAction;
class QHBoxLayout;
class QMenu;
class QScrollArea;

namespace kvdb::db {
class TDataSet;
class TDataSource;
}  // namespace kvdb::db

namespace korvalo {

// The open dialog's filter for pictures: every kind the picture control
// shows, each kind on its own, then all files (Qt's filter form).
QString PictureFileFilter();

// Reads `file_name` when it holds a picture this program can show, complete
// (PNG, GIF, WebP and TIFF in their stored form);
// otherwise nullopt with a message for the user in `message` (a missing,
// unreadable or empty file, one of no known kind, or a picture cut short).
std::optional<QByteArray> ReadPictureFile(const QString& file_name, QString* message);

// A PNG, GIF, WebP or TIFF picture in the form the picture field stores:
// a bitmap, or a JPEG for pictures larger than kLargestStoredBitmap pixels;
// nullopt for anything else.
constexpr qint64 kLargestStoredBitmap = 2'000'000;
std::optional<QByteArray> StoredFormOfPicture(const QByteArray& bytes);

// The same check on bytes already read; an empty text when they are fine.
QString PictureProblem(const QByteArray& bytes);

// Appends one IMAGES row to `images` (a dataset that follows the item, so
// that the row takes the item's key) and posts it: CAPTION the full file
// name as far as the field takes it, DEFAULT 1 when the item had no picture
// yet and 0 otherwise, IMAGE the bytes unchanged.
void AppendPictureRow(kvdb::db::TDataSet& images, const QString& file_name, const QByteArray& bytes);

class TPictureGrid : public QWidget {
  Q_OBJECT

 public:
  explicit TPictureGrid(QWidget* parent = nullptr);
  ~TPictureGrid() override;

  // The dataset of the pictures and the BLOB field shown ("IMAGE").
  void SetDataSource(kvdb::db::TDataSource* source);
  kvdb::db::TDataSource* DataSource() const;
  void SetDataField(const std::string& name);
  const std::string& DataField() const { return field_name_; }

  // Panels side by side: `columns` of them fill the visible width.
  void SetColumns(int columns);
  int Columns() const { return columns_; }
  void SetPanelSize(const QSize& size);
  QSize PanelSize() const { return panel_size_; }

  // The rows as last read: one picture control per row, in dataset order.
  int PictureCount() const { return int(panels_.size()); }
  TEDBImage* PictureAt(int row) const;
  // The row of the dataset's current record (-1 when none), and moving it.
  int CurrentRow() const;
  void SetCurrentRow(int row);

  // Reads the rows again. The grid does so by itself when the dataset opens,
  // closes, refreshes, posts or deletes.
  void Reload();

  // The picture menu; the owner adds its actions (Add image, Delete image).
  QMenu* PictureMenu() const { return menu_; }
  // Whether dropped files are taken here (on by default).
  void SetAcceptFiles(bool on) { setAcceptDrops(on); }

  // The owner's handlers. A double-click shows the picture in the preview
  // window unless OnPreview is set.
  std::function<void(const QStringList& files)> OnFilesDropped;
  std::function<void(const TPicture& picture)> OnPreview;

  QSize sizeHint() const override;

 signals:
  void currentRowChanged(int row);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Link;
  void Rebuild(const std::vector<std::optional<QByteArray>>& pictures);
  void FollowCurrent();
  void PanelClicked(int row);
  void PanelDoubleClicked(int row);

  std::unique_ptr<Link> link_;
  std::string field_name_ = "IMAGE";
  int columns_ = 2;
  QSize panel_size_{403, 492};
  QScrollArea* scroll_ = nullptr;
  QWidget* strip_ = nullptr;
  QHBoxLayout* strip_layout_ = nullptr;
  QMenu* menu_ = nullptr;
  std::vector<TEDBImage*> panels_;
  std::vector<std::vector<uint8_t>> bookmarks_;
  int current_ = -1;
  bool reading_ = false;
};

}  // namespace korvalo
