// The options dialog and the add-field dialog.
#include "app/korvalo/options_dialog.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "app/common/caption_translation.h"
#include "app/common/dialog_buttons.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/ftp_client.h"
#include "app/korvalo/login_dialog.h"
#include "app/korvalo/password.h"
#include "app/korvalo/settings_file.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/data_set_model.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Services;
using kvdb::ui::ToEngineText;
using namespace kvdb::db;

namespace {

// Each language offered by its own name; a column of the table that is not
// among them shows its column name.
struct LanguageName {
  const char* column;
  const char* name;
};
constexpr LanguageName kLanguageNames[] = {
    {"English", "English"}, {"Danish", "Dansk"},         {"Norwegian", "Norsk"},     {"Swedish", "Svenska"},
    {"German", "Deutsch"},  {"French", "Fran\u00E7ais"}, {"Spanish", "Espa\u00F1ol"}};

QString LanguageDisplayName(const QString& column) {
  // Case is ignored, so "DANISH" gives "Dansk". The names are decoded as UTF-8 because the French
  // and Spanish ones go beyond ASCII.
  for (const LanguageName& l : kLanguageNames)
    if (column.compare(QLatin1String(l.column), Qt::CaseInsensitive) == 0) return QString::fromUtf8(l.name);
  return column;
}

// Suggestions only: cbBarcode is editable and its text is what gets stored, so a value outside
// this list survives loading and saving.
constexpr const char* kBarcodes[] = {
    "Code39", "Code39 Extended", "Code128A", "Code128B", "Code128C", "Code93", "Code93 Extended",
    "MSI",    "Postnet",         "Codebar",  "EAN8",     "EAN16"};
// The type list's entries, from the top.
struct TypeEntry {
  // The place of an entry is also its index in cbType, which the add-field dialog fills in this
  // order and UserFieldTypeAt maps back: 2 gives ftInteger. ftString must stay first, because the
  // size box is enabled for index 0.
  const char* key;
  TFieldType type;
};
// "Date and time" is the engine's timestamp type.
constexpr TypeEntry kTypes[] = {{".lblftString", ftString},
                                {".lblftTimeStamp", ftDateTime},
                                {".lblftInteger", ftInteger},
                                {".lblftBoolean", ftBoolean},
                                {".lblftCurrency", ftCurrency}};
// Limits the name box in characters and, in UserFieldProblem, the engine text in bytes.
constexpr int kMaxFieldName = 60;

std::string Upper(std::string s) {
  // The cast is needed: std::toupper is undefined for a negative char, and engine text can hold
  // bytes from 0x80 up.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ReadUserFields leaves these two columns out and DeleteUserField refuses them, whatever their
// case, so the field page neither shows nor removes them.
bool IsKeyColumn(const std::string& name) {
  const std::string upper = Upper(name);
  return upper == "IUDF" || upper == "IITEM";
}

// Gives the caller its own table object with the field and index definitions read but without a
// call to Open, so the definitions can be inspected or changed before a restructure.
std::unique_ptr<kvdb::TKVDBTable> UdfTable() {
  auto table = NewTable("UDF", false);
  table->InitFieldDefs();
  table->UpdateIndexDefs();
  return table;
}

// Runs `change` on UDF (closed, its definitions read) and restructures it to
// what `change` left; the item list, which reads UDF, is closed meanwhile.
void RestructureUdf(const std::function<void(kvdb::TKVDBFieldDefs&)>& change,
                    const std::function<void(int)>& progress) {
  // Remembered so that a list that was closed before stays closed afterwards.
  const bool list_open = dm->qryMain.Active();
  dm->qryMain.Close();
  std::exception_ptr failure;
  // Any failure is held back until the list is open again, then passed on to the caller. The table
  // lives only inside this block, so its exclusive hold on UDF ends before the list reads UDF
  // again.
  try {
    std::unique_ptr<kvdb::TKVDBTable> table = UdfTable();
    table->SetExclusive(true);
    // `change` may throw, as DeleteUserField's does for an unknown name; AlterTable is then never
    // reached and UDF stays as it was.
    change(table->FieldDefs());
    // The handler refers to `progress` by reference, which holds because the table is destroyed
    // before this function returns.
    if (progress) table->OnAlterProgress = [&](kvdb::TKVDBDataSet&, uint16_t percent) { progress(percent); };
    kvdb::TableCreateOptions options;
    options.user_major = 1;
    options.index_page_size = 4096;
    options.blob_block_size = 512;
    table->AlterTable(options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (list_open) dm->qryMain.Open();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

TFieldType UserFieldTypeAt(int position) {
  // No selection (-1) and positions past the end count as text: with five entries, 4 is ftCurrency
  // and 5 falls back to ftString.
  if (position < 0 || position >= int(std::size(kTypes))) return ftString;
  return kTypes[position].type;
}

QString UserFieldTypeText(TFieldType type) {
  for (const TypeEntry& entry : kTypes)
    if (entry.type == type) return TranslateText(QString::fromLatin1(entry.key));
  return QString();
}

std::vector<UserField> ReadUserFields() {
  std::vector<UserField> fields;
  std::unique_ptr<kvdb::TKVDBTable> table = UdfTable();
  kvdb::TKVDBFieldDefs& defs = table->FieldDefs();
  for (int i = 0; i < defs.Count(); ++i) {
    const kvdb::TKVDBFieldDef& d = *defs[i];
    if (IsKeyColumn(d.Name())) continue;
    // The size is kept for text only and is 0 for the rest, the same rule by which AddUserField
    // creates the columns.
    fields.push_back({d.Name(), d.DataType(), d.DataType() == ftString ? int(d.Size()) : 0});
  }
  return fields;
}

// The checks on the text alone come first and the ones that need UDF last, so a malformed name is
// refused without reading the table. The empty test has to lead, because front() and back() below
// need at least one character.
std::string UserFieldProblem(const UserField& field) {
  const std::string& name = field.name;
  if (name.empty()) return "Field name missing";
  if (name.size() > size_t(kMaxFieldName))
    return "A field name may have at most " + std::to_string(kMaxFieldName) + " characters.";
  const unsigned char first = static_cast<unsigned char>(name.front());
  // A first byte from 0xC0 up passes as a letter, so names may start with letters outside ASCII:
  // 0xC6 is accepted, while "1" (0x31) and "-" (0x2D) are refused.
  if (!(std::isalpha(first) || first == '_' || first >= 0xC0)) return "A field name begins with a letter or \"_\".";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return "A field name cannot hold control characters.";
  // TfrmAddUDF::Field trims the name already; this covers names that reach AddUserField another
  // way.
  if (std::isspace(static_cast<unsigned char>(name.back()))) return "A field name cannot end with a blank.";
  const std::string upper = Upper(name);
  // Compared in upper case, so "RecordId" is refused as well.
  if (upper == "RECORDID" || upper == "RECORDHASH") return "\"" + name + "\" is a name the database keeps for itself.";
  std::unique_ptr<kvdb::TKVDBTable> table = UdfTable();
  kvdb::TKVDBFieldDefs& defs = table->FieldDefs();
  // Runs over all columns, not the result of ReadUserFields, so IUDF and IITEM count as taken too.
  for (int i = 0; i < defs.Count(); ++i)
    if (Upper(defs[i]->Name()) == upper) return "The field \"" + name + "\" exists already.";
  // The item list shows UDF's columns beside its own: a name it has is taken.
  if (dm->qryMain.Active() && dm->qryMain.FindField(name) != nullptr)
    return "\"" + name + "\" is a column of the item list already.";
  // The size box lets 0 through, so it is refused here: 1 and 512 pass, 0 and 513 do not. For
  // other types the size is not looked at.
  if (field.type == ftString && (field.size < 1 || field.size > 512))
    return "The size of a text field is 1 to 512 characters.";
  return {};
}

void AddUserField(const UserField& field, const std::function<void(int)>& progress) {
  // The add-field dialog does not check its input, so this is where a bad field is stopped. It
  // must come before RestructureUdf, which closes the item list: the test against the list's
  // columns works only while the list is open.
  if (const std::string problem = UserFieldProblem(field); !problem.empty()) throw std::runtime_error(problem);
  RestructureUdf(
      [&](kvdb::TKVDBFieldDefs& defs) {
        // Number 0: a new field, after the ones there.
        defs.AddNumbered(0, field.name, field.type, field.type == ftString ? field.size : 0, false);
      },
      progress);
}

void DeleteUserField(const std::string& name, const std::function<void(int)>& progress) {
  // Refused before RestructureUdf, so the item list is not closed for nothing.
  if (IsKeyColumn(name)) throw std::runtime_error("The column " + name + " cannot be deleted.");
  RestructureUdf(
      [&](kvdb::TKVDBFieldDefs& defs) {
        for (int i = 0; i < defs.Count(); ++i) {
          // Case is ignored, as in the test for duplicates when a field is added.
          if (Upper(defs[i]->Name()) == Upper(name)) {
            defs.Delete(i);
            // Leaves at once, so the loop never goes on over definitions that have just changed.
            return;
          }
        }
        // Thrown inside `change`, so no restructure takes place; RestructureUdf still opens the
        // list again before the error reaches the caller.
        throw std::runtime_error("There is no field " + name + ".");
      },
      progress);
}

// ---- the add-field dialog ----

TfrmAddUDF::TfrmAddUDF(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmAddUDF"));
  setWindowTitle(QStringLiteral(".frmAddUDF"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  edName = new QLineEdit(this);
  edName->setObjectName(QStringLiteral("edName"));
  edName->setMaxLength(kMaxFieldName);
  edName->setMinimumWidth(220);
  cbType = new QComboBox(this);
  cbType->setObjectName(QStringLiteral("cbType"));
  for (const TypeEntry& entry : kTypes) cbType->addItem(TranslateText(QString::fromLatin1(entry.key)));
  edSize = new QSpinBox(this);
  edSize->setObjectName(QStringLiteral("edSize"));
  edSize->setRange(0, 512);
  edSize->setValue(50);
  auto* form = new QFormLayout;
  form->addRow(new QLabel(QStringLiteral(".lblField"), this), edName);
  form->addRow(new QLabel(QStringLiteral(".lblFieldType"), this), cbType);
  form->addRow(new QLabel(QStringLiteral(".lblFieldSize"), this), edSize);
  // Has to come before the connects below: the two button members have no value until this call
  // sets them.
  QHBoxLayout* buttons = OkCancelRow(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  // Keeps the dialog at the size its layout asks for; the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // OK closes the dialog whatever was entered. An invalid field is reported afterwards, when
  // AddField passes it to AddUserField.
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // The signal comes only on a change, so nothing runs for the first selection. None is needed:
  // the box starts on text, and the size box starts enabled.
  connect(cbType, &QComboBox::currentIndexChanged, this, [this] { cxComboBox1PropertiesCloseUp(); });
  edName->setFocus();
}

// Index -1 enables the size box too, in line with UserFieldTypeAt, which takes -1 as text.
void TfrmAddUDF::cxComboBox1PropertiesCloseUp() { edSize->setEnabled(cbType->currentIndex() <= 0); }

UserField TfrmAddUDF::Field() const {
  UserField field;
  // Blanks around the name are dropped, so a name of blanks only becomes empty and is refused
  // later as missing.
  field.name = ToEngineText(edName->text().trimmed());
  field.type = UserFieldTypeAt(cbType->currentIndex());
  // A size left over from an earlier choice of text is not carried into another type.
  field.size = field.type == ftString ? edSize->value() : 0;
  return field;
}

// ---- the options dialog ----

TfrmOption::TfrmOption(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmOptions"));
  setWindowTitle(QStringLiteral(".frmOptions"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  pcOptions = new QTabWidget(this);
  pcOptions->setObjectName(QStringLiteral("pcOptions"));

  // Settings.
  tabGeneral = new QWidget(pcOptions);
  tabGeneral->setObjectName(QStringLiteral("tabGeneral"));
  cbLanguage = new QComboBox(tabGeneral);
  cbLanguage->setObjectName(QStringLiteral("cbLanguage"));
  for (const std::string& column : LanguageColumns()) {
    const QString name = FromEngineText(column);
    // The shown name is the item's text and the column name its data. LoadSettings searches the
    // data and StoreSettings writes it, so the settings never depend on how a language is
    // displayed.
    cbLanguage->addItem(LanguageDisplayName(name), name);
  }
  edDataPath = new QLineEdit(tabGeneral);
  edDataPath->setObjectName(QStringLiteral("edDataPath"));
  auto* browse = new QToolButton(tabGeneral);
  browse->setObjectName(QStringLiteral("btnDataPath"));
  browse->setText(QStringLiteral("\u2026"));
  auto* path_row = new QHBoxLayout;
  path_row->setContentsMargins(0, 0, 0, 0);
  path_row->addWidget(edDataPath, 1);
  path_row->addWidget(browse);
  cbBarcode = new QComboBox(tabGeneral);
  cbBarcode->setObjectName(QStringLiteral("cbBarcode"));
  cbBarcode->setEditable(true);
  for (const char* barcode : kBarcodes) cbBarcode->addItem(QString::fromLatin1(barcode));
  auto* general_form = new QFormLayout;
  general_form->addRow(new QLabel(QStringLiteral(".lblLanguage"), tabGeneral), cbLanguage);
  general_form->addRow(new QLabel(QStringLiteral(".lblDataPath"), tabGeneral), path_row);
  general_form->addRow(new QLabel(QStringLiteral(".lblBarcodeType"), tabGeneral), cbBarcode);

  auto* backup = new QGroupBox(QStringLiteral(".mnuBackup"), tabGeneral);
  backup->setObjectName(QStringLiteral("gbBackup"));
  edFtpServer = new QLineEdit(backup);
  edFtpServer->setObjectName(QStringLiteral("edFtpServer"));
  edFtpUser = new QLineEdit(backup);
  edFtpUser->setObjectName(QStringLiteral("edFtpUser"));
  edFtpPassword = new QLineEdit(backup);
  edFtpPassword->setObjectName(QStringLiteral("edFtpPassword"));
  edFtpPath = new QLineEdit(backup);
  edFtpPath->setObjectName(QStringLiteral("edFtpPath"));
  cbShowWindow = new QCheckBox(QStringLiteral(".lblShowWindow"), backup);
  cbShowWindow->setObjectName(QStringLiteral("cbShowWindow"));
  btnTest = new QPushButton(QStringLiteral(".btnTest"), backup);
  btnTest->setObjectName(QStringLiteral("btnTest"));
  auto* backup_form = new QFormLayout(backup);
  backup_form->addRow(new QLabel(QStringLiteral(".lblFtpServer"), backup), edFtpServer);
  backup_form->addRow(new QLabel(QStringLiteral(".lblUsername"), backup), edFtpUser);
  backup_form->addRow(new QLabel(QStringLiteral(".lblPassword"), backup), edFtpPassword);
  backup_form->addRow(new QLabel(QStringLiteral(".lblPath"), backup), edFtpPath);
  auto* test_row = new QHBoxLayout;
  test_row->addWidget(cbShowWindow, 1);
  test_row->addWidget(btnTest);
  backup_form->addRow(test_row);

  auto* general_layout = new QVBoxLayout(tabGeneral);
  general_layout->addLayout(general_form);
  general_layout->addWidget(backup);
  general_layout->addStretch(1);
  pcOptions->addTab(tabGeneral, QStringLiteral(".tabGeneral"));

  // Users: the administrator's page only.
  tabUser = new QWidget(pcOptions);
  tabUser->setObjectName(QStringLiteral("TabUser"));
  // Decided once, at construction. For other users users_, its model and the page's controls stay
  // null, which is why the user handlers, done() and the destructor test users_ first.
  if (dm->IsAdmin()) {
    users_ = NewTable("USER", false);
    users_source_.SetDataSet(users_.get());
    users_model_ = new kvdb::ui::DataSetTableModel(&users_source_, this);
    users_model_->SetFieldNames({"UserName", "FullName"});
    // Names are typed straight into the grid, which can leave users_ in dsEdit or dsInsert. Each
    // user handler and done() must deal with such an unfinished row.
    users_model_->SetEditable(true);
    users_->Open();
    users_model_->setHeaderData(0, Qt::Horizontal, QStringLiteral(".lblUserName"));
    users_model_->setHeaderData(1, Qt::Horizontal, QStringLiteral(".lblFullName"));
    gridUsers = new kvdb::ui::DataSetGrid(tabUser);
    gridUsers->setObjectName(QStringLiteral("gridUsers"));
    gridUsers->SetDataSetModel(users_model_);
    gridUsers->SetStretchColumns(true);
    btnAddUser = new QPushButton(QStringLiteral(".btnAddUser"), tabUser);
    btnAddUser->setObjectName(QStringLiteral("btnAddUser"));
    btndeleteUser = new QPushButton(QStringLiteral(".btndeleteUser"), tabUser);
    btndeleteUser->setObjectName(QStringLiteral("btndeleteUser"));
    btnResetPassword = new QPushButton(QStringLiteral(".btnResetPassword"), tabUser);
    btnResetPassword->setObjectName(QStringLiteral("btnResetPassword"));
    auto* user_buttons = new QHBoxLayout;
    user_buttons->addWidget(btnAddUser);
    user_buttons->addWidget(btndeleteUser);
    user_buttons->addWidget(btnResetPassword);
    user_buttons->addStretch(1);
    auto* user_layout = new QVBoxLayout(tabUser);
    user_layout->addWidget(gridUsers, 1);
    user_layout->addLayout(user_buttons);
    pcOptions->addTab(tabUser, QStringLiteral(".TabUser"));
    // The handlers can throw, for instance from Post or a restructure. They are wrapped in Guard
    // because Qt does not support exceptions leaving a slot.
    connect(btnAddUser, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button3Click(); }));
    connect(btndeleteUser, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button4Click(); }));
    connect(btnResetPassword, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button6Click(); }));
  } else {
    // The widget is a child of the tab widget but not one of its pages, so without this it would
    // appear on top of the others.
    tabUser->hide();
  }

  // User-defined fields.
  tabUDF = new QWidget(pcOptions);
  tabUDF->setObjectName(QStringLiteral("tabUDF"));
  lvFields = new QTreeWidget(tabUDF);
  lvFields->setObjectName(QStringLiteral("lvFields"));
  lvFields->setRootIsDecorated(false);
  lvFields->setSelectionBehavior(QAbstractItemView::SelectRows);
  // The list only displays columns; changes go through Add and Delete.
  lvFields->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvFields->setHeaderLabels(
      {QStringLiteral(".lblFieldName"), QStringLiteral(".lblFieldType"), QStringLiteral(".lblFieldSize")});
  lvFields->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  lvFields->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  // Otherwise the size column would stretch as well and share the spare width with the name
  // column.
  lvFields->header()->setStretchLastSection(false);
  btnAdd = new QPushButton(QStringLiteral(".btnAdd"), tabUDF);
  btnAdd->setObjectName(QStringLiteral("btnAdd"));
  btnDelete = new QPushButton(QStringLiteral(".btnDelete"), tabUDF);
  btnDelete->setObjectName(QStringLiteral("btnDelete"));
  pbRestructure = new QProgressBar(tabUDF);
  pbRestructure->setObjectName(QStringLiteral("pbRestructure"));
  pbRestructure->setRange(0, 100);
  // Shown only while a field is being added or deleted; AddField and Button7Click switch it on and
  // off.
  pbRestructure->setVisible(false);
  auto* udf_buttons = new QHBoxLayout;
  udf_buttons->addWidget(btnAdd);
  udf_buttons->addWidget(btnDelete);
  udf_buttons->addWidget(pbRestructure, 1);
  udf_buttons->addStretch(0);
  auto* udf_layout = new QVBoxLayout(tabUDF);
  udf_layout->addWidget(lvFields, 1);
  udf_layout->addLayout(udf_buttons);
  pcOptions->addTab(tabUDF, QStringLiteral(".tabUDF"));

  QHBoxLayout* buttons = OkCancelRow(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pcOptions, 1);
  layout->addLayout(buttons);
  resize(520, 460);

  connect(browse, &QToolButton::clicked, this, kvdb::ui::Guard([this] {
            // A cancelled choice gives no folder and leaves the path as typed.
            if (auto folder = Services().FolderName(TranslateText(QStringLiteral(".lblDataPath")), edDataPath->text()))
              edDataPath->setText(*folder);
          }));
  connect(btnTest, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button8Click(); }));
  connect(btnAdd, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button5Click(); }));
  connect(btnDelete, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button7Click(); }));
  // Not connected to accept directly: the dialog must stay open when StoreSettings refuses a
  // value.
  connect(btnOK, &QPushButton::clicked, this, kvdb::ui::Guard([this] { CheckAndAccept(); }));
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  // Only the field list is filled here. The settings controls still hold their starting values, so
  // LoadSettings has to run before the dialog is shown, or OK would write those values over the
  // stored ones.
  ListUserFields();
  pcOptions->setCurrentIndex(0);
}

