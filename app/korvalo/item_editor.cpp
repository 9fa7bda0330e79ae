// The item editor: its datasets, pages and commands.
#include "app/korvalo/item_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QDateEdit>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTextCharFormat>
#include <QTextEdit>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <stdexcept>

#include "app/common/caption_translation.h"
#include "app/common/qt_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/backup_commands.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/file_icons.h"
#include "app/korvalo/icons.h"
#include "app/korvalo/item_report.h"
#include "app/korvalo/lookup_list_editor.h"
#include "app/korvalo/picture_control.h"
#include "app/korvalo/picture_grid.h"
#include "app/korvalo/repair_log_dialog.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "platform/db/field.h"
#include "platform/report/report_preview.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/data_set_model.h"
#include "platform/ui/field_binder.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/lookup_list_model.h"
#include "platform/ui/navigator_actions.h"
#include "platform/ui/rich_text_qt.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::db::TField;
using kvdb::ui::FromEngineText;
using kvdb::ui::Guard;
using kvdb::ui::Guarded;
using kvdb::ui::Services;
using kvdb::ui::ToEngineText;

namespace {

// Shows one stored item in a tabbed window and writes its edits, pictures, repair entries,
// appraisals, user fields and attachments to their tables. The constructor attaches the tables,
// ties the detail tables to the item through IITEM and binds the editors to the item's data
// source. Typed values travel from editor to binder to record buffer, and reach the table when
// that dataset is posted. Detail rows need the item's key, so the commands that add them first
// call EnsureItemStored. Datasets that stay closed at start are opened by the page or command that
// needs them. Moving to another item refills the repair and attachment lists.
constexpr const char* kNameMissing = "Item name must be entered";
// Both roles hold the same number, which does no harm because one is used on the attachment list's
// entries and the other on the repair grid's cells. Each keeps the row's key, so a command can
// find the record again without relying on its position.
constexpr int kAttachmentRole = Qt::UserRole;
constexpr int kRepairLogRole = Qt::UserRole;

// True while the dataset holds a row that is being changed or added and could be posted or
// cancelled. The callers test this before Post or Cancel, so a dataset that is only being browsed
// is left alone.
bool Editing(const kvdb::db::TDataSet& ds) {
  return ds.State() == kvdb::db::dsEdit || ds.State() == kvdb::db::dsInsert;
}

// Dates are counted in days from 30 December 1899, so 15 March 2023 is 45000. The result is a
// whole number: the date without a time of day.
double Today() { return double(QDate(1899, 12, 30).daysTo(QDate::currentDate())); }

QDate DateOf(double days) { return QDate(1899, 12, 30).addDays(qint64(std::floor(days))); }

// Keys start with a dot, and the object name is the key without it: ".lblItemName" makes a label
// named "lblItemName". The text stays the key itself at this point. The buddy lets the label's
// mnemonic move the focus to the editor.
QLabel* Caption(const char* key, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(key), parent);
  label->setObjectName(QString::fromLatin1(key + 1));
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setBuddy(buddy);
  return label;
}

QDoubleSpinBox* MoneyBox(QWidget* parent) {
  auto* box = new QDoubleSpinBox(parent);
  box->setDecimals(2);
  // The range has to be set: a QDoubleSpinBox starts with 0 to 99.99 and pulls larger or negative
  // values into its range. With these limits a price up to 100,000,000,000 in either direction is
  // shown as it is stored.
  box->setRange(-1e11, 1e11);
  box->setGroupSeparatorShown(true);
  box->setAlignment(Qt::AlignRight);
  box->setButtonSymbols(QAbstractSpinBox::NoButtons);
  return box;
}

// Restores the cursor whatever way the work ends.
struct WaitCursor {
  // The destructor also runs when an exception leaves the scope, so a file that cannot be read in
  // AddAttachment does not leave the wait cursor behind.
  WaitCursor() { SetWaitCursor(); }
  ~WaitCursor() { RestoreCursor(); }
};

// Throws with the file's name and the system's reason when the file cannot be opened, so callers
// handle no error value. An empty file is no error and gives an empty array.
QByteArray ReadWholeFile(const QString& file_name) {
  QFile file(file_name);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("Cannot read " + ToEngineText(file_name) + ": " + ToEngineText(file.errorString()));
  return file.readAll();
}

// Converts signed or unsigned char alike to the 0 to 255 range the blob field takes. The length
// comes from the array, so zero bytes inside the data are kept.
std::vector<uint8_t> Bytes(const QByteArray& data) { return std::vector<uint8_t>(data.begin(), data.end()); }

// The appraisal grid's dates and values as the user's locale writes them;
// editing a cell still starts from the engine's text.
class TAppraisalDelegate : public kvdb::ui::DataSetItemDelegate {
 public:
  TAppraisalDelegate(kvdb::ui::DataSetTableModel* model, bool money, QObject* parent)
      : DataSetItemDelegate(model, parent), money_(money) {}

  // Only the painted text changes; the model's value is left as it is. A money cell reading
  // "1234.5" is parsed in the C locale and shown with two decimals, as 1,234.50 in an English
  // locale. Text that is no number or no ISO date is shown unchanged rather than hidden, and an
  // empty cell stays empty.
  QString displayText(const QVariant& value, const QLocale& locale) const override {
    const QString text = value.toString();
    if (text.isEmpty()) return text;
    if (money_) {
      bool ok = false;
      const double amount = text.toDouble(&ok);
      return ok ? locale.toString(amount, 'f', 2) : text;
    }
    const QDate date = QDate::fromString(text, Qt::ISODate);
    // Dates follow the caption locale, while amounts above use the locale the view hands in.
    return date.isValid() ? CaptionLocale().toString(date, QLocale::ShortFormat) : text;
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    DataSetItemDelegate::initStyleOption(option, index);
    if (money_) option->displayAlignment = Qt::AlignRight | Qt::AlignVCenter;
  }

 private:
  bool money_;
};

// The kinds of user field the inspector offers a row for.
enum class UserFieldKind { None, Text, Integer, Check, Money, Stamp };

// Decides which editor BuildUserFields makes for a column. The three integer types share one spin
// box and the three date types one date and time editor. Any type not listed gives None, and its
// column gets no row in the inspector.
UserFieldKind KindOf(kvdb::db::TFieldType type) {
  switch (type) {
    case kvdb::db::ftString: return UserFieldKind::Text;
    case kvdb::db::ftSmallint:
    case kvdb::db::ftInteger:
    case kvdb::db::ftWord: return UserFieldKind::Integer;
    case kvdb::db::ftBoolean: return UserFieldKind::Check;
    case kvdb::db::ftCurrency: return UserFieldKind::Money;
    case kvdb::db::ftDate:
    case kvdb::db::ftDateTime:
    case kvdb::db::ftTimeStamp: return UserFieldKind::Stamp;
    default: return UserFieldKind::None;
  }
}

// The description's formatting commands: what its stored form keeps.
QToolBar* BuildTextFormatBar(QTextEdit* edit, QWidget* parent) {
  auto* bar = new QToolBar(parent);
  bar->setObjectName("TextFormatBar");
  bar->setIconSize(QSize(16, 16));
  // Letters in their own style, the same on every desktop: icons from the
  // desktop's theme would look different from one desktop (and button) to
  // the next, and some themes lack them.
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // Makes one checkable button. Toggling builds a format holding just the one property that
  // `apply` sets and merges it, so making a selection bold leaves its italics, size and colour
  // alone. `apply` is copied into the connection because this helper is gone by the time the
  // button is pressed.
  auto toggle = [&](const QString& text, const char* name, auto apply) {
    QAction* a = bar->addAction(text);
    a->setObjectName(QString::fromLatin1(name));
    a->setToolTip(text);
    a->setCheckable(true);
    QObject::connect(a, &QAction::toggled, edit, [edit, apply](bool on) {
      QTextCharFormat format;
      apply(format, on);
      edit->mergeCurrentCharFormat(format);
    });
    return a;
  };
  QAction* bold = toggle(QStringLiteral("B"), "actBold",
                         [](QTextCharFormat& f, bool on) { f.setFontWeight(on ? QFont::Bold : QFont::Normal); });
  QFont bold_font = bar->font();
  bold_font.setBold(true);
  bold->setFont(bold_font);
  QAction* italic = toggle(QStringLiteral("I"), "actItalic", [](QTextCharFormat& f, bool on) { f.setFontItalic(on); });
  QFont italic_font = bar->font();
  italic_font.setItalic(true);
  italic->setFont(italic_font);
  QAction* underline =
      toggle(QStringLiteral("U"), "actUnderline", [](QTextCharFormat& f, bool on) { f.setFontUnderline(on); });
  QFont underline_font = bar->font();
  underline_font.setUnderline(true);
  underline->setFont(underline_font);
  auto* size = new QSpinBox(bar);
  size->setObjectName("edFontSize");
  size->setRange(6, 72);
  size->setValue(10);
  // Keeps the size box out of the Tab order; it takes the focus only when it is clicked.
  size->setFocusPolicy(Qt::ClickFocus);
  bar->addWidget(size);
  QObject::connect(size, &QSpinBox::valueChanged, edit, [edit](int points) {
    QTextCharFormat format;
    format.setFontPointSize(points);
    edit->mergeCurrentCharFormat(format);
  });
  QAction* colour = bar->addAction(QStringLiteral("A"));
  colour->setObjectName("actColor");
  QObject::connect(colour, &QAction::triggered, edit, [edit] {
    const QColor chosen = QColorDialog::getColor(edit->textColor(), edit);
    // A cancelled colour dialog returns an invalid colour, which has to be ignored or the text
    // would lose the colour it has.
    if (chosen.isValid()) edit->setTextColor(chosen);
  });
  bar->addSeparator();
  const struct {
    const char* text;
    const char* name;
    Qt::Alignment align;
  } aligns[] = {{"L", "actAlignLeft", Qt::AlignLeft},
                {"C", "actAlignCenter", Qt::AlignHCenter},
                {"R", "actAlignRight", Qt::AlignRight}};
  for (const auto& a : aligns) {
    QAction* action = bar->addAction(QString::fromLatin1(a.text));
    action->setObjectName(QString::fromLatin1(a.name));
    // The lambda captures this copy by value. `aligns` is a local array and no longer exists when
    // the button is pressed.
    const Qt::Alignment align = a.align;
    QObject::connect(action, &QAction::triggered, edit, [edit, align] { edit->setAlignment(align); });
  }
  // The buttons follow the text under the cursor.
  QObject::connect(edit, &QTextEdit::currentCharFormatChanged, bar,
                   [bold, italic, underline, size](const QTextCharFormat& f) {
                     // The signals are blocked while the buttons are set from the text. Without
                     // this, moving the cursor into bold text would fire the toggled signal, and
                     // the handler would write the format back into the text the user only walked
                     // through.
                     const QSignalBlocker b1(bold), b2(italic), b3(underline), b4(size);
                     bold->setChecked(f.fontWeight() >= QFont::Bold);
                     italic->setChecked(f.fontItalic());
                     underline->setChecked(f.fontUnderline());
                     // A point size of 0 means the text carries no size of its own, so the box
                     // keeps its last number. Fractions are cut: 10.5 shows as 10.
                     if (f.fontPointSize() > 0) size->setValue(int(f.fontPointSize()));
                   });
  return bar;
}

}  // namespace

