// The item import wizard.
#include "app/korvalo/import_wizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/common/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/icons.h"
#include "app/korvalo/main_window.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::Services;

namespace {

// The key serves twice: whole, as the first text, and without its leading dot, as the object name.
// ".lblFile" gives a label named "lblFile".
QLabel* Label(const char* key, QWidget* parent, bool wrap = false) {
  auto* label = new QLabel(QString::fromLatin1(key), parent);
  label->setObjectName(QString::fromLatin1(key + 1));
  label->setWordWrap(wrap);
  return label;
}

// The list gets all the spare height. The column comes back without an owner, so the caller must
// add it to a layout, and may first append a row of buttons below the list.
QVBoxLayout* Column(const char* heading, QListWidget* list, QWidget* parent) {
  auto* column = new QVBoxLayout;
  column->addWidget(Label(heading, parent));
  column->addWidget(list, 1);
  return column;
}

}  // namespace

// Two kinds of placeholder are filled: "%0:s", "%1:s" by index, wherever they stand, then plain
// "%s" from left to right, starting again with the first argument. With {"200", "64"}, "%1:s of
// %0:s" gives "64 of 200", but "%s of %s" gives "200 of 64". The closing ":s" keeps "%1:s" from
// matching inside "%10:s".
QString FormatIndexed(QString format, const QStringList& args) {
  for (int i = 0; i < args.size(); ++i)
    format.replace(QLatin1Char('%') + QString::number(i) + QStringLiteral(":s"), args[i]);
  for (const QString& arg : args) {
    const qsizetype at = format.indexOf(QLatin1String("%s"));
    // Arguments left over are dropped; placeholders left over stay in the text.
    if (at < 0) break;
    format.replace(at, 2, arg);
  }
  return format;
}