TfrmOption::~TfrmOption() {
  if (users_) {
    // The source lets go of the table first, so that neither it nor the model behind the grid is
    // attached to a table being closed and freed.
    users_source_.SetDataSet(nullptr);
    users_->Close();
  }
}

void TfrmOption::done(int result) {
  // The user page changes the database at once: a row being typed is kept.
  if (users_ && users_->Active() && (users_->State() == dsEdit || users_->State() == dsInsert)) {
    // OK, Cancel and closing the window all end here, so a row in progress is posted even on
    // Cancel. If Post fails, the dialog stays open and the row can be corrected.
    if (!kvdb::ui::Guarded([&] { users_->Post(); })) return;
  }
  TBasicForm::done(result);
}

void TfrmOption::LoadSettings(const TIniFile& settings) {
  edDataPath->setText(FromEngineText(settings.ReadString("GENERAL", "DATAPATH", "")));
  const QString language = FromEngineText(settings.ReadString("GENERAL", "LANG", "English"));
  // MatchFixedString ignores case, so a stored "english" still selects "English".
  int at = cbLanguage->findData(language, Qt::UserRole, Qt::MatchFixedString);
  if (at < 0) {
    // A language the table does not offer (any more) stays what the settings say.
    cbLanguage->addItem(LanguageDisplayName(language), language);
    // addItem appends, so with seven languages at 0 to 6 the added one is at 7.
    at = cbLanguage->count() - 1;
  }
  cbLanguage->setCurrentIndex(at);
  // Kept for StoreSettings, which compares the choice with it to tell whether the language has
  // changed.
  loaded_language_ = language;
  cbBarcode->setCurrentText(FromEngineText(settings.ReadString("GENERAL", "BARCODE", "")));
  edFtpServer->setText(FromEngineText(settings.ReadString("FTPBACKUP", "SERVER", "")));
  edFtpUser->setText(FromEngineText(settings.ReadString("FTPBACKUP", "USERNAME", "")));
  edFtpPassword->setText(FromEngineText(settings.ReadString("FTPBACKUP", "PASSWORD", "")));
  edFtpPath->setText(FromEngineText(settings.ReadString("FTPBACKUP", "FTPPATH", "")));
  // Only "1" ticks the box; a missing entry or any other text leaves it clear.
  cbShowWindow->setChecked(settings.ReadString("FTPBACKUP", "SHOWWINDOW", "") == "1");
}

