// The HTML and XML exports of the item list and their commands.
#include "app/korvalo/export_commands.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QToolButton>
#include <QVBoxLayout>
#include <QXmlStreamWriter>
#include <memory>

#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/import_wizard.h"
#include "app/korvalo/main_window.h"
#include "platform/db/db_common.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Services;

namespace {

// Turns rows of the item query into web pages and a database table into XML, and hooks both into
// the main window's menus. A menu command calls ShowExportToHtml, which writes the XML first when
// asked and then opens the dialog; its Export walks the rows, and each row goes through
// ExportItemToHtml and FillItemTemplate. The HTML functions work on the query's current row, so
// moving its cursor changes what they write. Failures travel as text, an empty string meaning
// success, and reach the user only in Export and ShowExportToHtml. A missing or null column reads
// as empty text.
QString FieldText(kvdb::TKVDBQuery& items, const char* name) {
  kvdb::db::TField* field = items.FindField(name);
  if (field == nullptr || field->IsNull()) return QString();
  return FromEngineText(field->AsString());
}

// A missing or null column counts as false, so FillItemTemplate leaves its mark blank.
bool FieldFlag(kvdb::TKVDBQuery& items, const char* name) {
  kvdb::db::TField* field = items.FindField(name);
  return field != nullptr && !field->IsNull() && field->AsBoolean();
}

// ExportTableToXml leaves out columns of either memo type.
bool IsMemo(kvdb::db::TFieldType type) { return type == kvdb::db::ftMemo || type == kvdb::db::ftFmtMemo; }

// XML 1.0 cannot carry most control characters at all; they are dropped
// rather than making the whole file unreadable.
QString XmlSafe(const QString& text) {
  QString out;
  out.reserve(text.size());
  // Tab, line feed and carriage return are the only characters below 0x20 that stay: "a", U+0001,
  // tab, "b" becomes "a", tab, "b".
  for (QChar c : text)
    if (c.unicode() >= 0x20 || c == u'\t' || c == u'\n' || c == u'\r') out.append(c);
  return out;
}

}  // namespace

QString ItemTemplatePath() {
  return QDir(QString::fromStdString(GetAppDir())).filePath(QStringLiteral("itemtemplate.htm"));
}

QString PictureExtension(const QString& caption) {
  // Only the text after the last dot counts: "photo.tar.gz" gives ".gz", while "photo" and
  // "photo." give nothing.
  const qsizetype dot = caption.lastIndexOf(u'.');
  if (dot < 0 || dot == caption.size() - 1) return QString();
  const QString ext = caption.mid(dot + 1);
  // Up to ten characters pass; the loop below then refuses anything but ASCII letters and digits,
  // so a caption ending in "./x" gives no extension because of the slash.
  if (ext.size() > 10) return QString();
  for (QChar c : ext)
    if (c.unicode() > 127 || !c.isLetterOrNumber()) return QString();
  return QLatin1Char('.') + ext;
}

QString FillItemTemplate(QString text, kvdb::TKVDBQuery& items, const QString& image_path) {
  // Read as text, so a null ID fills "#ID" with nothing.
  const QString id = FieldText(items, "ID");
  const QString date = QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
  const std::pair<const char*, QString> values[] = {
      {"#ID", id},
      {"#NEXTID", QString::number(qint64(items.FindField("ID") ? items.FieldByName("ID")->AsInteger() : 0) + 1)},
      {"#ITEMNAME", FieldText(items, "ITEMNAME")},
      {"#CATEGORY", FieldText(items, "category")},
      {"#SERIAL", FieldText(items, "SERIALNUMBER")},
      {"#MANUFACTURER", FieldText(items, "MANUFACTURER")},
      {"#LOCATION", FieldText(items, "LOCATION")},
      {"#MODEL", FieldText(items, "MODEL")},
      {"#WEBSITE", FieldText(items, "WEBSITE")},
      {"#BARCODE", FieldText(items, "BARCODE")},
      {"#VALUE", FieldText(items, "CURRENTPRICE")},
      {"#STATUS", FieldText(items, "STATUS")},
      {"#DATE", date},
      {"#CONDITION", FieldText(items, "CONDITION")},
      {"#IMAGE", image_path},
      {"#ENGRAVED", FieldFlag(items, "ENGRAVED") ? QStringLiteral("X") : QString()},
      {"#INSURED", FieldFlag(items, "INSURED") ? QStringLiteral("X") : QString()},
  };
  // The replacements run one after another on the same text, in the order of the table. Escaping
  // turns a name such as "A<B" into "A&lt;B", so a stored value cannot add tags to the page.
  for (const auto& [placeholder, value] : values)
    text.replace(QLatin1String(placeholder), value.toHtmlEscaped(), Qt::CaseInsensitive);
  return text;
}