// The order in which the pages are added is their index: 0 the file, 1 the mapping, 2 the
// progress. NextClick and PrevClick go by these numbers, so a page put in between needs both
// changed. The widgets belong to the form or a page and go with it.
TForm3::TForm3(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("Form3"));
  setWindowTitle(QStringLiteral("Import"));
  resize(640, 440);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 8);

  auto* header = new QFrame(this);
  header->setObjectName(QStringLiteral("Header"));
  // Without this a child frame paints no background of its own, and the white set below would not
  // show.
  header->setAutoFillBackground(true);
  QPalette palette = header->palette();
  palette.setColor(QPalette::Window, Qt::white);
  header->setPalette(palette);
  auto* header_row = new QHBoxLayout(header);
  auto* heading = Label(".lblImport", header);
  QFont font = heading->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.3);
  heading->setFont(font);
  header_row->addWidget(heading);
  header_row->addStretch();
  auto* picture = new QLabel(header);
  picture->setObjectName(QStringLiteral("HeaderPicture"));
  picture->setPixmap(KvIcon(QStringLiteral("korvalo")).pixmap(40, 40));
  header_row->addWidget(picture);
  layout->addWidget(header);

  pages_ = new QStackedWidget(this);
  layout->addWidget(pages_, 1);

  // Page 1: the file.
  auto* page1 = new QWidget(pages_);
  auto* p1 = new QVBoxLayout(page1);
  p1->addWidget(Label(".lblStartImport", page1, true));
  p1->addSpacing(8);
  p1->addWidget(Label(".lblFile", page1));
  auto* file_row = new QHBoxLayout;
  file_ = new QLineEdit(page1);
  file_->setObjectName(QStringLiteral("edtFile"));
  auto* browse = new QToolButton(page1);
  browse->setObjectName(QStringLiteral("btnFile"));
  browse->setText(QStringLiteral("\u2026"));  // not "...": a leading dot marks a caption key
  file_row->addWidget(file_);
  file_row->addWidget(browse);
  p1->addLayout(file_row);
  p1->addWidget(Label(".lblseperator", page1));
  separator_ = new QLineEdit(QStringLiteral(";"), page1);
  separator_->setObjectName(QStringLiteral("edtSeparator"));
  // NextClick reads the first character only, so no more can be entered.
  separator_->setMaxLength(1);
  separator_->setMaximumWidth(40);
  p1->addWidget(separator_);
  p1->addWidget(Label(".lblEncoding", page1));
  encoding_ = new QComboBox(page1);
  encoding_->setObjectName(QStringLiteral("cbEncoding"));
  // The order must match the values of TextEncoding: ChooseFile turns a guessed value into an
  // index here, and NextClick turns the index back into a value.
  encoding_->addItems({QStringLiteral("UTF-8"), QStringLiteral("Windows-1252"), QStringLiteral("ISO-8859-1")});
  encoding_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  p1->addWidget(encoding_, 0, Qt::AlignLeft);
  header_ = new QCheckBox(QStringLiteral(".lblFirstLineIsHeader"), page1);
  header_->setObjectName(QStringLiteral("lblFirstLineIsHeader"));
  p1->addWidget(header_);
  p1->addStretch();
  pages_->addWidget(page1);

  // Page 2: the mapping.
  auto* page2 = new QWidget(pages_);
  auto* p2 = new QVBoxLayout(page2);
  p2->addWidget(Label(".lblInfo", page2, true));
  auto* lists = new QHBoxLayout;
  sources_ = new QListWidget(page2);
  sources_->setObjectName(QStringLiteral("lstSource"));
  mappings_ = new QListWidget(page2);
  mappings_->setObjectName(QStringLiteral("lstMapping"));
  targets_ = new QListWidget(page2);
  targets_->setObjectName(QStringLiteral("lstTarget"));
  QVBoxLayout* source_column = Column(".lblInportSource", sources_, page2);
  auto* browse_row = new QHBoxLayout;
  auto* sample_prior = new QToolButton(page2);
  sample_prior->setObjectName(QStringLiteral("btnSamplePrior"));
  sample_prior->setArrowType(Qt::LeftArrow);
  auto* sample_next = new QToolButton(page2);
  sample_next->setObjectName(QStringLiteral("btnSampleNext"));
  sample_next->setArrowType(Qt::RightArrow);
  browse_row->addWidget(sample_prior);
  browse_row->addWidget(sample_next);
  browse_row->addStretch();
  source_column->addLayout(browse_row);
  QVBoxLayout* mapping_column = Column(".lblFieldMapping", mappings_, page2);
  auto* map_row = new QHBoxLayout;
  auto* map = new QPushButton(QStringLiteral(".btnMap"), page2);
  map->setObjectName(QStringLiteral("btnMap"));
  auto* unmap = new QPushButton(QStringLiteral(".btnDelete"), page2);
  unmap->setObjectName(QStringLiteral("btnDelete"));
  map_row->addWidget(map);
  map_row->addWidget(unmap);
  mapping_column->addLayout(map_row);
  lists->addLayout(source_column);
  lists->addLayout(mapping_column);
  lists->addLayout(Column(".lblKorvaloFields", targets_, page2));
  p2->addLayout(lists, 1);
  pages_->addWidget(page2);

  // Page 3: the progress.
  auto* page3 = new QWidget(pages_);
  auto* p3 = new QVBoxLayout(page3);
  p3->addStretch();
  // It has no caption key, since RunImport writes the text itself.
  status_ = new QLabel(page3);
  status_->setWordWrap(true);
  status_->setObjectName(QStringLiteral("lblStatusText"));
  progress_ = new QProgressBar(page3);
  progress_->setObjectName(QStringLiteral("ProgressBar"));
  p3->addWidget(status_);
  p3->addWidget(progress_);
  p3->addStretch();
  pages_->addWidget(page3);

  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  layout->addWidget(rule);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 0, 8, 0);
  cancel_ = new QPushButton(QStringLiteral(".btnCancel"), this);
  cancel_->setObjectName(QStringLiteral("btnCancel"));
  prev_ = new QPushButton(QStringLiteral(".btnPrev"), this);
  prev_->setObjectName(QStringLiteral("btnPrev"));
  next_ = new QPushButton(QStringLiteral(".btnNext"), this);
  next_->setObjectName(QStringLiteral("btnNext"));
  next_->setDefault(true);
  bar->addWidget(cancel_);
  bar->addStretch();
  bar->addWidget(prev_);
  bar->addWidget(next_);
  layout->addLayout(bar);

  // The list also holds dividing rows, which Button4Click refuses as targets. They count in the
  // row numbers that a mapping records.
  targets_->addItems(ImportTargets());

  connect(browse, &QToolButton::clicked, this, [this] { ChooseFile(); });
  connect(sample_next, &QToolButton::clicked, this, [this] { SampleNext(); });
  connect(sample_prior, &QToolButton::clicked, this, [this] { SamplePrior(); });
  connect(map, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(unmap, &QPushButton::clicked, this, [this] { Button5Click(); });
  connect(next_, &QPushButton::clicked, this, [this] { NextClick(); });
  connect(prev_, &QPushButton::clicked, this, [this] { PrevClick(); });
  // Cancel has two meanings: during an import it only asks for the stop, and the form stays open
  // with the result; otherwise it closes the form.
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (running_)
      stop_ = true;
    else
      reject();
  });
  UpdateButtons();
}