bool TfrmOption::StoreSettings(TIniFile& settings) {
  // One line each in the settings file: a line break would end the value.
  for (QLineEdit* box : {edDataPath, edFtpServer, edFtpUser, edFtpPassword, edFtpPath}) {
    for (QChar c : box->text()) {
      // All five boxes are tested before the first write, so a refusal leaves the settings
      // untouched. A space (0x20) passes; a tab (0x09) or line feed (0x0A) does not.
      if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
        Services().ShowMessage(QStringLiteral("A setting cannot hold line breaks or control characters."));
        box->setFocus();
        return false;
      }
    }
  }
  settings.WriteString("GENERAL", "DATAPATH", ToEngineText(edDataPath->text()));
  // The column name from the item's data, not the name shown: "Danish" is written, not "Dansk".
  const QString language = cbLanguage->currentData().toString();
  settings.WriteString("GENERAL", "LANG", ToEngineText(language));
  settings.WriteString("GENERAL", "BARCODE", ToEngineText(cbBarcode->currentText()));
  // Only the server is trimmed, as in Button8Click; blanks around the other values are kept as
  // typed.
  settings.WriteString("FTPBACKUP", "SERVER", ToEngineText(edFtpServer->text().trimmed()));
  settings.WriteString("FTPBACKUP", "USERNAME", ToEngineText(edFtpUser->text()));
  settings.WriteString("FTPBACKUP", "PASSWORD", ToEngineText(edFtpPassword->text()));
  settings.WriteString("FTPBACKUP", "FTPPATH", ToEngineText(edFtpPath->text()));
  settings.WriteString("FTPBACKUP", "SHOWWINDOW", cbShowWindow->isChecked() ? "1" : "0");
  // The windows are translated once per run: a new language waits for the next start.
  if (language.compare(loaded_language_, Qt::CaseInsensitive) != 0) {
    // Taken over at once, so another OK does not repeat the message when done() kept the dialog
    // open because of a user row that could not be posted.
    loaded_language_ = language;
    Services().ShowMessage(TranslateText(QStringLiteral(".lblLanguageNextStart")));
  }
  return true;
}

