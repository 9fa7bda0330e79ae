// The search and barcode search dialogs over the item list.
#include "app/korvalo/search_dialogs.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>

#include "app/common/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/icons.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/panels.h"
#include "platform/db/data_set.h"
#include "platform/db/field.h"
#include "platform/ui/grid_view.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Guard;
using kvdb::ui::ToEngineText;

namespace {

// Shared by Find and the barcode search through LocatePrefix. Next does not use it: it compares
// the texts itself, so a change of the matching rule has to be made in Button2Click too.
constexpr auto kPrefixOptions = kvdb::TKVDBDataSet::loCaseInsensitive | kvdb::TKVDBDataSet::loPartialKey;

// The parent owns the label, so the caller never deletes it.
QLabel* Picture(const char* icon, QWidget* parent) {
  auto* picture = new QLabel(parent);
  picture->setPixmap(KvIcon(QString::fromLatin1(icon)).pixmap(48, 48));
  picture->setAlignment(Qt::AlignTop);
  return picture;
}

}  // namespace

static bool LocatePrefix(const std::string& column, const QString& text);

TfrmSearch::TfrmSearch(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmSearch"));
  setWindowTitle(QStringLiteral(".mnuSearch"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
  // Captions that begin with a dot are keys for the translation, not text for the user.
  auto* label = new TInnNewStyleLabel(this);
  label->setObjectName(QStringLiteral("lblEnterTextToSearchFor"));
  label->SetCaption(QStringLiteral(".lblEnterTextToSearchFor"));
  text_ = new QLineEdit(this);
  text_->setObjectName(QStringLiteral("cxTextEdit1"));
  columns_ = new QComboBox(this);
  columns_->setObjectName(QStringLiteral("cxComboBox1"));
  columns_->setEditable(true);
  // Typed text must not become an entry of its own: each entry carries a field name as its data,
  // which ChosenColumn returns, and a typed one would have none.
  columns_->setInsertPolicy(QComboBox::NoInsert);
  find_ = new QPushButton(QStringLiteral(".btnFind"), this);
  find_->setObjectName(QStringLiteral("btnFind"));
  find_->setDefault(true);
  next_ = new QPushButton(QStringLiteral(".btnNext"), this);
  next_->setObjectName(QStringLiteral("btnNext"));
  // A dialog's push buttons can become the default when they get the focus. Turning that off here
  // keeps Enter on Find.
  next_->setAutoDefault(false);

  auto* fields = new QVBoxLayout;
  fields->addWidget(label);
  fields->addWidget(text_);
  fields->addWidget(columns_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(find_);
  buttons->addWidget(next_);
  fields->addLayout(buttons);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(Picture("search", this));
  layout->addLayout(fields, 1);
  setMinimumWidth(400);

  // Enter in the text box reaches the default button, Find.
  connect(find_, &QPushButton::clicked, this, Guard([this] { Button1Click(); }));
  connect(next_, &QPushButton::clicked, this, Guard([this] { Button2Click(); }));
  // Comes after the widgets are made, because it fills columns_. It also reads dm, so the data
  // module must exist before the dialog does.
  FormCreate();
  text_->setFocus();
}

void TfrmSearch::FormCreate() {
  // The list's columns as the grid heads them, each holding its field; the
  // first text column is chosen, so that a search needs only its text.
  const kvdb::ui::GridView* grid = nullptr;
  // Climbs from the direct parent to the main window, since the dialog may be opened from a widget
  // inside it. Without a main window above it, grid stays null and the field names serve as
  // captions.
  for (QWidget* w = parentWidget(); w != nullptr && grid == nullptr; w = w->parentWidget())
    if (auto* main = qobject_cast<TfrmMain*>(w)) grid = main->Grid();
  auto& defs = dm->qryMain.FieldDefs();
  int first_text = -1;
  for (int i = 0; i < defs.Count(); ++i) {
    const std::string name = defs[i]->Name();
    QString caption = FromEngineText(name);
    if (grid != nullptr)
      if (const int column = grid->ColumnOfField(name); column >= 0) caption = grid->ColumnCaption(column);
    columns_->addItem(caption, QString::fromStdString(name));
    // With an integer ID first and a string ITEMNAME second, this gives 1. If no field is a string
    // it stays -1, the box starts empty and ChosenColumn asks for a column.
    if (first_text < 0 && defs[i]->DataType() == kvdb::db::ftString) first_text = columns_->count() - 1;
  }
  columns_->setCurrentIndex(first_text);
}

// Works from the text in the box, not from its current index, because the user may have typed over
// the choice.
std::string TfrmSearch::ChosenColumn() {
  const QString typed = columns_->currentText().trimmed();
  // Captions are tried first, as whole texts without regard to case, and field names only after
  // that. Typing "serialnumber" therefore finds the column even when the grid heads it
  // differently, but a caption wins over an equal field name of another column.
  int row = columns_->findText(typed, Qt::MatchFixedString);
  if (row < 0)
    for (int i = 0; i < columns_->count() && row < 0; ++i)
      if (columns_->itemData(i).toString().compare(typed, Qt::CaseInsensitive) == 0) row = i;
  // The empty text is refused by itself, since it could match an entry whose caption is empty.
  if (typed.isEmpty() || row < 0) {
    kvdb::ui::Services().ShowMessage(TranslateText(QStringLiteral(".msgChooseSearchColumn")));
    columns_->setFocus();
    return std::string();
  }
  return columns_->itemData(row).toString().toStdString();
}

// Locate by prefix; on no match the list is put back where it was.
static bool LocatePrefix(const std::string& column, const QString& text) {
  auto& data = dm->qryMain;
  // Stays unset when the list is closed or has no rows, as there is then no place to return to.
  std::optional<kvdb::db::TBookmark> start;
  if (data.Active() && !data.IsEmpty()) start = data.GetBookmark();
  // Every text begins with the empty text: the first row matches. (A partial
  // key of no characters would compare whole values instead.)
  if (text.isEmpty()) {
    if (column.empty()) data.Locate(column, {}, kPrefixOptions);  // its error
    // Called only to check the column; the field itself is not used.
    data.FieldByName(column);
    if (!start) return false;
    data.First();
    return true;
  }
  if (data.Locate(column, {kvdb::db::Value(ToEngineText(text))}, kPrefixOptions)) return true;
  // The bookmark is tested before use, because going to one that is no longer valid would fail.
  if (start && data.BookmarkValid(*start)) data.GotoBookmark(*start);
  return false;
}

// The result of LocatePrefix is not used: without a match the row stays and no message appears,
// unlike Next.
void TfrmSearch::Button1Click() {
  const std::string column = ChosenColumn();
  if (!column.empty()) LocatePrefix(column, text_->text());
}

// Walks the rows itself, because Locate would find the first match of the list again rather than
// the next one. It ends at the last row and does not go round to the first.
void TfrmSearch::Button2Click() {
  auto& data = dm->qryMain;
  const std::string column = ChosenColumn();
  if (column.empty()) return;
  kvdb::db::TField* field = data.FieldByName(column);
  const QString text = text_->text();
  if (!data.Active() || data.IsEmpty()) return;
  const kvdb::db::TBookmark start = data.GetBookmark();
  bool found = false;
  // Keeps the grid from following each row of the walk. Each call needs its EnableControls, so
  // both the normal path and the catch below make one; a missed one would leave the grid frozen.
  data.DisableControls();
  try {
    // Moves before it compares, so the current row is never its own next match. With an empty text
    // every row matches, and Next simply steps one row on.
    for (data.Next(); !data.Eof(); data.Next()) {
      if (FromEngineText(field->AsString()).startsWith(text, Qt::CaseInsensitive)) {
        found = true;
        break;
      }
    }
    // The walk has run to the end of the list, so the row is put back while the controls are still
    // disabled.
    if (!found) data.GotoBookmark(start);
  } catch (...) {
    data.EnableControls();
    throw;
  }
  data.EnableControls();
  // Shown only once the controls are enabled again, so the grid behind the message stands on the
  // restored row.
  if (!found) kvdb::ui::Services().ShowMessage(TranslateText(QStringLiteral(".NoFurtherMatch")));
}

TfrmBarcodeFind::TfrmBarcodeFind(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmBarcodeFind"));
  setWindowTitle(QStringLiteral(".frmBarcodeFind"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
  auto* label = new QLabel(QStringLiteral(".lblEnterBarcode"), this);
  label->setObjectName(QStringLiteral("lblEnterBarcode"));
  text_ = new QLineEdit(this);
  text_->setObjectName(QStringLiteral("cxTextEdit1"));
  ok_ = new QPushButton(QStringLiteral(".btnOK"), this);
  ok_->setObjectName(QStringLiteral("btnOK"));
  ok_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral(".btnCancel"), this);
  cancel->setObjectName(QStringLiteral("btnCancel"));
  // Keeps Enter on OK even when Cancel has the focus.
  cancel->setAutoDefault(false);

  auto* fields = new QVBoxLayout;
  fields->addWidget(label);
  fields->addWidget(text_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  fields->addLayout(buttons);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(Picture("barcode", this));
  layout->addLayout(fields, 1);
  setMinimumWidth(360);

  // A scanner types the code and then Enter: Enter reaches the default
  // button, so the code is looked up once, after its last character.
  connect(ok_, &QPushButton::clicked, this, Guard([this] { FindBarcode(); }));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  text_->setFocus();
}

// The dialog closes only on a match. Otherwise it stays open with the text selected, so that the
// next scan replaces the old code and is not added to it.
void TfrmBarcodeFind::FindBarcode() {
  if (LocatePrefix("BARCODE", text_->text())) {
    accept();
    return;
  }
  kvdb::ui::Services().ShowMessage(QStringLiteral("Could not find item"));
  text_->selectAll();
  text_->setFocus();
}

void ShowSearch(QWidget* parent) {
  // Lives on the stack for as long as exec runs. The outcome is the current row of qryMain, so the
  // dialog's return value is not needed.
  TfrmSearch dialog(parent);
  dialog.exec();
}

void ShowBarcodeFind(QWidget* parent) {
  TfrmBarcodeFind dialog(parent);
  dialog.exec();
}

}  // namespace korvalo
