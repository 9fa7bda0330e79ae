// TItemPictures: the item editor's pictures page, the pictures of one item
// two at a time side by side, scrolling sideways. Each panel is a picture
// control fed the stored bytes of one IMAGES row; a click makes its row the
// dataset's current record, so the delete command and the preview work on
// the picture the user chose.
#pragma once
#include <QScrollArea>
#include <functional>
#include <vector>

#include "platform/db/data_source.h"

class QHBoxLayout;

namespace korvalo {

class TEDBImage;
struct TPicture;

class TItemPictures : public QScrollArea {
  Q_OBJECT

 public:
  explicit TItemPictures(kvdb::db::TDataSource* images, QWidget* parent = nullptr);

  // Reads the pictures of the dataset's rows again (it is not moved).
  void Reload();
  int Count() const { return int(panels_.size()); }
  TEDBImage* Panel(int index) const { return panels_.at(size_t(index)).control; }
  // The panel of the dataset's current record, or -1.
  int CurrentIndex() const;
  // Makes the row of panel `index` the dataset's current record.
  void Select(int index);

  // A double-click on a picture; a right-button press anywhere on the page
  // (global position).
  std::function<void(const TPicture&)> OnPictureDblClick;
  std::function<void(const QPoint&)> OnContextMenu;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct PanelEntry {
    TEDBImage* control;
    int32_t key;
  };
  void FitPanels();
  void MarkCurrent();

  kvdb::db::TDataSource* images_;
  QWidget* strip_ = nullptr;
  QHBoxLayout* layout_ = nullptr;
  std::vector<PanelEntry> panels_;
};

}  // namespace korvalo