void TfrmOption::CheckAndAccept() {
  // On a refusal the reason has been shown and the box concerned has the focus, so the user can go
  // on from there.
  if (StoreSettings(dm->Settings())) accept();
}

void TfrmOption::ListUserFields() {
  lvFields->setUpdatesEnabled(false);
  lvFields->clear();
  // Read from UDF afresh each time, so the list shows the columns the table really has, also after
  // a failed restructure.
  for (const UserField& field : ReadUserFields()) {
    auto* row = new QTreeWidgetItem(lvFields);
    row->setText(0, FromEngineText(field.name));
    row->setText(1, UserFieldTypeText(field.type));
    // The size cell stays blank for types without a size of their own.
    if (field.type == ftString) row->setText(2, QString::number(field.size));
  }
  lvFields->setUpdatesEnabled(true);
}

void TfrmOption::Button8Click() {
  FtpSettings settings;
  // Taken from the boxes, not from the stored settings, so a login can be tried before OK is
  // pressed.
  settings.server = edFtpServer->text().trimmed().toStdString();
  settings.user = edFtpUser->text().toStdString();
  settings.password = edFtpPassword->text().toStdString();
  settings.connect_timeout_seconds = 15;
  FtpResult result;
  btnTest->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  // The login may wait up to the 15-second connect timeout, so it runs off the window thread. It
  // fills the local `result`, which is read only after this call has returned.
  RunOffWindowThread([&] { result = FtpLogin(settings); });
  QApplication::restoreOverrideCursor();
  btnTest->setEnabled(true);
  if (result.ok)
    Services().ShowMessage(QStringLiteral("OK"));
  else
    Services().ShowMessage(QStringLiteral("could not login\n") + QString::fromStdString(result.message));
}

