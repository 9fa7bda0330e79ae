// KvTranslation's window: the language table in a grid, one row per caption
// key, showing the key (read-only), the English text and the column of one
// further language chosen from the "Language" list. Rows are edited, never
// added or removed.
#pragma once
#include <QComboBox>
#include <QMainWindow>
#include <memory>

#include "platform/db/data_source.h"

namespace kvdb {
class TKVDBDatabase;
class TKVDBTable;
namespace ui {
class DataSetGrid;
class DataSetTableModel;
class NavigatorActions;
}  // namespace ui
}  // namespace kvdb

namespace korvalo {

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Connects the database "lang" on the program folder, opens the table and
  // fills the language list. A failure is shown; the window then stays with
  // an empty grid and an empty list.
  void FormCreate();
  // Shows OrgString, English and the column of `language` only.
  void ChooseLanguage(const QString& language);

  kvdb::TKVDBTable& Table() { return *table_; }
  kvdb::ui::DataSetGrid* Grid() const { return grid_; }
  kvdb::ui::DataSetTableModel* Model() const { return model_; }
  QComboBox* LanguageList() const { return languages_; }
  kvdb::ui::NavigatorActions* Navigator() const { return navigator_; }
  QAction* CloseAction() const { return close_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void SetUpColumns();

  std::unique_ptr<kvdb::TKVDBDatabase> database_;
  std::unique_ptr<kvdb::TKVDBTable> table_;
  kvdb::db::TDataSource source_;
  kvdb::ui::DataSetTableModel* model_ = nullptr;
  kvdb::ui::DataSetGrid* grid_ = nullptr;
  kvdb::ui::NavigatorActions* navigator_ = nullptr;
  QComboBox* languages_ = nullptr;
  QAction* close_ = nullptr;
};

}  // namespace korvalo
