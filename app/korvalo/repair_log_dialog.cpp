/*
 * Edits one repair-log record straight in its table through widgets bound to the record's fields.
 * The constructor opens the table, puts it into insert or edit state and only then binds the
 * editors. Ok() and CancelEntry() end that state with a post or a cancel before they close the
 * dialog. The destructor cancels an entry still pending, so every way out leaves the table without
 * a half-made record.
 */
#include "app/korvalo/repair_log_dialog.h"

#include <QApplication>
#include <QDate>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>

#include "app/common/caption_translation.h"
#include "app/common/qt_translation.h"
#include "app/korvalo/data_module.h"
#include "platform/ui/field_binder.h"
#include "platform/ui/handler_guard.h"

namespace korvalo {

using kvdb::ui::Guard;

namespace {

// The key must start with its dot: key + 1 skips it, so ".lblDate" gives the object name "lblDate"
// while the label's text keeps the whole key.
QLabel* Caption(const char* key, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(key), parent);
  label->setObjectName(QString::fromLatin1(key + 1));
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setBuddy(buddy);
  return label;
}

// Today as the engine's day number.
double Today() { return double(QDate(1899, 12, 30).daysTo(QDate::currentDate())); }

}  // namespace

TfrmRepairLog::TfrmRepairLog(Tdm& data, int32_t entry_id, int32_t item_id, QWidget* parent) : TBasicForm(parent) {
  setObjectName("frmRepairLog");
  setWindowTitle(QStringLiteral("Repair Log"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  dsRepairLog.SetDataSet(&tblRepairLog);
  data.AttachTable(tblRepairLog, "REPAIRLOG");
  tblRepairLog.Open();
  if (entry_id == -1) {
    tblRepairLog.Append();
    tblRepairLog.FieldByName("IITEM")->SetAsInteger(item_id);
    // Day 0 is 30 December 1899, so 1 January 1900 would be stored as 2. The value is whole,
    // without a time of day.
    tblRepairLog.FieldByName("DATE")->SetAsDateTime(Today());
  } else if (tblRepairLog.Locate("IREPAIRLOG", {kvdb::db::Value(entry_id)}, 0)) {
    tblRepairLog.Edit();
  }

  date_ = new QDateEdit(this);
  date_->setObjectName("edDate");
  date_->setCalendarPopup(true);
  date_->setLocale(CaptionLocale());
  cost_ = new QDoubleSpinBox(this);
  cost_->setObjectName("edCost");
  cost_->setDecimals(2);
  // A spin box left at its default range would clamp amounts to 0 to 99.99; this one also takes
  // negative amounts.
  cost_->setRange(-1e11, 1e11);
  cost_->setGroupSeparatorShown(true);
  cost_->setAlignment(Qt::AlignRight);
  text_ = new QLineEdit(this);
  text_->setObjectName("edText");
  repair_by_ = new QLineEdit(this);
  repair_by_->setObjectName("edRepairBy");
  text_->setMinimumWidth(320);

  binder_ = new kvdb::ui::FieldBinder(&dsRepairLog, this);
  binder_->SetDateRefusedText(TranslateText(QStringLiteral(".msgDateNotRead")));
  binder_->Bind(date_, "DATE");
  binder_->Bind(cost_, "COST");
  binder_->Bind(text_, "TEXT");
  binder_->Bind(repair_by_, "REPAIRBY");

  auto* grid = new QGridLayout;
  grid->addWidget(Caption(".lblDate", date_, this), 0, 0);
  grid->addWidget(date_, 0, 1);
  grid->addWidget(Caption(".lblCost", cost_, this), 0, 2);
  grid->addWidget(cost_, 0, 3);
  grid->addWidget(Caption(".lblText", text_, this), 1, 0);
  grid->addWidget(text_, 1, 1, 1, 3);
  grid->addWidget(Caption(".lblRepairBy", repair_by_, this), 2, 0);
  grid->addWidget(repair_by_, 2, 1, 1, 3);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);

  ok_ = new QPushButton(QStringLiteral(".btnOK"), this);
  ok_->setObjectName("btnOK");
  ok_->setDefault(true);
  cancel_ = new QPushButton(QStringLiteral(".btnCancel"), this);
  cancel_->setObjectName("btnCancel");
  // Without this, Cancel would become the default button when it has the focus, and Enter would
  // drop the entry.
  cancel_->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(ok_, &QPushButton::clicked, this, Guard([this] { Ok(); }));
  connect(cancel_, &QPushButton::clicked, this, Guard([this] { CancelEntry(); }));
}

// The binder is a child of the dialog and would otherwise be deleted by the base class, after the
// table and data source members are already gone. It is therefore deleted first, by hand.
TfrmRepairLog::~TfrmRepairLog() {
  delete binder_;
  // An entry neither posted nor cancelled is dropped with the dialog.
  if (tblRepairLog.State() == kvdb::db::dsInsert || tblRepairLog.State() == kvdb::db::dsEdit)
    kvdb::ui::Guarded([this] { tblRepairLog.Cancel(); });
  dsRepairLog.SetDataSet(nullptr);
  tblRepairLog.Close();
}

void TfrmRepairLog::OnShow() { date_->setFocus(); }

// UpdateRecord() comes before Post() so that the editors' contents are in the record when it is
// posted. If either throws, accept() is not reached and the dialog stays open.
void TfrmRepairLog::Ok() {
  binder_->UpdateRecord();
  if (tblRepairLog.State() == kvdb::db::dsInsert || tblRepairLog.State() == kvdb::db::dsEdit) tblRepairLog.Post();
  accept();
}

void TfrmRepairLog::CancelEntry() {
  if (tblRepairLog.State() == kvdb::db::dsInsert || tblRepairLog.State() == kvdb::db::dsEdit) tblRepairLog.Cancel();
  reject();
}

void TfrmRepairLog::keyPressEvent(QKeyEvent* event) {
  // The dialog has no cancel key.
  if (event->key() == Qt::Key_Escape) {
    // The base dialog would answer Esc with reject(); accepting the event here also keeps it from
    // passing on to a parent widget.
    event->accept();
    return;
  }
  TBasicForm::keyPressEvent(event);
}

void ShowRepairLog(Tdm& data, int32_t entry_id, int32_t item_id) {
  TfrmRepairLog dialog(data, entry_id, item_id, QApplication::activeWindow());
  dialog.exec();
}

}  // namespace korvalo