void TfrmOption::Button3Click() {
  if (!users_) return;
  // A row still being typed is saved first. If that fails, the error ends the handler before a
  // password is asked for or a row is added.
  if (users_->State() == dsEdit || users_->State() == dsInsert) users_->Post();
  // A new user gets a password at once: none is ever empty.
  const std::optional<std::string> hash = AskNewPasswordHash();
  // Asked before Append, so cancelling leaves no half-made user behind.
  if (!hash) return;
  users_->Append();
  // The row is saved with an empty name, and the name cell is then opened for editing below, so
  // the name is typed in the grid.
  users_->FieldByName("UserName")->SetAsString("");
  users_->FieldByName("Password")->SetAsString(*hash);
  users_->Post();
  users_model_->Reload();
  // Asked for after Reload, so that it fits the model's rows as they are now; a negative value
  // means there is no row to edit.
  const int row = users_model_->CurrentRow();
  if (row >= 0) {
    const QModelIndex cell = users_model_->index(row, 0);
    gridUsers->setCurrentIndex(cell);
    gridUsers->setFocus();
    gridUsers->edit(cell);
  }
}

void TfrmOption::Button4Click() {
  if (!users_ || !users_->Active() || users_->IsEmpty()) return;
  if (!Services().Confirm(TranslateText(QStringLiteral(".lblDeleteSelected")))) return;
  if (users_->State() == dsInsert) {
    // A row being inserted is not in the table yet, so dropping it is all the deletion needed.
    // Calling Delete as well would hit a stored row.
    users_->Cancel();
  } else {
    // The unfinished changes are dropped first, then the stored row is deleted.
    if (users_->State() == dsEdit) users_->Cancel();
    users_->Delete();
  }
  users_model_->Reload();
}