// Turns a stored title into a bare file name. "../x" gives "x" and "a/b" gives "b"; a title of
// "..." loses its dots, ends up empty and becomes "attachment". Both OpenAttachment and
// SaveAttachment take their names from here, so a change affects what is written in either case.
QString AttachmentFileName(const QString& title) {
  // Stored titles are data: "../x", "a/b" or control characters must not
  // choose where the file goes or what its name holds.
  QString name = title;
  // Backslashes count as separators too, since a title may come from a system that uses them.
  // lastIndexOf gives -1 when there is none, and the maximum then picks the other separator or
  // leaves -1, meaning nothing is cut.
  const qsizetype cut = std::max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  if (cut >= 0) name = name.mid(cut + 1);
  QString plain;
  for (QChar c : name)
    if (c.unicode() >= 0x20 && c.unicode() != 0x7F && c.category() != QChar::Other_Control) plain.append(c);
  // Trimming comes before the dots are removed, so spaces ahead of a leading dot cannot keep it in
  // place. Without leading dots the file is not hidden on Unix-like systems.
  plain = plain.trimmed();
  while (plain.startsWith('.')) plain.remove(0, 1);
  if (plain.isEmpty()) plain = QStringLiteral("attachment");
  return plain;
}

// ---- TItemTable ----

void TItemTable::InternalEdit() {
  // Tries once more when the engine reports that the record's key changed or the record was
  // deleted. Other engine errors pass straight through. The second attempt stands inside the
  // handler without a try of its own, so if it fails too, that error reaches the caller.
  try {
    kvdb::TKVDBTable::InternalEdit();
  } catch (const kvdb::EKVDBEngineError& e) {
    // The bare `throw` here and below passes on the engine's original exception, so the caller
    // sees the first error code and not a new one.
    if (e.ErrorCode() != kvdb::KVDB_KEYORRECDELETED) throw;
    // The row as it is stored now, shown; a row that is gone (the refresh
    // then stands on another one) stays refused.
    const kvdb::db::Value key = FieldByName("IITEM")->GetValue();
    // The key is read before this call because the refresh may leave the table on another row.
    // Comparing afterwards makes sure that the edit starts on the item the user was looking at and
    // not on its neighbour.
    Refresh();
    if (IsEmpty() || !(FieldByName("IITEM")->GetValue() == key)) throw;
    kvdb::TKVDBTable::InternalEdit();
  }
}

// ---- TLookupCombo ----

TLookupCombo::TLookupCombo(const std::string& table_name, const std::string& list_field, const std::string& key_field,
                           QWidget* parent)
    : QWidget(parent), table_name_(table_name), list_field_(list_field), key_field_(key_field) {
  setObjectName(QString::fromStdString("cb" + table_name));
  combo_ = new QComboBox(this);
  combo_->setObjectName(QString::fromStdString("cmb" + table_name));
  // The combo takes the spare width and asks for room for 12 characters, whatever the length of
  // its entries. Without the adjust policy one long lookup text could widen the whole column.
  combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  combo_->setMinimumContentsLength(12);
  combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  button_ = new QToolButton(this);
  button_->setObjectName(QString::fromStdString("btn" + table_name));
  button_->setText(QStringLiteral("\u2026"));
  // Clicking the button leaves the focus where it was, and Tab goes from one combo to the next
  // without stopping at the buttons.
  button_->setFocusPolicy(Qt::NoFocus);
  const QString hint = QStringLiteral("Dobbelt click to edit lookup list");
  combo_->setToolTip(hint);
  button_->setToolTip(hint);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(combo_, 1);
  layout->addWidget(button_);
  // Mouse events go to the inner combo and not to this widget, so the double click can be noticed
  // only through an event filter.
  combo_->installEventFilter(this);
  connect(button_, &QToolButton::clicked, this, &TLookupCombo::editLookupList);
}

// A double click on the combo and a click on the button lead to the same signal. Returning true
// consumes the event, so the combo does not handle the double click as well.
bool TLookupCombo::eventFilter(QObject* watched, QEvent* event) {
  if (watched == combo_ && event->type() == QEvent::MouseButtonDblClick) {
    emit editLookupList();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// ---- TfrmItem ----

TfrmItem::TfrmItem(Tdm& data, QWidget* parent) : TBasicForm(parent), data_(data) {
  setObjectName("frmItem");
  setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowIcon(KvIcon("korvalo"));
  setAcceptDrops(true);
  resize(960, 760);

  struct Component {
    kvdb::TKVDBTable& table;
    kvdb::db::TDataSource& source;
    const char* name;
    const char* index;
    bool detail;
    bool open_now;  // the components opened with the window
  };
  // ITEM stands first because the detail tables are tied to dsItem, and the open loop follows the
  // same order, so the master is open before its details. An empty index name leaves the table's
  // default order. The last three tables stay closed until their page is entered or a command
  // needs them.
  const Component components[] = {
      {tblItem, dsItem, "ITEM", "", false, true},
      {tblImages, dsImages, "IMAGES", "ITEM", true, true},
      {tblCategory, dsCategory, "CATEGORY", "CATEGORY", false, true},
      {tblLocation, dsLocation, "LOCATION", "", false, true},
      {tblWarranty, dsWarranty, "WARRANTY", "", false, true},
      {tblPurchaseMethod, dsPurchaseMethod, "PURCHASEMETHOD", "PURCHASEMETHOD", false, true},
      {tblPurchaseFrom, dsPurchaseFrom, "PURCHASEFROM", "", false, true},
      {tblStatus, dsStatus, "STATUS", "STATUS", false, true},
      {tblCondition, dsCondition, "CONDITION", "CONDITION", false, true},
      {tblRepairLog, dsRepairLog, "REPAIRLOG", "ITEM", true, true},
      {tblAPPRAISAL, dsAPPRAISAL, "APPRAISAL", "ITEM", true, false},
      {tblUdf, dsUdf, "UDF", "ITEM", true, false},
      {tblAttachment, dsAttachment, "ATTACHMENT", "ITEM", true, false},
  };
  for (const Component& c : components) {
    c.source.SetDataSet(&c.table);
    data_.AttachTable(c.table, c.name);
    if (*c.index) c.table.SetIndexName(c.index);
    if (c.detail) {
      // With the master source set, a detail table shows only the rows whose IITEM equals that of
      // the current item, and it follows when the item changes.
      c.table.SetMasterSource(&dsItem);
      c.table.SetMasterFields("IITEM");
    }
  }
  for (const Component& c : components)
    if (c.open_now) c.table.Open();
  // The user table belongs to the data module and not to this window. It is opened only if nobody
  // has done so, and the destructor just detaches dsUser from it instead of closing it.
  if (!data_.tblUser.Active()) data_.tblUser.Open();
  dsUser.SetDataSet(&data_.tblUser);

  // The handlers are attached after the tables are open, so opening them does not run code that
  // reaches for the editors and pages, which are built further down.
  tblItem.BeforePost = [this](kvdb::db::TDataSet&) { BeforeItemPost(); };
  tblItem.AfterInsert = [this](kvdb::db::TDataSet&) { UpdateSaveEnabled(); };
  tblItem.AfterEdit = [this](kvdb::db::TDataSet&) { UpdateSaveEnabled(); };
  tblItem.AfterPost = [this](kvdb::db::TDataSet&) {
    UpdateSaveEnabled();
    SetMovingCaption();
  };
  tblItem.AfterScroll = [this](kvdb::db::TDataSet&) { ItemScrolled(); };
  // An appraisal being typed is a change Save keeps as well.
  for (auto* event :
       {&tblAPPRAISAL.AfterEdit, &tblAPPRAISAL.AfterInsert, &tblAPPRAISAL.AfterPost, &tblAPPRAISAL.AfterCancel})
    *event = [this](kvdb::db::TDataSet&) { UpdateSaveEnabled(); };

  // The binder must exist before the pages, since each page builder binds its editors to it.
  // BuildActions also comes first, because the page menus look their actions up by key.
  binder_ = new kvdb::ui::FieldBinder(&dsItem, this);
  binder_->SetDateRefusedText(TranslateText(QStringLiteral(".msgDateNotRead")));
  BuildActions();

  pages_ = new QTabWidget(this);
  pages_->setObjectName("pcItem");
  pages_->addTab(BuildGeneralPage(), QStringLiteral(".tabGeneral"));
  // A page of notes that the window never shows.
  auto* notes = new QWidget(this);
  notes->setObjectName("tabNotes");
  pages_->addTab(notes, QStringLiteral(".tabNotes"));
  // The index depends on the order of the addTab calls: 0 is the general page and 1 the notes
  // page. Adding a tab before this one would hide a different page.
  pages_->setTabVisible(1, false);
  pages_->addTab(BuildPicturesPage(), QStringLiteral(".tabImages"));
  pages_->addTab(BuildRepairLogPage(), QStringLiteral(".tabRepairLog"));
  pages_->addTab(BuildAppraisalPage(), QStringLiteral(".tabAppraisal"));
  pages_->addTab(BuildUserFieldPage(), QStringLiteral(".tabUserFields"));
  pages_->addTab(BuildAttachmentPage(), QStringLiteral(".tabAttachment"));
  pages_->setCurrentIndex(0);
  // Connected only after the tabs are added and the first one is chosen. Otherwise PageChanged
  // would already run while the window is being built.
  connect(pages_, &QTabWidget::currentChanged, this, [this](int index) { Guarded([&] { PageChanged(index); }); });

  auto* menu_bar = new QMenuBar(this);
  QMenu* file = menu_bar->addMenu(QStringLiteral(".mnuFile"));
  file->setObjectName("mnuFile");
  file->addAction(Action(".mnuSave"));
  file->addAction(Action(".mnuSaveAndClose"));
  file->addSeparator();
  file->addAction(Action(".mnuPrintItem"));
  file->addAction(Action(".mnuPreview"));
  file->addSeparator();
  file->addAction(Action(".mnuClose"));
  QMenu* record = menu_bar->addMenu(QStringLiteral(".mnuRecord"));
  record->setObjectName("mnuRecord");
  for (const char* key : {".mnuFirst", ".mnuPrior", ".mnuNext", ".mnuLast"}) record->addAction(Action(key));
  QMenu* functions = menu_bar->addMenu(QStringLiteral(".mnuFunctions"));
  functions->setObjectName("mnuFunctions");
  for (const char* key : {".mnuAddImage", ".mnuAddRepairLog", ".mnuAddFile", ".mnuAddAppraisal"})
    functions->addAction(Action(key));

  tool_bar_ = new QToolBar(this);
  tool_bar_->setObjectName("ItemToolBar");
  tool_bar_->setIconSize(QSize(32, 32));
  tool_bar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  tool_bar_->addAction(Action("tbSaveAndClose"));
  tool_bar_->addAction(Action(".mnuSave"));
  tool_bar_->addAction(Action(".mnuPrintItem"));
  tool_bar_->addAction(Action(".mnuPreview"));
  tool_bar_->addSeparator();
  for (const char* key : {".mnuAddImage", ".mnuAddFile", ".mnuAddRepairLog"}) tool_bar_->addAction(Action(key));

  auto* layout = new QVBoxLayout(this);
  layout->setMenuBar(menu_bar);
  layout->setContentsMargins(6, 0, 6, 6);
  layout->addWidget(tool_bar_);
  layout->addWidget(pages_, 1);

  UpdateSaveEnabled();
  Action(".mnuSave")->setEnabled(false);
  qApp->installEventFilter(this);
  // User fields are posted when the focus leaves the inspector, also when it leaves the
  // application and `now` is null. Moving from one field to another inside it posts nothing, so
  // the whole group is stored in one go. A null `old` means the focus came from outside the
  // application.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    if (old == nullptr || inspector_ == nullptr || !inspector_->isAncestorOf(old)) return;
    if (now != nullptr && inspector_->isAncestorOf(now)) return;
    Guarded([this] { PostUserFields(); });
  });
}

