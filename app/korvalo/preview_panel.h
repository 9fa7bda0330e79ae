// The main window's preview panel: the heading ".lblPreview", read-only views
// of the current item's fields, and its picture. The item list carries no
// picture, so the panel reads the current item's first picture itself, and
// only while it is shown: scrolling through the list with the panel hidden
// reads no BLOB.
#pragma once
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/korvalo/picture_control.h"

class QLabel;
class QLineEdit;

namespace kvdb::db {
class TDataSource;
}

namespace korvalo {

class TInnNewStyleLabel;

class PreviewPanel : public QWidget {
  Q_OBJECT

 public:
  // The picture of an item: its stored bytes, nullopt when it has none.
  using PictureReader = std::function<std::optional<QByteArray>(int32_t item_id)>;

  PreviewPanel(kvdb::db::TDataSource* source, PictureReader read_picture, QWidget* parent = nullptr);
  ~PreviewPanel() override;

  TEDBImage* Image() const { return image_; }
  TInnNewStyleLabel* Heading() const { return heading_; }
  // The text the view of `field_name` shows.
  QString FieldText(const std::string& field_name) const;
  // The current item's description as plain text (its name's tip).
  const QString& DescriptionText() const { return description_; }
  // How many pictures were read (the preview reads one per shown item).
  int PictureReads() const { return picture_reads_; }

  // The current record changed or the dataset opened or closed.
  void RecordChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  class Link;
  struct View {
    std::string field;
    QLineEdit* edit = nullptr;
    QLabel* label = nullptr;
    bool currency = false;
  };
  void ShowFields();
  void ShowPicture();

  kvdb::db::TDataSource* source_;
  PictureReader read_picture_;
  std::unique_ptr<Link> link_;
  TInnNewStyleLabel* heading_ = nullptr;
  TEDBImage* image_ = nullptr;
  std::vector<View> views_;
  QString description_;
  static constexpr int kDescriptionTipLength = 1000;
  bool picture_stale_ = true;
  int picture_reads_ = 0;
};

}  // namespace korvalo