void TfrmOption::Button6Click() {
  if (!users_ || !users_->Active() || users_->IsEmpty()) return;
  if (!Services().Confirm(TranslateText(QStringLiteral(".lblWantToResetPassword")))) return;
  // The new password is asked for: a reset never leaves an empty one.
  const std::optional<std::string> hash = AskNewPasswordHash();
  // Cancelling the question leaves the old password and any unfinished row as they were.
  if (!hash) return;
  // A row already being typed is not put into edit mode again; what was typed and the new password
  // are saved together by the one Post.
  if (users_->State() != dsEdit && users_->State() != dsInsert) users_->Edit();
  users_->FieldByName("Password")->SetAsString(*hash);
  users_->Post();
  users_model_->Reload();
  Services().ShowMessage(TranslateText(QStringLiteral(".lblOK")));
}

void TfrmOption::Progress(int percent) {
  // Values outside the bar's range are held at its ends: 120 shows as 100. setValue ignores values
  // out of range, which would leave the bar where it was.
  pbRestructure->setValue(std::clamp(percent, 0, 100));
  // Paint the bar; the user's input waits until the restructuring is done.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfrmOption::AddField(const UserField& field) {
  pbRestructure->setValue(0);
  pbRestructure->setVisible(true);
  std::exception_ptr failure;
  try {
    AddUserField(field, [this](int percent) { Progress(percent); });
  } catch (...) {
    // Held so that the bar is hidden and the list read again on failure too; the error then goes
    // on to the caller, where the Guard around the button handler receives it.
    failure = std::current_exception();
  }
  pbRestructure->setVisible(false);
  ListUserFields();
  if (failure) std::rethrow_exception(failure);
}