TfrmItem::~TfrmItem() {
  // The application object outlives this window. The filter and the focus connection are removed
  // first, because deleting the child widgets below changes the focus and would otherwise call
  // into a half-destroyed window.
  qApp->removeEventFilter(this);
  disconnect(qApp, nullptr, this, nullptr);
  // The handlers capture `this` and the Cancel and Close calls below can fire them, by which time
  // the editors they use are deleted.
  tblItem.BeforePost = nullptr;
  tblItem.AfterInsert = nullptr;
  tblItem.AfterEdit = nullptr;
  tblItem.AfterPost = nullptr;
  tblItem.AfterScroll = nullptr;
  for (auto* event :
       {&tblAPPRAISAL.AfterEdit, &tblAPPRAISAL.AfterInsert, &tblAPPRAISAL.AfterPost, &tblAPPRAISAL.AfterCancel})
    *event = nullptr;
  tblUdf.BeforeInsert = nullptr;
  // What shows or edits the datasets goes before they do.
  while (!children().isEmpty()) delete children().first();
  for (kvdb::TKVDBTable* t : std::initializer_list<kvdb::TKVDBTable*>{
           &tblAttachment, &tblUdf, &tblAPPRAISAL, &tblRepairLog, &tblImages, &tblCondition, &tblStatus,
           &tblPurchaseFrom, &tblPurchaseMethod, &tblWarranty, &tblLocation, &tblCategory, &tblItem}) {
    // A pending edit is cancelled, not posted, before its table closes. The guard keeps an
    // exception from leaving the destructor. Details come before ITEM in the list, so the master
    // closes last.
    Guarded([t] {
      if (Editing(*t)) t->Cancel();
    });
    t->Close();
  }
  dsUser.SetDataSet(nullptr);
}

// Creates a command, registers it under its lower-cased key and returns it, so the caller can add
// a shortcut or another text. An empty handler leaves the action unconnected. Adding the action to
// the window itself is what makes its shortcut work even if no menu or tool bar shows it.
QAction* TfrmItem::MakeAction(const QString& key, const QString& icon, const std::function<void()>& handler) {
  auto* action = new QAction(key, this);
  action->setObjectName(key.startsWith('.') ? key.mid(1) : key);
  if (!icon.isEmpty()) action->setIcon(KvIcon(icon));
  if (handler) connect(action, &QAction::triggered, this, Guard(handler));
  action->setShortcutContext(Qt::WindowShortcut);
  addAction(action);
  actions_.insert(key.toLower(), action);
  return action;
}

// Lookup ignores case and gives null for an unknown key. Menus and tool bars take the result
// unchecked, so an action has to be made in BuildActions before a page builder or the constructor
// asks for it.
QAction* TfrmItem::Action(const QString& key) const { return actions_.value(key.toLower(), nullptr); }

void TfrmItem::BuildActions() {
  MakeAction(".mnuSave", "save", [this] { Save(); })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  QAction* save_close = MakeAction(".mnuSaveAndClose", "save_close", [this] { SaveAndClose(); });
  // The main Enter key and the one on the number pad are different keys in Qt, so both are listed.
  save_close->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
  // The tool bar has an entry of its own because its caption differs from the menu's.
  // UpdateSaveEnabled has to name both keys to keep the two in step.
  MakeAction("tbSaveAndClose", "save_close", [this] { SaveAndClose(); })->setText(QStringLiteral(".lblSaveAndClose"));
  MakeAction(".mnuClose", "close", [this] { close(); });
  // The report shows the stored item; Print reads it afresh and prints at
  // once, whether or not it was previewed.
  MakeAction(".mnuPreview", "report", [this] {
    // The report object is made at the first preview or print and then kept for as long as the
    // window lives.
    if (!report_) report_ = std::make_unique<TItemReport>();
    report_->Preview(ItemId(), this);
  });
  MakeAction(".mnuPrintItem", "print", [this] {
    if (!report_) report_ = std::make_unique<TItemReport>();
    const std::optional<kvdb::report::PreparedReport> pages = report_->Prepare(ItemId());
    // An empty result means there is nothing to print, and the command ends quietly.
    if (pages) kvdb::report::PrintReport(*pages, this);
  })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
  MakeAction(".mnuAddImage", "add_image", [this] {
    const auto file =
        Services().OpenFileName(TranslateText(QStringLiteral(".mnuAddImage")), QString(), PictureFileFilter());
    if (file && !file->isEmpty()) AddImage(*file);
  })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
  MakeAction(".mnuDeleteImage", "delete_image", [this] { DeleteImage(); });
  MakeAction(".mnuAddRepairLog", "add_repair", [this] { AddRepairLog(); });
  MakeAction(".mnuAddFile", "add_file", [this] {
    const auto file = Services().OpenFileName(TranslateText(QStringLiteral(".mnuAddFile")), QString(),
                                              TranslateText(QStringLiteral(".lblAllFiles")));
    if (file && !file->isEmpty()) AddAttachment(*file);
  });
  // Appraisals are entered in their grid only.
  MakeAction(".mnuAddAppraisal", "", [this] { AddAppraisal(); });
  MakeAction("repairDelete", "delete_item", [this] { DeleteRepairLog(); })->setText(QStringLiteral(".mnuDelete"));
  MakeAction("attachmentDelete", "delete_item", [this] { DeleteAttachment(); })->setText(QStringLiteral(".mnuDelete"));
  MakeAction(".mnuSaveAttachment", "save", [this] { SaveAttachment(); });
  MakeAction(".mnuHelp", "", [] {
    bool call_help = false;
    HtmlHelp().HelpHandler(HELP_FINDER, 0, call_help);
  })->setShortcut(Qt::Key_F1);

  // The record commands: the navigator's, under the menu's captions. Moving
  // posts the row first, so the name rule applies there too.
  navigator_ = new kvdb::ui::NavigatorActions(&dsItem, this);
  const struct {
    QAction* action;
    const char* key;
    const char* icon;
  } record[] = {{navigator_->first, ".mnuFirst", "first"},
                {navigator_->prior, ".mnuPrior", "prior"},
                {navigator_->next, ".mnuNext", "next"},
                {navigator_->last, ".mnuLast", "last"}};
  for (const auto& r : record) {
    r.action->setText(QString::fromLatin1(r.key));
    r.action->setObjectName(QString::fromLatin1(r.key + 1));
    r.action->setIcon(KvIcon(r.icon));
    // The navigator's actions are entered under the menu keys as well, so the Record menu finds
    // them through Action like the commands made here. Their handlers and enabled state stay with
    // the navigator.
    actions_.insert(QString::fromLatin1(r.key).toLower(), r.action);
  }
}