void TForm3::OnShow() {}

void TForm3::reject() {
  // Closing while the import runs stops it first; the window goes afterwards.
  if (running_) {
    // RunImport is still on the call stack here, inside processEvents, and goes on using this
    // form's widgets. So only the flag is set; the importer is told at the return of its progress
    // call, and a later request closes the window.
    stop_ = true;
    return;
  }
  TBasicForm::reject();
}

int TForm3::Page() const { return pages_->currentIndex(); }

// Depends on the page and on running_, so it has to be called after either changes. Disabling both
// buttons during the import also keeps a click handled by processEvents from starting a second
// one.
void TForm3::UpdateButtons() {
  prev_->setEnabled(Page() > 0 && !running_);
  next_->setEnabled(!running_);
}

void TForm3::ChooseFile() {
  const auto file = Services().OpenFileName(TranslateText(QStringLiteral(".lblImport")), file_->text(),
                                            TranslateText(QStringLiteral(".lblCsvFiles")) + QStringLiteral(";;") +
                                                TranslateText(QStringLiteral(".lblAllFiles")));
  // A cancelled dialog leaves all the fields as they were.
  if (!file) return;
  const QString guess = GuessSeparator(*file);
  // Without a guess the separator entered so far stays.
  if (!guess.isEmpty()) separator_->setText(guess);
  encoding_->setCurrentIndex(int(GuessEncoding(*file)));
  file_->setText(*file);
}

void TForm3::NextClick() {
  const int page = Page();
  if (page == 0) {
    const QString separator = separator_->text();
    // Control characters are refused as well as an empty field, so a tab (code 9) does not pass.
    if (separator.isEmpty() || separator[0].unicode() < ' ') {
      Services().ShowMessage(TranslateText(QStringLiteral(".msgNoSeparator")));
      return;
    }
    // A file that cannot be read stays on this page, where its encoding or
    // name can be changed.
    QString error;
    if (!source_.Open(file_->text(), separator[0], header_->isChecked(), &error,
                      TextEncoding(std::max(0, encoding_->currentIndex())))) {
      Services().ShowError(error);
      return;
    }
    // The source stays open from here on, as the samples and the import both read from it; going
    // back to the first page closes it.
    pages_->setCurrentIndex(1);
    FillSourceList();
  } else if (page == 1) {
    // imported_ is set after any run, also a stopped or failed one, because items may already have
    // been taken over and a second run could bring them in again.
    if (imported_ && !Services().Confirm(TranslateText(QStringLiteral(".msgImportAgain")), QStringLiteral("Import"))) {
      return;
    }
    pages_->setCurrentIndex(2);
    // Returns only when the import has ended, though events are handled meanwhile.
    RunImport();
  } else {
    accept();
    return;
  }
  UpdateButtons();
}

// Going back from the progress to the mapping keeps the source open for another run. Going back to
// the file page closes it, and NextClick opens it anew with the settings then entered. The
// mappings made so far are kept.
void TForm3::PrevClick() {
  if (Page() == 0 || running_) return;
  pages_->setCurrentIndex(Page() - 1);
  if (Page() == 0) source_.Close();
  // RunImport has put the closing caption on this button; the key is set again and then translated
  // with the rest.
  next_->setText(QStringLiteral(".btnNext"));
  TranslateComponents(this);
  UpdateButtons();
}