void TfrmOption::Button5Click() {
  TfrmAddUDF dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  // The dialog is closed but still exists, so its controls can be read here.
  AddField(dialog.Field());
}

void TfrmOption::Button7Click() {
  QTreeWidgetItem* row = lvFields->currentItem();
  // Nothing is selected, for instance when UDF has no user fields.
  if (row == nullptr) return;
  const QString name = row->text(0);
  if (!Services().Confirm(TranslateText(QStringLiteral(".lblDeleteSelected")))) return;
  pbRestructure->setValue(0);
  pbRestructure->setVisible(true);
  std::exception_ptr failure;
  try {
    // The name goes back to engine text for the lookup in UDF. Failure is handled as in AddField:
    // tidy up first, then pass the error on.
    DeleteUserField(ToEngineText(name), [this](int percent) { Progress(percent); });
  } catch (...) {
    failure = std::current_exception();
  }
  pbRestructure->setVisible(false);
  ListUserFields();
  if (failure) std::rethrow_exception(failure);
}

bool ShowOptions() {
  TfrmOption dialog;
  // Must come before exec, which shows the controls; writing back is done by CheckAndAccept while
  // the dialog runs.
  dialog.LoadSettings(dm->Settings());
  // False after Cancel says only that the settings were not accepted: users and fields may have
  // changed all the same, so callers that show them should refresh whatever the result. The dialog
  // is destroyed on return, which closes the USER table.
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace korvalo