// Makes one lookup field complete: the combo, the model that lists the table's rows and the
// binding to the item. The key field is "I" plus the table name, so CATEGORY is stored through
// ICATEGORY; that name is used in the lookup table and in ITEM alike, and a new lookup has to
// follow it.
TLookupCombo* TfrmItem::AddLookup(const char* table, const char* list_field, kvdb::TKVDBTable& list_table,
                                  kvdb::db::TDataSource& list_source, const char* index) {
  const std::string key = std::string("I") + table;
  auto* box = new TLookupCombo(table, list_field, key, this);
  auto* list = new kvdb::ui::LookupListModel(&list_source, key, list_field, this);
  // The category list keeps its table's own order; the others read sorted.
  list->SetSorted(std::string_view(index) != table);
  list->Reload();
  lists_.push_back(list);
  binder_->Bind(box->Combo(), key, list);
  // The combo carries a plain pointer to its table, which EditLookupForCombo casts back. The type
  // written here and the one read there must stay the same, as nothing checks the cast.
  box->setProperty("listTable", QVariant::fromValue<void*>(&list_table));
  box->setProperty("listModel", QVariant::fromValue<void*>(list));
  connect(box, &TLookupCombo::editLookupList, this, Guard([this, box] { EditLookupForCombo(box); }));
  lookups_.insert(QString::fromLatin1(table), box);
  return box;
}

QWidget* TfrmItem::BuildGeneralPage() {
  auto* page = new QWidget(this);
  page->setObjectName("tabGeneral");
  // Each builder puts its labels into one of these two lists. They end up in caption_columns_,
  // from which AlignCaptions gives each column a common width.
  std::vector<QLabel*> left_captions, right_captions;

  // Creates an editor, binds it to the item's field of that name and files it for Editor(). It
  // starts as a child of the page; the callers move it to its group before calling `row`, because
  // `row` gives the caption the editor's parent at that moment.
  auto line = [&](const char* field, int width_chars = 0) {
    auto* edit = new QLineEdit(page);
    edit->setObjectName(QStringLiteral("ed") + QString::fromLatin1(field));
    if (width_chars > 0) edit->setMinimumWidth(edit->fontMetrics().averageCharWidth() * width_chars);
    binder_->Bind(edit, field);
    edits_.insert(QString::fromLatin1(field), edit);
    return edit;
  };
  auto money = [&](const char* field) {
    QDoubleSpinBox* box = MoneyBox(page);
    box->setObjectName(QStringLiteral("ed") + QString::fromLatin1(field));
    binder_->Bind(box, field);
    money_.insert(QString::fromLatin1(field), box);
    return box;
  };
  auto check = [&](const char* field, const char* caption) {
    auto* box = new QCheckBox(QString::fromLatin1(caption), page);
    box->setObjectName(QStringLiteral("cb") + QString::fromLatin1(field));
    // An item's flag is set or not: a NULL one shows unchecked.
    binder_->Bind(box, field, false);
    checks_.insert(QString::fromLatin1(field), box);
    return box;
  };
  auto form = [](QWidget* owner) {
    auto* f = new QFormLayout(owner);
    f->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return f;
  };
  auto row = [&](QFormLayout* f, const char* key, QWidget* editor, std::vector<QLabel*>& column) {
    QLabel* label = Caption(key, editor, editor->parentWidget());
    column.push_back(label);
    f->addRow(label, editor);
  };

  // The item's own lines, without a group.
  auto* top = new QWidget(page);
  QFormLayout* top_form = form(top);
  top_form->setContentsMargins(10, 6, 10, 0);
  name_ = line("ITEMNAME");
  name_->setParent(top);
  row(top_form, ".lblItemName", name_, left_captions);
  const struct {
    const char* table;
    const char* field;
    const char* index;
    const char* caption;
  } first_lookups[] = {{"CATEGORY", "CATEGORY", "CATEGORY", ".lblCategory"},
                       {"LOCATION", "LOCATION", "", ".lblLocation"},
                       {"STATUS", "STATUS", "STATUS", ".lblStatus"},
                       {"CONDITION", "CONDITION", "CONDITION", ".lblCondition"}};
  // These two arrays run parallel to first_lookups: index 1 is LOCATION in all three. A new lookup
  // has to be put at the same place in each of them, and the loop's limit of 4 raised.
  kvdb::TKVDBTable* first_tables[] = {&tblCategory, &tblLocation, &tblStatus, &tblCondition};
  kvdb::db::TDataSource* first_sources[] = {&dsCategory, &dsLocation, &dsStatus, &dsCondition};
  for (int i = 0; i < 4; ++i) {
    TLookupCombo* box = AddLookup(first_lookups[i].table, first_lookups[i].field, *first_tables[i], *first_sources[i],
                                  first_lookups[i].index);
    box->setParent(top);
    row(top_form, first_lookups[i].caption, box, left_captions);
  }

  // Engraving.
  auto* engraved = new QGroupBox(QStringLiteral(".grpEngraved"), page);
  engraved->setObjectName("grpEngraved");
  QFormLayout* engraved_form = form(engraved);
  QCheckBox* engraved_check = check("ENGRAVED", "Engraved");
  engraved_check->setParent(engraved);
  // The check box carries its own text, so its row gets an empty label. That label joins the
  // caption column too, which puts the box in line with the editors below it.
  engraved_form->addRow(new QLabel(engraved), engraved_check);
  left_captions.push_back(static_cast<QLabel*>(engraved_form->labelForField(engraved_check)));
  QLineEdit* engraved_value = line("ENGRAVEDVALUE");
  engraved_value->setParent(engraved);
  row(engraved_form, ".lblValue", engraved_value, left_captions);

  // Purchase.
  auto* purchase = new QGroupBox(QStringLiteral(".grpPurchaseInfo"), page);
  purchase->setObjectName("grpPurchaseInfo");
  QFormLayout* purchase_form = form(purchase);
  purchase_date_ = new QDateEdit(purchase);
  purchase_date_->setObjectName("edPURCHASEDATE");
  purchase_date_->setCalendarPopup(true);
  purchase_date_->setLocale(CaptionLocale());
  binder_->Bind(purchase_date_, "PURCHASEDATE");
  row(purchase_form, ".lblDate", purchase_date_, left_captions);
  TLookupCombo* from = AddLookup("PURCHASEFROM", "PURCHASEFROM", tblPurchaseFrom, dsPurchaseFrom, "");
  from->setParent(purchase);
  row(purchase_form, ".lblFrom", from, left_captions);
  QDoubleSpinBox* price = money("PURCHASEPRICE");
  price->setParent(purchase);
  row(purchase_form, ".lblPrice", price, left_captions);
  TLookupCombo* method =
      AddLookup("PURCHASEMETHOD", "PURCHASEMETHOD", tblPurchaseMethod, dsPurchaseMethod, "PURCHASEMETHOD");
  method->setParent(purchase);
  row(purchase_form, ".lblMethod", method, left_captions);
  TLookupCombo* warranty = AddLookup("WARRANTY", "CAPTION", tblWarranty, dsWarranty, "");
  warranty->setParent(purchase);
  row(purchase_form, ".lblWarranty", warranty, left_captions);
  QLineEdit* po = line("PURCHASEPO");
  po->setParent(purchase);
  row(purchase_form, ".lblPurchasePo", po, left_captions);

  // Insurance.
  auto* insurance = new QGroupBox(QStringLiteral(".grpInsurance"), page);
  insurance->setObjectName("grpInsurance");
  QFormLayout* insurance_form = form(insurance);
  QCheckBox* insured = check("INSURED", ".lblInsured");
  insured->setParent(insurance);
  insurance_form->addRow(new QLabel(insurance), insured);
  right_captions.push_back(static_cast<QLabel*>(insurance_form->labelForField(insured)));
  for (const auto& [field, key] :
       {std::pair{"INSURENCECOMPANY", ".lblCompany"}, std::pair{"INSURENCEREF", ".lblRef"}}) {
    QLineEdit* edit = line(field);
    edit->setParent(insurance);
    row(insurance_form, key, edit, right_captions);
  }

  // Information.
  auto* information = new QGroupBox(QStringLiteral(".grpInformation"), page);
  information->setObjectName("grpInformation");
  QFormLayout* information_form = form(information);
  for (const auto& [field, key] : {std::pair{"MODEL", ".lblModelStyle"}, std::pair{"SERIALNUMBER", ".lblSerialNumber"},
                                   std::pair{"MANUFACTURER", ".lblManufacturer"}}) {
    QLineEdit* edit = line(field);
    edit->setParent(information);
    row(information_form, key, edit, right_captions);
  }
  quantity_ = new QSpinBox(information);
  quantity_->setObjectName("edQUANTITY");
  // The lowest value shows an empty box: a quantity is at least 1.
  quantity_->setRange(0, INT_MAX);
  quantity_->setAlignment(Qt::AlignRight);
  binder_->Bind(quantity_, "QUANTITY");
  row(information_form, ".lblQuantity", quantity_, right_captions);
  QLineEdit* barcode = line("BARCODE");
  barcode->setParent(information);
  row(information_form, ".lblBarcode", barcode, right_captions);
  owner_ = new QComboBox(information);
  owner_->setObjectName("cmbOwner");
  {
    // Shows the users by full name, while IOWNER in the item stores the user's key. The data
    // source is dsUser, so this list reads the data module's shared table.
    auto* owners = new kvdb::ui::LookupListModel(&dsUser, "IUSER", "FullName", this);
    owners->SetSorted(true);
    owners->Reload();
    lists_.push_back(owners);
    binder_->Bind(owner_, "IOWNER", owners);
  }
  row(information_form, ".lblOwner", owner_, right_captions);
  QLineEdit* website = line("WEBSITE");
  website->setParent(information);
  row(information_form, ".lblWebsite", website, right_captions);
  QDoubleSpinBox* current = money("CURRENTPRICE");
  current->setParent(information);
  row(information_form, ".lblCurrentValue", current, right_captions);

  // The description fills the rest of the page.
  auto* description_label = new QLabel(QStringLiteral(".lblDescription"), page);
  description_label->setObjectName("lblDescription");
  description_ = new QTextEdit(page);
  description_->setObjectName("edDESCRIPTION");
  description_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  description_->setAcceptRichText(true);
  description_label->setBuddy(description_);
  // The description keeps its stored rich-text form; a value that is not
  // rich text shows as plain text.
  binder_->Bind(
      description_, "DESCRIPTION",
      [](QTextEdit* edit, const std::string& stored) {
        // The length is passed along with the pointer, so a stored value holding zero bytes is not
        // cut at the first one.
        kvdb::ui::LoadRtfInto(edit->document(), QByteArray(stored.data(), qsizetype(stored.size())));
      },
      [](const QTextEdit* edit) {
        const QByteArray stored = kvdb::ui::SaveRtfFrom(edit->document());
        return std::string(stored.constData(), size_t(stored.size()));
      });
  text_bar_ = BuildTextFormatBar(description_, page);

  auto* left = new QVBoxLayout;
  left->addWidget(top);
  left->addWidget(engraved);
  left->addWidget(purchase);
  left->addStretch(1);
  auto* right = new QVBoxLayout;
  right->addWidget(information);
  right->addWidget(insurance);
  right->addStretch(1);
  auto* columns = new QHBoxLayout;
  columns->addLayout(left, 1);
  columns->addSpacing(8);
  columns->addLayout(right, 1);
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(columns);
  auto* description_head = new QHBoxLayout;
  description_head->addWidget(description_label);
  description_head->addStretch(1);
  description_head->addWidget(text_bar_);
  layout->addLayout(description_head);
  layout->addWidget(description_, 1);
  caption_columns_ = {left_captions, right_captions};
  return page;
}