void TForm3::FillSourceList() {
  sources_->clear();
  const QStringList& columns = source_.ColumnNames();
  for (int i = 0; i < columns.size(); ++i) {
    auto* item = new QListWidgetItem(columns[i] + QStringLiteral(" (") + source_.Value(i) + QStringLiteral(")"));
    // The text shows the name with a sample, such as "Name (Bolt)"; the bare column name is kept
    // beside it for Button4Click. Refilling the list drops the selection.
    item->setData(Qt::UserRole, columns[i]);
    sources_->addItem(item);
  }
}

void TForm3::SampleNext() {
  QString error;
  if (!source_.Active()) return;
  // Next can succeed and still arrive at the end, where there is no record to show. That case
  // takes the last branch, and the list keeps the sample it has.
  if (source_.Next(&error) && !source_.Eof())
    FillSourceList();
  else if (!error.isEmpty())
    Services().ShowError(error);
  else
    source_.Prior(&error);  // stay on the last record
}

// At the first record, a refusal without an error text is passed over silently.
void TForm3::SamplePrior() {
  QString error;
  if (source_.Prior(&error))
    FillSourceList();
  else if (!error.isEmpty())
    Services().ShowError(error);
}

void TForm3::Button4Click() {
  QListWidgetItem* source = sources_->currentItem();
  QListWidgetItem* target = targets_->currentItem();
  if (source == nullptr || target == nullptr || target->text() == QLatin1String(kTargetSeparator)) return;
  ImportMapping mapping{source->data(Qt::UserRole).toString(), target->text(), targets_->row(target)};
  // mapping_data_ and mappings_ run in step: entry i of one is row i of the other. Button5Click
  // deletes by that number, so the list must not be sorted or changed alone.
  mapping_data_.push_back(mapping);
  mappings_->addItem(mapping.source + QStringLiteral(">") + mapping.target);
}

void TForm3::Button5Click() {
  const int row = mappings_->currentRow();
  if (row < 0 || row >= int(mapping_data_.size())) return;
  mapping_data_.erase(mapping_data_.begin() + row);
  // takeItem hands the item over to the caller, which has to delete it.
  delete mappings_->takeItem(row);
}

// The import runs on the window's thread, and the form stays alive through the processEvents call
// in the progress function. That function's result tells the importer whether to go on.
void TForm3::RunImport() {
  running_ = true;
  stop_ = false;
  UpdateButtons();
  cancel_->setEnabled(true);
  ItemImporter importer;
  const QString format = TranslateText(QStringLiteral(".lblImportingxofy"));
  QString failure;
  try {
    failure = importer.Run(source_, mapping_data_, [this, &format](int line, int lines) {
      // The window is repainted now and then, and Cancel is heard.
      if (line % 64 != 0 && line > 2 && line != lines) return !stop_;
      // Of 200 lines, this is reached for 1, 2, 64, 128, 192 and 200. A click on Cancel is
      // therefore noticed only at one of these lines.
      progress_->setMaximum(lines);
      progress_->setValue(line);
      // The total is argument 0 and the current line argument 1, so a translation can put them in
      // either order by index.
      status_->setText(FormatIndexed(format, {QString::number(lines), QString::number(line)}));
      QApplication::processEvents();
      // Read after the events were handled, so a Cancel just clicked counts at once.
      return !stop_;
    });
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // Read after a failure too: the importer is declared outside the try block, so its count
  // outlives an exception.
  imported_count_ = importer.Imported();
  imported_ = true;
  // Must come before UpdateButtons, which would otherwise leave Next and Back disabled, and Cancel
  // would go on setting stop_ instead of closing.
  running_ = false;
  progress_->setValue(0);
  // The last page says what was done, and where it stopped.
  QString done = TranslateText(QStringLiteral(".msgItemsImported")).arg(imported_count_);
  if (!failure.isEmpty()) done += QStringLiteral("\n") + failure;
  status_->setText(done);
  if (!failure.isEmpty()) Services().ShowError(failure);
  next_->setText(TranslateText(QStringLiteral(".close")));
  UpdateButtons();
}

void ShowImport(QWidget* parent) {
  TForm3 wizard(parent);
  wizard.exec();
  // The count decides, not how the wizard was closed, so items from a stopped import show up as
  // well. A parent that is not the main window is simply not refreshed.
  if (wizard.ImportedCount() > 0)
    if (auto* main = qobject_cast<TfrmMain*>(parent)) main->RefreshItemList();
}

}  // namespace korvalo
