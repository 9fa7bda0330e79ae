/*
 * Shows one text column of a lookup table in a modal dialog where entries are added, renamed,
 * deleted or chosen. The dialog has a table object of its own; a data source and a model carry its
 * rows to the grid, and the commands act on the table's current record. Each change is posted at
 * once and the model is then reloaded, so Cancel or Escape gives up the choice but not the changes
 * already made. Deletion first searches the ITEM table for uses of the entry.
 */
#include "app/korvalo/lookup_list_editor.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "app/common/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/data_set_model.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Guard;
using kvdb::ui::Services;

// The table is attached and opened before the model is built on it. `data` is kept by reference
// for ItemsUsing and has to outlive the dialog; the two names are copied.
TfrmRefEdit::TfrmRefEdit(Tdm& data, const std::string& table_name, const std::string& field_name, QWidget* parent)
    : TBasicForm(parent), data_(data), table_name_(table_name), field_name_(field_name) {
  setObjectName("frmRefEdit");
  setWindowTitle(QStringLiteral(".frmLookupValue"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  dsEdit.SetDataSet(&tblEdit);
  data.AttachTable(tblEdit, table_name);
  tblEdit.Open();

  model_ = new kvdb::ui::DataSetTableModel(&dsEdit, this);
  model_->SetFieldNames({field_name});
  grid_ = new kvdb::ui::DataSetGrid(this);
  grid_->setObjectName("grdEdit");
  grid_->SetDataSetModel(model_);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->horizontalHeader()->hide();
  grid_->verticalHeader()->hide();
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  grid_->SetStretchColumns(true);
  grid_->setMinimumSize(260, 280);

  add_ = new QPushButton(QStringLiteral(".btnAdd"), this);
  add_->setObjectName("btnAdd");
  delete_ = new QPushButton(QStringLiteral(".btnDelete"), this);
  delete_->setObjectName("btnDelete");
  edit_ = new QPushButton(QStringLiteral(".btnEdit"), this);
  edit_->setObjectName("btnEdit");
  cancel_ = new QPushButton(QStringLiteral(".btnCancel"), this);
  cancel_->setObjectName("btnCancel");
  select_ = new QPushButton(QStringLiteral(".btnSelect"), this);
  select_->setObjectName("btnSelect");
  // Qt makes push buttons in a dialog auto-default, so Enter would press whichever of these has
  // the focus. With that off, Select is the dialog's default button.
  for (QPushButton* b : {add_, delete_, edit_, cancel_}) b->setAutoDefault(false);
  select_->setDefault(true);
  // These three need a row; CellClicked enables them once a click has left a selection.
  delete_->setEnabled(false);
  edit_->setEnabled(false);
  select_->setEnabled(false);

  auto* buttons = new QVBoxLayout;
  buttons->addWidget(add_);
  buttons->addWidget(delete_);
  buttons->addWidget(edit_);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(select_);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(grid_, 1);
  layout->addLayout(buttons);

  connect(add_, &QPushButton::clicked, this, Guard([this] { AddValue(); }));
  connect(edit_, &QPushButton::clicked, this, Guard([this] { EditValue(); }));
  connect(delete_, &QPushButton::clicked, this, Guard([this] { DeleteValue(); }));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(select_, &QPushButton::clicked, this, &QDialog::accept);
  connect(grid_, &QAbstractItemView::clicked, this, Guard([this] { CellClicked(); }));
  connect(grid_, &QAbstractItemView::doubleClicked, this, &QDialog::accept);
}

// Without the explicit deletes the child objects would go in the base class destructor, which runs
// after the members dsEdit and tblEdit are gone, and the model would still refer to them. The grid
// goes first because it uses the model.
TfrmRefEdit::~TfrmRefEdit() {
  // The grid and its model let go of the data source before it goes.
  delete grid_;
  delete model_;
  dsEdit.SetDataSet(nullptr);
  tblEdit.Close();
}

int32_t TfrmRefEdit::CurrentKey() {
  // An empty list has no row to choose: no key, rather than the 0 an empty
  // record reads as, which would point an item at nothing.
  if (!tblEdit.Active() || tblEdit.IsEmpty()) return -1;
  // For the table LOCATION this is the field ILOCATION. A null key also gives -1.
  kvdb::db::TField* key = tblEdit.FieldByName("I" + table_name_);
  return key->IsNull() ? -1 : key->AsInteger();
}

void TfrmRefEdit::CellClicked() {
  const bool any = grid_->selectionModel() && grid_->selectionModel()->hasSelection() && model_->rowCount() > 0;
  select_->setEnabled(any);
  edit_->setEnabled(any);
  delete_->setEnabled(any);
}

// The size is the field's own, so each list has its limit: with a size of 20, a value of 20
// characters passes and one of 21 brings up the message with 20 in it. A size of 0 or less counts
// as no limit.
bool TfrmRefEdit::FitsField(const QString& value) {
  // A value longer than the list's field holds is refused, not cut.
  const int size = tblEdit.FieldByName(field_name_)->Size();
  if (size <= 0 || value.size() <= size) return true;
  Services().ShowMessage(TranslateText(QStringLiteral(".msgValueTooLong")).arg(size));
  return false;
}

// All tests come before Append, so a cancelled, empty or overlong answer leaves the table
// untouched and out of insert mode.
void TfrmRefEdit::AddValue() {
  const auto answer =
      Services().InputBox(TranslateText(QStringLiteral(".lblNewItem")), TranslateText(QStringLiteral(".lblEnterValue")),
                          QString(), false, tblEdit.FieldByName(field_name_)->Size());
  if (!answer || answer->isEmpty() || !FitsField(*answer)) return;
  tblEdit.Append();
  // A failed conversion or Post would leave the half-made record pending. Cancel drops it, and the
  // exception goes on to the caller, so the reload below runs only after success.
  try {
    tblEdit.FieldByName(field_name_)->SetAsString(kvdb::ui::ToStoredEngineText(*answer, field_name_));
    tblEdit.Post();
  } catch (...) {
    tblEdit.Cancel();
    throw;
  }
  model_->Reload();
}

// The record goes into edit mode only after the answer is in, so it is not held in that state
// while the input box is open. An empty answer is ignored and cannot blank an entry.
void TfrmRefEdit::EditValue() {
  if (tblEdit.IsEmpty()) return;
  kvdb::db::TField* field = tblEdit.FieldByName(field_name_);
  const auto answer =
      Services().InputBox(TranslateText(QStringLiteral(".lblEdit")), TranslateText(QStringLiteral(".lblEnterValue")),
                          FromEngineText(field->AsString()), false, field->Size());
  if (!answer || answer->isEmpty() || !FitsField(*answer)) return;
  tblEdit.Edit();
  try {
    field->SetAsString(kvdb::ui::ToStoredEngineText(*answer, field_name_));
    tblEdit.Post();
  } catch (...) {
    tblEdit.Cancel();
    throw;
  }
  model_->Reload();
}

// Uses a second table object, so the scan does not move the row selected in the dialog. The key's
// field in ITEM has the same name as in the lookup table, for example ISTATUS; if ITEM has no such
// field, no item can use the entry and the answer is 0.
int TfrmRefEdit::ItemsUsing(int32_t key) {
  kvdb::TKVDBTable items;
  data_.AttachTable(items, "ITEM");
  items.Open();
  kvdb::db::TField* field = items.FindField("I" + table_name_);
  if (field == nullptr) return 0;
  int count = 0;
  // `field` is fetched once and reads whichever record is current as the loop moves on. Nulls are
  // tested first so that an item with no choice is not counted under the number a null reads as.
  for (items.First(); !items.Eof(); items.Next())
    if (!field->IsNull() && field->AsInteger() == key) ++count;
  return count;
}

void TfrmRefEdit::DeleteValue() {
  if (tblEdit.IsEmpty()) return;
  // An entry that items use stays: deleting it would leave them pointing at
  // nothing, and what they showed would be lost without a trace.
  const int32_t key = CurrentKey();
  // A negative key means the row's key is null, which no item can refer to, so the scan is
  // skipped. The test comes before the question, so the user is not asked to confirm a deletion
  // that will be refused.
  if (const int used = key < 0 ? 0 : ItemsUsing(key); used > 0) {
    Services().ShowMessage(TranslateText(QStringLiteral(".msgLookupInUse")).arg(used));
    return;
  }
  if (!Services().Confirm(TranslateText(QStringLiteral(".lblDeleteSelected")))) return;
  tblEdit.Delete();
  model_->Reload();
}

// Escape is taken here before TBasicForm sees it, so it cancels the dialog whatever the base class
// does with keys.
void TfrmRefEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  TBasicForm::keyPressEvent(event);
}

// The key is read after exec() but before the dialog goes out of scope, because its destructor
// closes the table. Callers cannot tell a cancelled dialog from one accepted without a usable row:
// both give -1.
int32_t EditLookupList(Tdm& data, const std::string& table_name, const std::string& field_name) {
  TfrmRefEdit dialog(data, table_name, field_name, QApplication::activeWindow());
  if (dialog.exec() != QDialog::Accepted) return -1;
  return dialog.CurrentKey();
}

}  // namespace korvalo