QWidget* TfrmItem::BuildPicturesPage() {
  auto* page = new QWidget(this);
  page->setObjectName("tabImages");
  pictures_ = new TPictureGrid(page);
  pictures_->setObjectName("ImagesGrid");
  pictures_->SetDataSource(&dsImages);
  pictures_->SetDataField("IMAGE");
  pictures_->SetColumns(2);
  // The menu is the picture grid's own, and the two commands are added to it. It therefore pops up
  // without a context-menu handler here, unlike the repair and attachment menus.
  picture_menu_ = pictures_->PictureMenu();
  picture_menu_->addAction(Action(".mnuAddImage"));
  picture_menu_->addAction(Action(".mnuDeleteImage"));
  // Files dropped on the grid are taken by the grid itself; this hands them to the same routine
  // the window's dropEvent uses.
  pictures_->OnFilesDropped = [this](const QStringList& files) { DropFiles(files); };
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(pictures_);
  return page;
}

QWidget* TfrmItem::BuildRepairLogPage() {
  auto* page = new QWidget(this);
  page->setObjectName("tabRepairLog");
  // The grid shows a copy of the rows made by LoadRepairLog and is not tied to the dataset. After
  // any change to the table LoadRepairLog has to be called, or the page shows the old state.
  repair_model_ = new QStandardItemModel(0, 4, this);
  const char* captions[] = {".lblDate", ".lblText", ".lblCost", ".lblRepairBy"};
  for (int c = 0; c < 4; ++c) repair_model_->setHeaderData(c, Qt::Horizontal, QString::fromLatin1(captions[c]));
  repair_grid_ = new QTableView(page);
  repair_grid_->setObjectName("grdRepairLog");
  repair_grid_->setModel(repair_model_);
  repair_grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  repair_grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  repair_grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The order of the rows is set by LoadRepairLog, newest first. Letting the header sort would
  // undo that.
  repair_grid_->setSortingEnabled(false);
  repair_grid_->setAlternatingRowColors(true);
  repair_grid_->verticalHeader()->hide();
  repair_grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  repair_grid_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  repair_grid_->setContextMenuPolicy(Qt::CustomContextMenu);
  repair_menu_ = new QMenu(this);
  repair_menu_->setObjectName("pmRepairLog");
  repair_menu_->addAction(Action(".mnuAddRepairLog"));
  repair_menu_->addAction(Action("repairDelete"));
  connect(repair_grid_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { repair_menu_->popup(repair_grid_->viewport()->mapToGlobal(at)); });
  repair_footer_ = new QLabel(page);
  repair_footer_->setObjectName("RepairLogFooter");
  repair_footer_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  repair_footer_->setFrameShape(QFrame::StyledPanel);
  repair_footer_->setMargin(3);
  auto* layout = new QVBoxLayout(page);
  layout->setSpacing(0);
  layout->addWidget(repair_grid_, 1);
  layout->addWidget(repair_footer_);
  // Called last because it uses the model, the grid and the footer made above. The repair table is
  // already open at this point.
  LoadRepairLog();
  return page;
}

QWidget* TfrmItem::BuildAppraisalPage() {
  auto* page = new QWidget(this);
  page->setObjectName("tabAppraisal");
  appraisal_model_ = new kvdb::ui::DataSetTableModel(&dsAPPRAISAL, this);
  appraisal_model_->SetFieldNames({"DATE", "TEXT", "VALUE", "BY"});
  appraisal_model_->SetSortField("DATE");  // the oldest appraisal first
  appraisal_model_->SetEditable(true);
  appraisal_grid_ = new kvdb::ui::DataSetGrid(page);
  appraisal_grid_->setObjectName("grdAppraisal");
  appraisal_grid_->SetDataSetModel(appraisal_model_);
  appraisal_grid_->SetAllowDelete(true);
  appraisal_grid_->SetStretchColumns(true);
  appraisal_grid_->SetColumnWidthWeight(1, 250);
  appraisal_grid_->verticalHeader()->hide();
  // Columns follow the order of SetFieldNames: 0 is DATE and 2 is VALUE. If the fields are
  // reordered, these two numbers and the captions in PageChanged have to be changed with them.
  appraisal_grid_->setItemDelegateForColumn(0, new TAppraisalDelegate(appraisal_model_, false, appraisal_grid_));
  appraisal_grid_->setItemDelegateForColumn(2, new TAppraisalDelegate(appraisal_model_, true, appraisal_grid_));
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(appraisal_grid_);
  return page;
}

QWidget* TfrmItem::BuildUserFieldPage() {
  auto* page = new QWidget(this);
  page->setObjectName("tabUserFields");
  inspector_ = new QScrollArea(page);
  inspector_->setObjectName("Inspector");
  inspector_->setWidgetResizable(true);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(inspector_);
  // A new item gets its key before its first user field is stored.
  tblUdf.BeforeInsert = [this](kvdb::db::TDataSet&) {
    if (!EnsureItemStored()) kvdb::db::Abort();
  };
  return page;
}

QWidget* TfrmItem::BuildAttachmentPage() {
  auto* page = new QWidget(this);
  page->setObjectName("tabAttachment");
  auto* note = new QLabel(QStringLiteral(".lblAttachment1"), page);
  note->setObjectName("lblAttachment1");
  note->setWordWrap(true);
  attachments_ = new QListWidget(page);
  attachments_->setObjectName("lvAttachment");
  attachments_->setViewMode(QListView::IconMode);
  attachments_->setIconSize(QSize(32, 32));
  attachments_->setGridSize(QSize(110, 72));
  attachments_->setResizeMode(QListView::Adjust);
  attachments_->setMovement(QListView::Static);
  attachments_->setWordWrap(true);
  // The list refuses drops so that Qt offers them to the window around it, whose dropEvent then
  // adds the files as attachments.
  attachments_->setAcceptDrops(false);
  attachments_->setContextMenuPolicy(Qt::CustomContextMenu);
  attachment_menu_ = new QMenu(this);
  attachment_menu_->setObjectName("pmAttachment");
  attachment_menu_->addAction(Action(".mnuSaveAttachment"));
  attachment_menu_->addAction(Action("attachmentDelete"));
  attachment_menu_->addAction(Action(".mnuAddFile"));
  connect(attachments_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { attachment_menu_->popup(attachments_->viewport()->mapToGlobal(at)); });
  connect(attachments_, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { Guarded([&] { OpenAttachment(item->data(kAttachmentRole).toInt()); }); });
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(note);
  layout->addWidget(attachments_, 1);
  return page;
}

// Finds a page by its object name and gives null for an unknown one. Code compares pages this way
// rather than by tab index, so tabs can be moved without touching it.
QWidget* TfrmItem::Page(const char* name) const { return pages_->findChild<QWidget*>(QString::fromLatin1(name)); }
QLineEdit* TfrmItem::Editor(const char* field) const { return edits_.value(QString::fromLatin1(field), nullptr); }
QCheckBox* TfrmItem::CheckBox(const char* field) const { return checks_.value(QString::fromLatin1(field), nullptr); }
QDoubleSpinBox* TfrmItem::MoneyEditor(const char* field) const {
  return money_.value(QString::fromLatin1(field), nullptr);
}
TLookupCombo* TfrmItem::LookupCombo(const char* table) const {
  return lookups_.value(QString::fromLatin1(table), nullptr);
}
QWidget* TfrmItem::UserFieldEditor(const std::string& field) const {
  return udf_editors_.value(QString::fromStdString(field).toUpper(), nullptr);
}

