// TfrmRepairLog: the dialog in which the user enters one repair-log entry of
// an item: date, cost, text and who repaired it. OK posts the entry, Cancel
// drops it; closing the window drops it too, and Esc does nothing.
#pragma once
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/common/basic_form.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/data_source.h"

namespace kvdb::ui {
class FieldBinder;
}

namespace korvalo {

class Tdm;

class TfrmRepairLog : public TBasicForm {
  Q_OBJECT

 public:
  // A new entry (entry_id -1, dated today) of the item `item_id`, or the
  // entry `entry_id` for editing.
  TfrmRepairLog(Tdm& data, int32_t entry_id, int32_t item_id, QWidget* parent = nullptr);
  ~TfrmRepairLog() override;

  // OK: posts the entry and closes; a refused post keeps the dialog open.
  void Ok();
  // Cancel: drops the entry and closes.
  void CancelEntry();

  QDateEdit* DateEdit() const { return date_; }
  QDoubleSpinBox* CostEdit() const { return cost_; }
  QLineEdit* TextEdit() const { return text_; }
  QLineEdit* RepairByEdit() const { return repair_by_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }
  kvdb::TKVDBTable& Table() { return tblRepairLog; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void OnShow() override;

 private:
  kvdb::TKVDBTable tblRepairLog;
  kvdb::db::TDataSource dsRepairLog;
  kvdb::ui::FieldBinder* binder_ = nullptr;
  QDateEdit* date_ = nullptr;
  QDoubleSpinBox* cost_ = nullptr;
  QLineEdit* text_ = nullptr;
  QLineEdit* repair_by_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Shows the dialog modally and returns when it is closed.
void ShowRepairLog(Tdm& data, int32_t entry_id, int32_t item_id);

}  // namespace korvalo
