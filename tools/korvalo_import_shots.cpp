// korvalo-import-shots OUTPUT-FOLDER: shows each page of the item import
// wizard over a small generated file, and the HTML export dialog, on the
// program's current database (the base folder's settings), and saves each
// window as it is on the screen (OUTPUT-FOLDER/import-*.png, export-*.png).
// Meant for a virtual display (scripts/screenshot-import.sh).
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QThread>
#include <cstdio>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/export_commands.h"
#include "app/korvalo/import_wizard.h"
#include "engine/components/kvdb_engine.h"
#include "platform/ui/ui_services.h"
#include "tools/shot_support.h"

namespace {

using korvalo::shots::Settle;

// Does not place or show the window itself: the caller has to do both first.
void Shoot(QWidget& window, const QString& file) { korvalo::shots::SaveWindow(window, file, 500); }

// Pairs a column of the file, by its zero-based row, with the target of exactly that caption. Both
// selections must be made before the button's handler is called. A caption that is not in the list
// leaves the source row selected and maps nothing.
void Map(korvalo::TForm3& wizard, int source, const QString& target) {
  wizard.SourceList()->setCurrentRow(source);
  const auto found = wizard.TargetList()->findItems(target, Qt::MatchExactly);
  if (found.isEmpty()) return;
  wizard.TargetList()->setCurrentItem(found[0]);
  wizard.Button4Click();
}

int Run(const QString& out) {
  korvalo::InstallShippedFiles(korvalo::GetProgramFileDir(), korvalo::GetAppDir());
  korvalo::CreateDataModule();
  kvdb::ui::SetServices(std::make_unique<kvdb::ui::RecordingUiServices>());
  auto udf = korvalo::NewTable("UDF");
  // A null field means the column is still missing. The table is closed and released before its
  // structure is altered; on later runs the column is there and this is skipped.
  if (udf->FindField("COLOUR") == nullptr) {
    udf->Close();
    udf.reset();
    korvalo::dm->KVDBDatabase1.ExecuteSQL("alter table udf add column COLOUR varchar(20)");
  }
  // Opens the table afresh, since the pointer above may have been reset. The temporary is gone
  // before the insert runs, and a table that has rows gets no placeholder.
  if (korvalo::NewTable("UDF")->IsEmpty())
    korvalo::dm->KVDBDatabase1.ExecuteSQL("insert into udf (iitem, colour) values (0, '')");

  const QString csv = QDir(QString::fromStdString(korvalo::GetAppDir())).filePath("import-sample.csv");
  QFile file(csv);
  // Opening for writing empties the file left by an earlier run, so the rows do not pile up.
  if (file.open(QIODevice::WriteOnly)) {
    file.write("Name;Category;Value;Colour\r\n");
    // The name holds the separator itself and therefore needs its quotes: i = 1 gives "Lamp 1;
    // brass";Lighting;21;green and i = 400 ends in 420;red.
    for (int i = 1; i <= 400; ++i)
      file.write(QStringLiteral("\"Lamp %1; brass\";Lighting;%2;%3\r\n")
                     .arg(i)
                     .arg(20 + i)
                     .arg(i % 2 ? "green" : "red")
                     .toUtf8());
    file.close();
  }
  {
    korvalo::TForm3 wizard;
    wizard.move(20, 20);
    wizard.show();
    wizard.FileEdit()->setText(csv);
    wizard.HeaderBox()->setChecked(true);
    Shoot(wizard, QDir(out).filePath("import-1-file.png"));
    wizard.NextClick();
    wizard.SampleNext();
    // The source rows 0 to 3 follow the order of the file's header. The first three targets are
    // looked up by translated caption, so that they match in the language in use; the last is the
    // column added above.
    Map(wizard, 0, "Korvalo." + korvalo::TranslateText(QStringLiteral(".lblName")));
    Map(wizard, 1, "Korvalo." + korvalo::TranslateText(QStringLiteral(".lblCategory")));
    Map(wizard, 2, "Korvalo." + korvalo::TranslateText(QStringLiteral(".lblCurrentValue")));
    Map(wizard, 3, "Korvalo.Udf.COLOUR");
    // Mapping moved the selection down the source list; the picture is taken with the first column
    // selected.
    wizard.SourceList()->setCurrentRow(0);
    Shoot(wizard, QDir(out).filePath("import-2-mapping.png"));
    wizard.NextClick();
    Shoot(wizard, QDir(out).filePath("import-3-done.png"));
    wizard.close();
  }
  {
    korvalo::dm->qryMain.Open();
    korvalo::TfrmExportToHtml dialog;
    dialog.move(20, 20);
    dialog.show();
    Shoot(dialog, QDir(out).filePath("export-html.png"));
    dialog.close();
  }
  // Undoes the replacement made at the start, once the wizard and the export dialog have been
  // destroyed.
  kvdb::ui::SetServices(nullptr);
  korvalo::FreeDataModule();
  korvalo::UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return korvalo::shots::RunWithOutputFolder(argc, argv, "korvalo-import-shots", Run); }