// Gives 0 for an item that has no stored key yet: a closed table, an empty one, a new row or a
// null key. Callers use 0 as the sign that detail rows cannot be attached.
int32_t TfrmItem::ItemId() const {
  if (!tblItem.Active() || tblItem.State() == kvdb::db::dsInsert || tblItem.IsEmpty()) return 0;
  TField* id = tblItem.FieldByName("IITEM");
  return id->IsNull() ? 0 : id->AsInteger();
}

// Puts the window on one item, with -1 meaning a new one. Gives false when the id is not found,
// and ShowItem then does not show the window.
bool TfrmItem::OpenItem(int32_t item_id) {
  if (item_id == -1) {
    tblItem.Append();
    tblItem.FieldByName("QUANTITY")->SetAsInteger(1);
    // The quantity is the new row's own: nothing is changed yet.
    tblItem.SetModified(false);
    SetMovingCaption();
    UpdateSaveEnabled();
    return true;
  }
  if (!tblItem.Locate("IITEM", {kvdb::db::Value(item_id)}, 0)) return false;
  SetMovingCaption();
  return true;
}

void TfrmItem::SetMovingCaption() {
  // The caption names the stored record: a new item until it is saved, then
  // its id and name as stored.
  TField* id = tblItem.FieldByName("IITEM");
  if (tblItem.State() == kvdb::db::dsInsert || id->IsNull()) {
    setWindowTitle(TranslateText(QStringLiteral(".mnuAddNewItem")));
    return;
  }
  QString name = stored_name_;
  // While the row is being edited its name field may already hold text that was not saved, so the
  // caption uses the name remembered from the last time the row was read unedited. For item 12
  // with the stored name Lamp the title ends in " (12) : Lamp" until the new name is posted.
  if (tblItem.State() != kvdb::db::dsEdit) {
    TField* field = tblItem.FieldByName("ITEMNAME");
    name = field->IsNull() ? QString() : FromEngineText(field->AsString());
    stored_name_ = name;
  }
  setWindowTitle(TranslateText(QStringLiteral(".lblItem")) + QStringLiteral(" (") + QString::number(id->AsInteger()) +
                 QStringLiteral(") : ") + name);
}

// Runs whenever the item table lands on another row. The null tests cover a scroll that happens
// before those pages are built, and the attachment list is filled only if its table was opened, so
// items can be paged through without reading attachments nobody has looked at.
void TfrmItem::ItemScrolled() {
  SetMovingCaption();
  if (repair_model_ != nullptr) LoadRepairLog();
  if (attachments_ != nullptr && tblAttachment.Active()) LoadAttachmentList();
}

// The three save commands are enabled together when the item or an appraisal has a pending row.
// The appraisal's state is asked only while its table is open, as it stays closed until needed.
void TfrmItem::UpdateSaveEnabled() {
  const bool editing = Editing(tblItem) || (tblAPPRAISAL.Active() && Editing(tblAPPRAISAL));
  for (const char* key : {".mnuSave", ".mnuSaveAndClose", "tbSaveAndClose"})
    if (QAction* a = Action(key)) a->setEnabled(editing);
}

void TfrmItem::BeforeItemPost() {
  // Reads the editor and not the field, so the rule applies to what the user sees. A name of
  // spaces only counts as missing. Because this hangs on BeforePost, it covers Save, moving to
  // another record and storing a new item before its first picture alike.
  if (name_->text().trimmed().isEmpty()) {
    Services().ShowMessage(QString::fromLatin1(kNameMissing));
    kvdb::db::Abort();
  }
}

// Gives a new item its key before a detail row needs one. Only a row in insert state is posted;
// pending edits of a stored item stay pending. If the name is missing, the post is aborted by an
// exception and the caller stops there. False means there is no item to attach to.
bool TfrmItem::EnsureItemStored() {
  if (!tblItem.Active()) return false;
  if (tblItem.State() == kvdb::db::dsInsert) {
    // The typed values are moved into the record before the post; otherwise a new item would be
    // stored without the text of the editor that still has the focus.
    binder_->UpdateRecord();
    tblItem.Post();
  }
  return ItemId() != 0;
}

// The order is user fields, appraisal, item. A first user field of a new item makes BeforeInsert
// store the item on the way, after which the item is no longer in insert state and is posted again
// only if something is still pending. An exception in one step skips the later ones.
void TfrmItem::Save() {
  PostUserFields();
  if (tblAPPRAISAL.Active() && Editing(tblAPPRAISAL)) tblAPPRAISAL.Post();
  binder_->UpdateRecord();
  if (Editing(tblItem)) tblItem.Post();
}

void TfrmItem::SaveAndClose() {
  Save();
  // Not reached when Save throws, so a refused save leaves the window open with the user's input.
  close();
}

void TfrmItem::NextItem() {
  // The editors are emptied into the record first, so the text in the focused editor goes with the
  // row being left. The move itself then posts that row.
  binder_->UpdateRecord();
  tblItem.Next();
}

void TfrmItem::PriorItem() {
  binder_->UpdateRecord();
  tblItem.Prior();
}

// Asking has a side effect: it writes the typed text into the record buffers, which may put the
// item into edit state. Being in edit state alone does not count; the row must also be modified.
// The item, user fields and appraisals are each checked, the latter two only when their tables are
// open.
bool TfrmItem::HasUnsavedChanges() {
  // What is typed but not yet written into the record counts too.
  Guarded([this] {
    binder_->UpdateRecord();
    if (appraisal_grid_ != nullptr) appraisal_grid_->CommitOpenEditor();
  });
  if (Editing(tblItem) && tblItem.Modified()) return true;
  if (tblUdf.Active() && Editing(tblUdf) && tblUdf.Modified()) return true;
  return tblAPPRAISAL.Active() && Editing(tblAPPRAISAL) && tblAPPRAISAL.Modified();
}

void TfrmItem::reject() {
  // Esc, the close box and Close: unsaved changes are not thrown away unasked.
  if (HasUnsavedChanges()) {
    switch (Services().AskYesNoCancel(TranslateText(QStringLiteral(".msgSaveChanges")))) {
      case kvdb::ui::UiServices::Answer::Yes:
        // A save that is refused (no name, say) keeps the window open.
        if (!Guarded([this] { Save(); }) || HasUnsavedChanges()) return;
        break;
      case kvdb::ui::UiServices::Answer::No: break;
      case kvdb::ui::UiServices::Answer::Cancel: return;
    }
  }
  // Reached when nothing was pending, after a successful save, or after No. In the last case the
  // changes are still in the buffers: done cancels the item's, and the destructor cancels the
  // details'.
  TBasicForm::reject();
}

void TfrmItem::done(int result) {
  // Closing discards what was not saved, without a question.
  Guarded([this] {
    if (Editing(tblItem)) tblItem.Cancel();
  });
  TBasicForm::done(result);
}

void TfrmItem::OnShow() {
  if (name_ != nullptr) name_->setFocus();
}

// Measures the captions at each showing rather than when the pages are built, because a label's
// width depends on its final text and font.
void TfrmItem::showEvent(QShowEvent* event) {
  TBasicForm::showEvent(event);
  AlignCaptions();
}

void TfrmItem::AlignCaptions() {
  // The captions of one column share a width, so the editors of its groups
  // line up whatever the language.
  for (std::vector<QLabel*>& column : caption_columns_) {
    // Takes the widest caption of the column and gives that width to the others. Captions wanting
    // 60, 85 and 72 pixels all become 85 wide, so the editors start at the same place in every
    // group box.
    int width = 0;
    for (QLabel* label : column) width = std::max(width, label->sizeHint().width());
    for (QLabel* label : column) label->setMinimumWidth(width);
  }
}

// Installed on the application, so it sees the key presses of every object in the program. The
// window test lets through those that belong to other windows, such as an open menu or dialog. A
// handled key returns true and does not reach the control that has the focus.
bool TfrmItem::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return TBasicForm::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != this) return TBasicForm::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  // Qt marks keys of the number pad with a modifier of their own. Dropping it lets the arrows,
  // Delete and Insert there work like the ones on the main keyboard.
  const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
  // The window sees its keys before its controls.
  if (key->key() == Qt::Key_Escape && mods == Qt::NoModifier) {
    close();
    return true;
  }
  if (mods == Qt::ControlModifier && (key->key() == Qt::Key_Right || key->key() == Qt::Key_Left)) {
    const bool next = key->key() == Qt::Key_Right;
    Guarded([&] { next ? NextItem() : PriorItem(); });
    return true;
  }
  // Applies only when the grid itself has the focus, so Delete keeps its usual meaning in the text
  // editors. The Insert test below works the same way: a key typed in an open cell editor goes to
  // that editor, which is another object.
  if (watched == repair_grid_ && key->key() == Qt::Key_Delete && mods == Qt::NoModifier) {
    Guarded([this] { DeleteRepairLog(); });
    return true;
  }
  if (watched == appraisal_grid_ && key->key() == Qt::Key_Insert && mods == Qt::NoModifier) {
    Guarded([this] { AddAppraisal(); });
    return true;
  }
  return TBasicForm::eventFilter(watched, event);
}

void TfrmItem::AddAppraisal() {
  // A new appraisal: a row dated today, stored at once and edited in place.
  if (!EnsureItemStored()) return;
  // Changing the page comes before opening the table. PageChanged sets the column captions only
  // when it finds the table closed, so opening it here first would leave the grid without them.
  // The Open below is for the case where the page was already the current one.
  if (pages_->currentWidget() != Page("tabAppraisal")) pages_->setCurrentWidget(Page("tabAppraisal"));
  if (!tblAPPRAISAL.Active()) tblAPPRAISAL.Open();
  // A row still being typed is stored before the next one is appended, so each new appraisal
  // starts from a settled table.
  if (Editing(tblAPPRAISAL)) tblAPPRAISAL.Post();
  tblAPPRAISAL.Append();
  tblAPPRAISAL.FieldByName("IITEM")->SetAsInteger(ItemId());
  tblAPPRAISAL.FieldByName("DATE")->SetAsDateTime(Today());
  tblAPPRAISAL.Post();
  appraisal_model_->Reload();
}