QString ExportItemToHtml(kvdb::TKVDBQuery& items, const QString& folder, const QString& template_path) {
  QFile tmpl(template_path);
  // The template and the folder are checked before anything is written, so either failure leaves
  // the folder untouched.
  if (!tmpl.open(QIODevice::ReadOnly))
    return QStringLiteral("Cannot open file \"%1\". %2").arg(template_path, tmpl.errorString());
  const QString text = QString::fromUtf8(tmpl.readAll());
  tmpl.close();
  if (!QFileInfo(folder).isDir()) return QStringLiteral("The folder \"%1\" does not exist.").arg(folder);

  const QString id = FieldText(items, "ID");
  const QDir dir(folder);
  Tdm::Picture picture;
  // Without an ID there is no picture to look up, and `picture` stays empty.
  if (kvdb::db::TField* field = items.FindField("ID"); field != nullptr && !field->IsNull())
    picture = dm->ReadItemPicture(field->AsInteger());
  // The extension comes with the bytes written: the list's caption column
  // may be another picture's when the item has several.
  const QString caption = picture.bytes.empty() ? FieldText(items, "imgcaption") : FromEngineText(picture.caption);
  // With ID 7, folder "/out" and caption "cat.jpg" this is "/out/img_7.jpg". The same path goes
  // into the page and names the picture file, so the two must stay in step.
  const QString image_path = dir.filePath(QStringLiteral("img_") + id + PictureExtension(caption));
  const QString page = FillItemTemplate(text, items, image_path);
  if (!picture.bytes.empty()) {
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // write keeps an earlier picture. The tests run left to right: commit() is reached only after
    // a full write. The picture comes before the page, so a failure here writes no page.
    QSaveFile image(image_path);
    if (!image.open(QIODevice::WriteOnly) ||
        image.write(picture.bytes.data(), qint64(picture.bytes.size())) != qint64(picture.bytes.size()) ||
        !image.commit())
      return QStringLiteral("Cannot create file \"%1\". %2").arg(image_path, image.errorString());
  }
  const QString page_path = dir.filePath(QStringLiteral("item_") + id + QStringLiteral(".htm"));
  QSaveFile out(page_path);
  const QByteArray bytes = page.toUtf8();
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
    return QStringLiteral("Cannot create file \"%1\". %2").arg(page_path, out.errorString());
  return QString();
}

QString ExportAllItemsToHtml(kvdb::TKVDBQuery& items, const QString& folder, const QString& template_path,
                             const std::function<bool(int, int)>& progress, bool* stopped) {
  // Cleared first, so that a failure further down is not taken for a stop.
  if (stopped != nullptr) *stopped = false;
  const int total = items.RecordCount();
  int done = 0;
  items.First();
  while (!items.Eof()) {
    // Asked before each row with the number already written: three rows give (0,3), (1,3), (2,3),
    // and the call after the loop gives (3,3), whose answer is ignored. After a stop the pages
    // already written stay, and the empty result means no failure, so only `stopped` tells the two
    // endings apart.
    if (progress && !progress(done, total)) {
      if (stopped != nullptr) *stopped = true;
      return QString();
    }
    const QString failure = ExportItemToHtml(items, folder, template_path);
    if (!failure.isEmpty()) return failure;
    ++done;
    // Each pass moves the caller's own query, and the cursor is not put back afterwards.
    items.Next();
  }
  if (progress) progress(done, total);
  return QString();
}

