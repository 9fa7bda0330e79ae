// TfrmRefEdit: the lookup list editor. It lists the rows of one lookup table
// (categories, locations, statuses, ...) by one text column, lets the user
// add, rename and delete entries, and answers the key of the entry chosen
// with Select. The key of a row is the integer field "I" + the table name.
#pragma once
#include <QPushButton>
#include <string>

#include "app/common/basic_form.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/data_source.h"

namespace kvdb::ui {
class DataSetGrid;
class DataSetTableModel;
}  // namespace kvdb::ui

namespace korvalo {

class Tdm;

class TfrmRefEdit : public TBasicForm {
  Q_OBJECT

 public:
  // Opens the table `table_name` of the module's database; the grid shows
  // `field_name`.
  TfrmRefEdit(Tdm& data, const std::string& table_name, const std::string& field_name, QWidget* parent = nullptr);
  ~TfrmRefEdit() override;

  // The key of the current row, or -1 when the list is empty.
  int32_t CurrentKey();

  // The commands.
  void AddValue();
  void EditValue();
  void DeleteValue();

  kvdb::ui::DataSetGrid* Grid() const { return grid_; }
  QPushButton* AddButton() const { return add_; }
  QPushButton* EditButton() const { return edit_; }
  QPushButton* DeleteButton() const { return delete_; }
  QPushButton* SelectButton() const { return select_; }
  QPushButton* CancelButton() const { return cancel_; }
  kvdb::TKVDBTable& Table() { return tblEdit; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CellClicked();
  // False, with a message, when `value` is longer than the field holds.
  bool FitsField(const QString& value);
  // How many items hold `key` in their field of this list.
  int ItemsUsing(int32_t key);

  Tdm& data_;
  kvdb::TKVDBTable tblEdit;
  kvdb::db::TDataSource dsEdit;
  std::string table_name_;
  std::string field_name_;
  kvdb::ui::DataSetTableModel* model_ = nullptr;
  kvdb::ui::DataSetGrid* grid_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* select_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Shows the editor modally: the key of the entry chosen with Select (or a
// double-click), -1 when the dialog was cancelled or the list is empty.
int32_t EditLookupList(Tdm& data, const std::string& table_name, const std::string& field_name);

}  // namespace korvalo