void TfrmItem::dragEnterEvent(QDragEnterEvent* event) {
  // Any drag with URLs is accepted at this stage. dropEvent then keeps only local files, so
  // dropping a web link adds nothing.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TfrmItem::dropEvent(QDropEvent* event) {
  QStringList files;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) files << url.toLocalFile();
  event->acceptProposedAction();
  Guarded([&] { DropFiles(files); });
}

void TfrmItem::DropFiles(const QStringList& files) {
  const bool attachments = pages_->currentWidget() == Page("tabAttachment");
  // The current page decides what a file becomes: an attachment on the attachment page, a picture
  // on any other. An exception from one file ends the loop, and the files after it are not added.
  for (const QString& file : files) attachments ? AddAttachment(file) : AddImage(file);
}

// Stores what the page being left still holds, then loads the new page. Posting comes first since
// the repair and user-field tables are reopened here. If a post is refused, its exception skips
// the loading below.
void TfrmItem::PageChanged(int index) {
  QWidget* page = pages_->widget(index);
  // Leaving a page stores what its grid or inspector still holds.
  PostUserFields();
  if (tblAPPRAISAL.Active() && Editing(tblAPPRAISAL) && page != Page("tabAppraisal")) tblAPPRAISAL.Post();
  if (page == Page("tabRepairLog")) {
    // The table is read again at each visit, so entries stored through the repair dialog show up.
    // The position is kept so the current row does not jump.
    ReopenKeepingPosition(tblRepairLog);
    LoadRepairLog();
  } else if (page == Page("tabAppraisal")) {
    // The first visit opens the table and sets the captions; the model needs them only once. On
    // later visits the table is open and the branch does nothing.
    if (!tblAPPRAISAL.Active()) {
      tblAPPRAISAL.Open();
      const char* captions[] = {".lblDate", ".lblText", ".lblValue", ".lblAppraisalBy"};
      for (int c = 0; c < 4; ++c)
        appraisal_model_->setHeaderData(c, Qt::Horizontal, TranslateText(QString::fromLatin1(captions[c])));
    }
  } else if (page == Page("tabUserFields")) {
    // The rows are made anew at each visit because they follow the columns the table has at that
    // time.
    BuildUserFields();
  } else if (page == Page("tabAttachment")) {
    LoadAttachmentList();
  }
}

// ---- pictures ----

void TfrmItem::AddImage(const QString& file_name) {
  const QFileInfo info(file_name);
  // A missing file or a folder, which a drop may contain, is passed over without a message.
  if (!info.exists() || !info.isFile()) return;
  // What the picture control cannot show (not a picture, a picture cut
  // short, an empty file) is not stored as one.
  QString problem;
  const std::optional<QByteArray> bytes = ReadPictureFile(file_name, &problem);
  if (!bytes) {
    Services().ShowMessage(problem);
    return;
  }
  // Comes after the picture has been read, so a file that cannot be used does not cause a new item
  // to be stored.
  if (!EnsureItemStored()) return;
  AppendPictureRow(tblImages, info.absoluteFilePath(), *bytes);
  pictures_->Reload();
}

void TfrmItem::DeleteImage() {
  if (!tblImages.Active() || tblImages.IsEmpty()) return;
  if (!Services().Confirm(QStringLiteral("Delete Image"))) return;
  // Deletes the row the table stands on.
  tblImages.Delete();
  pictures_->Reload();
}

// ---- repair log ----

void TfrmItem::LoadRepairLog() {
  struct Entry {
    double date;
    bool dated;
    QString text, by;
    double cost;
    bool costed;
    int32_t id;
  };
  std::vector<Entry> entries;
  if (tblRepairLog.Active() && tblRepairLog.State() == kvdb::db::dsBrowse) {
    // The field objects are fetched once. Each follows the table's current row, so inside the loop
    // below they read the record being visited.
    TField* date = tblRepairLog.FieldByName("DATE");
    TField* text = tblRepairLog.FieldByName("TEXT");
    TField* cost = tblRepairLog.FieldByName("COST");
    TField* by = tblRepairLog.FieldByName("REPAIRBY");
    TField* id = tblRepairLog.FieldByName("IREPAIRLOG");
    tblRepairLog.ForEachRecord([&](kvdb::db::TDataSet&) {
      entries.push_back({date->IsNull() ? 0.0 : date->AsDateTime(), !date->IsNull(), FromEngineText(text->AsString()),
                         FromEngineText(by->AsString()), cost->IsNull() ? 0.0 : cost->AsCurrency(), !cost->IsNull(),
                         id->AsInteger()});
      return true;
    });
  }
  // The newest entry first.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.date > b.date; });
  // Has to be read before the rows are removed, since that clears the current index. -1 stands for
  // no selection.
  const int32_t current = repair_grid_->currentIndex().isValid()
                              ? repair_model_->item(repair_grid_->currentIndex().row(), 0)->data(kRepairLogRole).toInt()
                              : -1;
  repair_model_->removeRows(0, repair_model_->rowCount());
  const QLocale locale = CaptionLocale();
  double total = 0;
  int current_row = -1;
  for (const Entry& e : entries) {
    QList<QStandardItem*> cells;
    cells << new QStandardItem(e.dated ? locale.toString(DateOf(e.date), QLocale::ShortFormat) : QString());
    cells << new QStandardItem(e.text);
    // A missing cost shows as an empty cell, while a stored zero shows as 0.00; `costed` keeps the
    // two apart. Either one adds 0 to the total.
    auto* cost = new QStandardItem(e.costed ? locale.toString(e.cost, 'f', 2) : QString());
    cost->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    cells << cost;
    cells << new QStandardItem(e.by);
    cells[0]->setData(e.id, kRepairLogRole);
    if (e.id == current) current_row = repair_model_->rowCount();
    repair_model_->appendRow(cells);
    total += e.cost;
  }
  if (current_row >= 0) repair_grid_->selectRow(current_row);
  // The cells show cents but the footer a whole amount, rounded once at the end: 12.40 and 7.35
  // add up to 19.75 and show as 20.
  repair_footer_->setText(
      FormatCaption(TranslateText(QStringLiteral(".lblTotalAmount")), {QString::number(std::llround(total))}));
}

void TfrmItem::AddRepairLog() {
  if (!EnsureItemStored()) return;
  // The dialog writes through the data module and not through this window's table, so the table
  // has to be reopened afterwards to see the new row. -1 asks for a new entry.
  ShowRepairLog(data_, -1, ItemId());
  // The page shows the new entry as a page change would.
  ReopenKeepingPosition(tblRepairLog);
  LoadRepairLog();
  PageChanged(pages_->currentIndex());
}

void TfrmItem::DeleteRepairLog() {
  const QModelIndex current = repair_grid_->currentIndex();
  if (!current.isValid()) return;
  // The key comes from the first cell, where LoadRepairLog put it, and is read before the question
  // is asked. The table's own position does not follow the grid's selection, so the record has to
  // be located by this key before it is deleted.
  const int32_t id = repair_model_->item(current.row(), 0)->data(kRepairLogRole).toInt();
  if (!Services().Confirm(TranslateText(QStringLiteral(".lblDeleteSelected")))) return;
  if (tblRepairLog.Locate("IREPAIRLOG", {kvdb::db::Value(id)}, 0)) tblRepairLog.Delete();
  LoadRepairLog();
}

// ---- user fields ----

void TfrmItem::PostUserFields() {
  if (udf_binder_ != nullptr) udf_binder_->UpdateRecord();
  if (tblUdf.Active() && Editing(tblUdf)) tblUdf.Post();
}