QString ExportTableToXml(const std::string& table_name, const QString& file) {
  try {
    // The table is opened before the file, so a table that cannot be opened throws before any
    // output starts.
    std::unique_ptr<kvdb::TKVDBTable> table = NewTable(table_name);
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
      return QStringLiteral("Cannot create file \"%1\". %2").arg(file, out.errorString());
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument(QStringLiteral("1.0"));
    xml.writeStartElement(QStringLiteral("TABLE"));
    table->First();
    // Writes one "record" element per row, with one child per column named after the field.
    while (!table->Eof()) {
      xml.writeStartElement(QStringLiteral("record"));
      for (int i = 0; i < table->FieldCount(); ++i) {
        kvdb::db::TField* field = table->Fields(i);
        if (IsMemo(field->DataType())) continue;
        // A null still gets an empty element, so every record has the same children.
        const QString text = field->IsNull() ? QString() : XmlSafe(FromEngineText(field->AsString()));
        xml.writeTextElement(QString::fromStdString(field->FieldName()), text);
      }
      xml.writeEndElement();
      table->Next();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    // hasError() is tested first: after a failed write commit() is not called, and the unfinished
    // file is dropped with `out`.
    if (xml.hasError() || !out.commit())
      return QStringLiteral("Cannot write file \"%1\". %2").arg(file, out.errorString());
    return QString();
  } catch (const std::exception& e) {
    // An exception from the table becomes the returned reason; unwinding has already discarded the
    // uncommitted file.
    return QString::fromUtf8(e.what());
  }
}

TfrmExportToHtml::TfrmExportToHtml(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmExportToHtml"));
  setWindowTitle(QStringLiteral(".frmExportToHtml"));
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral(".lblPath"), this);
  label->setObjectName(QStringLiteral("lblPath"));
  layout->addWidget(label);
  auto* row = new QHBoxLayout;
  folder_ = new QLineEdit(QDir::homePath(), this);
  folder_->setObjectName(QStringLiteral("edtFolder"));
  folder_->setMinimumWidth(320);
  auto* ellipsis = new QToolButton(this);
  ellipsis->setObjectName(QStringLiteral("btnFolder"));
  ellipsis->setText(QStringLiteral("\u2026"));  // not "...": a leading dot marks a caption key
  row->addWidget(folder_);
  row->addWidget(ellipsis);
  layout->addLayout(row);
  selected_only_ = new QCheckBox(QStringLiteral(".lblSelectedItemOnly"), this);
  selected_only_->setObjectName(QStringLiteral("lblSelectedItemOnly"));
  layout->addWidget(selected_only_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* ok = new QPushButton(QStringLiteral(".btnOK"), this);
  ok->setObjectName(QStringLiteral("btnOK"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral(".btnCancel"), this);
  cancel->setObjectName(QStringLiteral("btnCancel"));
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ellipsis, &QToolButton::clicked, this, [this] { ChooseFolder(); });
  // OK runs Export and not accept(), because Export alone decides whether the dialog may close.
  connect(ok, &QPushButton::clicked, this, [this] { Export(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmExportToHtml::ChooseFolder() {
  // Without an answer from the folder dialog the text in the edit field stays.
  if (auto chosen = Services().FolderName(TranslateText(QStringLiteral(".lblSelectFolder")), folder_->text()))
    folder_->setText(*chosen);
}

void TfrmExportToHtml::Export() {
  // This is the data module's own query, so "selected" means the row its cursor is on.
  kvdb::TKVDBQuery& items = dm->qryMain;
  const QString folder = folder_->text();
  QString failure;
  if (selected_only_->isChecked()) {
    // Eof and Bof are both true only for an empty list; then nothing is written and the dialog
    // closes as after a success.
    if (!items.Eof() || !items.Bof()) failure = ExportItemToHtml(items, folder, ItemTemplatePath());
  } else {
    QProgressDialog progress(TranslateText(QStringLiteral(".frmExportToHtml")),
                             TranslateText(QStringLiteral(".btnCancel")), 0, 100, this);
    progress.setObjectName(QStringLiteral("ExportProgress"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    // Keeps controls bound to the query from following every row of the walk; it must be paired
    // with the EnableControls below.
    items.DisableControls();
    try {
      failure = ExportAllItemsToHtml(items, folder, ItemTemplatePath(), [&progress](int done, int total) {
        // A maximum of 0 would turn the bar into a busy indicator, so an empty list uses 1.
        progress.setMaximum(std::max(total, 1));
        // In a modal progress dialog setValue() also processes events. That lets a click on Cancel
        // arrive, so it must come before wasCanceled().
        progress.setValue(std::min(done, std::max(total, 1)));
        return !progress.wasCanceled();
      });
    } catch (const std::exception& e) {
      // Caught here so that EnableControls still runs and the reason is shown like other failures.
      failure = QString::fromUtf8(e.what());
    }
    items.EnableControls();
  }
  if (!failure.isEmpty()) {
    Services().ShowError(failure);
    return;
  }
  accept();
}

void ShowExportToHtml(int kind, QWidget* parent) {
  if (kind == 1) {
    const auto file = Services().SaveFileName(TranslateText(QStringLiteral(".mnuSaveToXml")),
                                              QDir::home().filePath(QStringLiteral("ss.xml")),
                                              QStringLiteral("XML files (*.xml);;All files (*)"));
    // Giving up the file choice ends the whole command; the HTML dialog does not follow. A failed
    // XML export ends it too.
    if (!file) return;
    const QString failure = ExportTableToXml("ITEM", *file);
    if (!failure.isEmpty()) {
      Services().ShowError(failure);
      return;
    }
  }
  TfrmExportToHtml dialog(parent);
  dialog.exec();
}

void InstallExportCommands(TfrmMain& window) {
  // The actions keep a reference to `window`, so it must outlive them.
  QAction* html =
      window.AddCommand(QStringLiteral(".mnuSaveToHtml"), QString(), [&window] { ShowExportToHtml(0, &window); });
  QAction* xml =
      window.AddCommand(QStringLiteral(".mnuSaveToXml"), QString(), [&window] { ShowExportToHtml(1, &window); });
  QAction* import = window.AddCommand(QStringLiteral(".mnuImport"), QString(), [&window] { ShowImport(&window); });
  // The list of menus is taken before the loop, so the sub-menu made inside it is not visited.
  for (QMenu* menu : window.findChildren<QMenu*>()) {
    if (menu->objectName() == QLatin1String("mnuFile")) {
      // "Save as" with both exports, above the line before Close.
      QMenu* save_as = new QMenu(QStringLiteral(".mnuSaveAs"), menu);
      save_as->setObjectName(QStringLiteral("mnuSaveAs"));
      save_as->addAction(html);
      save_as->addAction(xml);
      // The last separator wins; if the menu has none, this stays null and insertMenu appends at
      // the end.
      QAction* before = nullptr;
      for (QAction* a : menu->actions())
        if (a->isSeparator()) before = a;
      menu->insertMenu(before, save_as);
    } else if (menu->objectName() == QLatin1String("mnuTools")) {
      // After the desktop's programs, above the line before the backup.
      const QList<QAction*> actions = menu->actions();
      // Looks for the backup sub-menu and steps back to a separator directly in front of it; `i >
      // 0` keeps the index from going below the first action.
      QAction* before = nullptr;
      for (qsizetype i = 0; i < actions.size(); ++i)
        if (actions[i]->menu() != nullptr && actions[i]->menu()->objectName() == QLatin1String("mnuBackup"))
          before = i > 0 && actions[i - 1]->isSeparator() ? actions[i - 1] : actions[i];
      menu->insertAction(before, import);
      // With A, line, Backup the import goes between A and the line, and no line is added. With A,
      // Backup it goes before Backup and gets a line after it. Without a backup sub-menu both are
      // appended.
      if (before == nullptr || !before->isSeparator()) menu->insertSeparator(before);
    }
  }
}

}  // namespace korvalo
