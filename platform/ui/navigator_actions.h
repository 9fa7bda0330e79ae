// NavigatorActions: the record commands of a dataset as actions (First,
// Prior, Next, Last, Edit, Post, Cancel, Refresh), enabled from the dataset's
// state and its Bof and Eof, for tool bars and menus. Each runs guarded: a
// failure shows in the error box. There is no insert or delete among them.
#pragma once
#include <QAction>
#include <QObject>
#include <memory>

#include "platform/db/data_source.h"

namespace kvdb::ui {

class NavigatorActions : public QObject {
  Q_OBJECT

 public:
  explicit NavigatorActions(db::TDataSource* source, QObject* parent = nullptr);
  ~NavigatorActions() override;

  QAction* first = nullptr;
  QAction* prior = nullptr;
  QAction* next = nullptr;
  QAction* last = nullptr;
  QAction* edit = nullptr;
  QAction* post = nullptr;
  QAction* cancel = nullptr;
  QAction* refresh = nullptr;

  // Sets every action's enabled state from the dataset.
  void UpdateEnabled();

 signals:
  // The dataset was refreshed: views that keep rows read them again.
  void refreshed();

 private:
  class Link;
  QAction* Make(const QString& text, const QString& tip);
  std::unique_ptr<Link> link_;
};

}  // namespace kvdb::ui