void TfrmItem::BuildUserFields() {
  // The former rows let go of the table before it is read anew.
  delete udf_binder_;
  udf_binder_ = nullptr;
  ReopenKeepingPosition(tblUdf);
  udf_binder_ = new kvdb::ui::FieldBinder(&dsUdf, this);
  udf_binder_->SetDateRefusedText(TranslateText(QStringLiteral(".msgDateNotRead")));
  udf_editors_.clear();
  auto* rows = new QWidget;
  rows->setObjectName("InspectorRows");
  rows->setAutoFillBackground(true);
  QPalette lines = rows->palette();
  // The thin lines of the inspector are the background showing through the one-pixel gaps between
  // cells. The captions and check boxes therefore fill their own background, or the line colour
  // would cover the cell.
  lines.setColor(QPalette::Window, lines.color(QPalette::Button));
  rows->setPalette(lines);
  auto* grid = new QGridLayout(rows);
  grid->setContentsMargins(1, 1, 1, 1);
  grid->setHorizontalSpacing(1);
  grid->setVerticalSpacing(1);
  int row = 0;
  for (int i = 0; i < tblUdf.FieldCount(); ++i) {
    TField* field = tblUdf.Fields(i);
    const QString name = QString::fromStdString(field->FieldName()).toUpper();
    // The row's own key and its link to the item are kept by the program and are not offered for
    // editing.
    if (name == QStringLiteral("IUDF") || name == QStringLiteral("IITEM")) continue;
    QWidget* editor = nullptr;
    switch (KindOf(field->DataType())) {
      case UserFieldKind::Text: {
        auto* edit = new QLineEdit(rows);
        udf_binder_->Bind(edit, field->FieldName());
        editor = edit;
        break;
      }
      case UserFieldKind::Integer: {
        auto* box = new QSpinBox(rows);
        // The whole int range is allowed, as nothing is known about what a user's column holds. A
        // QSpinBox would otherwise stop at 99.
        box->setRange(INT_MIN, INT_MAX);
        box->setAlignment(Qt::AlignRight);
        udf_binder_->Bind(box, field->FieldName());
        editor = box;
        break;
      }
      case UserFieldKind::Check: {
        auto* box = new QCheckBox(rows);
        box->setAutoFillBackground(true);
        udf_binder_->Bind(box, field->FieldName(), false);
        editor = box;
        break;
      }
      case UserFieldKind::Money: {
        QDoubleSpinBox* box = MoneyBox(rows);
        udf_binder_->Bind(box, field->FieldName());
        editor = box;
        break;
      }
      case UserFieldKind::Stamp: {
        auto* edit = new QDateTimeEdit(rows);
        edit->setCalendarPopup(true);
        edit->setLocale(CaptionLocale());
        udf_binder_->Bind(edit, field->FieldName());
        editor = edit;
        break;
      }
      case UserFieldKind::None: break;
    }
    // Columns of a kind without an editor are skipped before `row` is raised, so they leave no gap
    // between the rows.
    if (editor == nullptr) continue;
    editor->setObjectName(QStringLiteral("udf") + name);
    auto* caption = new QLabel(FromEngineText(field->FieldName()), rows);
    caption->setFixedWidth(202);
    caption->setAutoFillBackground(true);
    caption->setMargin(3);
    QPalette face = caption->palette();
    face.setColor(QPalette::Window, face.color(QPalette::Base));
    caption->setPalette(face);
    grid->addWidget(caption, row, 0);
    grid->addWidget(editor, row, 1);
    // Filed under the upper-case name, which is also how UserFieldEditor looks it up.
    udf_editors_.insert(name, editor);
    ++row;
  }
  // `row` is now one past the last line. The empty row there takes the spare height and keeps the
  // fields together at the top.
  grid->setRowStretch(row, 1);
  grid->setColumnStretch(1, 1);
  inspector_->setWidget(rows);  // the former rows go with their widget
}

// ---- attachments ----

void TfrmItem::LoadAttachmentList() {
  if (!tblAttachment.Active()) tblAttachment.Open();
  attachments_->clear();
  if (tblAttachment.State() != kvdb::db::dsBrowse) return;
  TField* title = tblAttachment.FieldByName("TITLE");
  TField* id = tblAttachment.FieldByName("IATTACHMENT");
  TRFindIcon icons;
  tblAttachment.ForEachRecord([&](kvdb::db::TDataSet&) {
    const QString text = FromEngineText(title->AsString());
    // The icon depends on the extension alone, so a neutral name is put in front of it:
    // "report.pdf" asks for "x.pdf" and "a.tar.gz" for "x.gz". The attachment's data is not read
    // for the list.
    icons.SetFileName(QStringLiteral("x.") + QFileInfo(text).suffix());
    auto* entry = new QListWidgetItem(QIcon(icons.LargeIcon()), text, attachments_);
    entry->setData(kAttachmentRole, id->AsInteger());
    return true;
  });
}

void TfrmItem::AddAttachment(const QString& file_name) {
  const QFileInfo info(file_name);
  if (!info.exists() || !info.isFile()) return;
  WaitCursor wait;
  // The file is read before the item is stored, so one that cannot be read does not save a new
  // item along the way.
  const QByteArray bytes = ReadWholeFile(file_name);
  if (!EnsureItemStored()) return;
  if (!tblAttachment.Active()) tblAttachment.Open();
  tblAttachment.Append();
  try {
    tblAttachment.FieldByName("IITEM")->SetAsInteger(ItemId());
    // The title is cut to the first 50 units of the engine's text. It is the name without its
    // folder, so the place the file came from is not stored.
    tblAttachment.FieldByName("TITLE")->SetAsString(ToEngineText(info.fileName()).substr(0, 50));
    tblAttachment.FieldByName("ATTACHMENT")->SetAsBytes(Bytes(bytes));
    tblAttachment.Post();
  } catch (...) {
    // A failure on the way leaves the table in insert state, and LoadAttachmentList would then
    // show an empty list. Cancelling drops the unfinished row before the error goes on to the
    // caller.
    tblAttachment.Cancel();
    throw;
  }
  LoadAttachmentList();
}

void TfrmItem::OpenAttachment(int32_t attachment_id) {
  if (!tblAttachment.Active()) tblAttachment.Open();
  if (!tblAttachment.Locate("IATTACHMENT", {kvdb::db::Value(attachment_id)}, 0)) return;
  const QString title = FromEngineText(tblAttachment.FieldByName("TITLE")->AsString());
  // The data is read before any folder or file is made, so an error here leaves nothing on the
  // disk.
  const std::vector<uint8_t> bytes = tblAttachment.FieldByName("ATTACHMENT")->AsBytes();
  // A folder of its own for every opening, readable by the user only: two
  // attachments of one title never meet, and no other user reads them.
  std::string folder = GetTempDir() + "/korvalo-attachment-XXXXXX";
  // mkdtemp replaces the six X in place, which is why it gets the string's own buffer, and creates
  // the folder with access for its owner only.
  if (::mkdtemp(folder.data()) == nullptr)
    throw std::runtime_error("Cannot make a temporary folder in " + GetTempDir());
  const QString qpath = QString::fromStdString(folder) + QLatin1Char('/') + AttachmentFileName(title);
  // O_EXCL makes the call fail if the name exists already and O_NOFOLLOW refuses a symbolic link,
  // so the data goes into a new file in this folder. The file too can be read and written by its
  // owner only.
  const int fd = ::open(QFile::encodeName(qpath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  const std::string path = ToEngineText(qpath);
  if (fd < 0) throw std::runtime_error("Cannot write " + path);
  size_t written = 0;
  // write may take fewer bytes than offered, so the loop goes on from where the last call stopped.
  // If the first call takes 4096 of 10000 bytes, the next one offers the remaining 5904. An empty
  // attachment skips the loop and leaves an empty file.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("Cannot write " + path);
    }
    written += size_t(n);
  }
  ::close(fd);
  // Remembered before the file is handed over, so the path is known even if no program opens it.
  last_attachment_file_ = qpath;
  // Without a program for the file (no desktop, say) the attachment can
  // still be saved and opened by hand.
  if (!Services().OpenUrl(qpath))
    Services().ShowMessage(TranslateText(QStringLiteral(".msgNoProgramOpens")).arg(title));
}

void TfrmItem::SaveAttachment() {
  QListWidgetItem* entry = attachments_ ? attachments_->currentItem() : nullptr;
  if (entry == nullptr) return;
  if (!tblAttachment.Active()) tblAttachment.Open();
  if (!tblAttachment.Locate("IATTACHMENT", {kvdb::db::Value(entry->data(kAttachmentRole).toInt())}, 0)) return;
  const QString title = FromEngineText(tblAttachment.FieldByName("TITLE")->AsString());
  const auto file =
      Services().SaveFileName(TranslateText(QStringLiteral(".mnuSaveAttachment")),
                              QDir::home().filePath(AttachmentFileName(title)), QStringLiteral("All files (*)"));
  // Covers a cancelled dialog. The attachment's data is read only after this, so cancelling costs
  // no read.
  if (!file || file->isEmpty()) return;
  const std::vector<uint8_t> bytes = tblAttachment.FieldByName("ATTACHMENT")->AsBytes();
  QFile out(*file);
  // The three steps are joined so that any failure gives one error. The flush belongs to them:
  // QFile buffers its writes, and a full disk might not show before the buffer is emptied.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      out.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()) ||
      !out.flush())
    throw std::runtime_error("Cannot write " + ToEngineText(*file) + ": " + ToEngineText(out.errorString()));
}

void TfrmItem::DeleteAttachment() {
  QListWidgetItem* entry = attachments_->currentItem();
  if (!Services().Confirm(QStringLiteral("Delete"))) return;
  // An entry can be the current one without being selected, for example after a click on empty
  // space, so both are required. Locate moves the table to the record that the Delete below
  // removes.
  if (entry != nullptr && entry->isSelected() &&
      tblAttachment.Locate("IATTACHMENT", {kvdb::db::Value(int32_t(entry->data(kAttachmentRole).toInt()))}, 0))
    tblAttachment.Delete();
  LoadAttachmentList();
}

// ---- lookup lists ----

void TfrmItem::EditLookupForCombo(TLookupCombo* box) {
  auto* table = static_cast<kvdb::TKVDBTable*>(box->property("listTable").value<void*>());
  // What the editors hold goes into the row first: the row is shown anew below.
  binder_->UpdateRecord();
  // Closing and opening makes the table read its rows anew, as the list editor works through the
  // data module and not through this table.
  auto reread = [table] {
    table->Close();
    table->Open();
  };
  const int32_t key = EditLookupList(data_, box->TableName(), box->ListField());
  if (key >= 0) {
    reread();
    if (!Editing(tblItem)) tblItem.Edit();
    tblItem.FieldByName(box->KeyField())->SetAsInteger(key);
  }
  // Additions, changes and deletions show at once, also after Cancel.
  reread();
  // Loads the editors from the record again, so the combo shows the new choice or the changed text
  // of the old one.
  binder_->Refresh();
}

// Runs the window modally and gives the id of the item it stands on at the end, which may differ
// from the one asked for if the user moved through the records. -1 means the item was not found or
// there is no stored item.
int32_t ShowItem(Tdm& data, int32_t item_id) {
  TfrmItem window(data, QApplication::activeWindow());
  if (!window.OpenItem(item_id)) return -1;
  window.exec();
  // Read while the window still exists, since its tables are closed in its destructor.
  const int32_t id = window.ItemId();
  return id != 0 ? id : -1;
}

}  // namespace korvalo
