// korvalo-item-shots OUTPUT LANGUAGE [--samples | --overview]: saves a
// picture of every page of the item editor, of the lookup list editor and of
// the repair-log dialog, with the captions of LANGUAGE (a column of the
// language table: English, Danish, ...), on the program's current database
// (fill it with korvalo-seed first). The pictures are named
// item-<page>-<language>.png, lookup-list-<language>.png and
// repair-log-<language>.png. With --overview it saves the main window and the
// item editor's first page only, each at its start size
// (main-<language>.png, item-general-<language>.png). Meant to run on a real
// display (scripts/screenshot-item-editor.sh and
// scripts/screenshot-languages.sh start a virtual one), so that fonts and
// styles are the desktop's.
#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <string>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/item_editor.h"
#include "app/korvalo/lookup_list_editor.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/repair_log_dialog.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"

namespace {

void Settle() {
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

void Save(QWidget& window, const QString& file) {
  window.raise();
  window.activateWindow();
  Settle();
  if (!window.grab().save(file)) throw std::runtime_error("cannot write " + file.toStdString());
  std::printf("screenshot: %s\n", file.toLocal8Bit().constData());
}

// The first item that has pictures, repair-log entries or both.
int32_t ShowcaseItem() {
  auto images = korvalo::NewTable("IMAGES");
  if (!images->IsEmpty()) return images->FieldByName("IITEM")->AsInteger();
  auto items = korvalo::NewTable("ITEM");
  return items->IsEmpty() ? -1 : items->FieldByName("IITEM")->AsInteger();
}

void AddSamples(int32_t item) {
  // A repair log, appraisals and an attachment, so that their pages show rows.
  auto log = korvalo::NewTable("REPAIRLOG");
  const double day = double(QDate(1899, 12, 30).daysTo(QDate(2025, 3, 14)));
  const struct {
    const char* text;
    double cost;
    const char* by;
    int days;
  } entries[] = {{"Replaced the power supply", 64.5, "City Repairs", 0}, {"Cleaned the fan", 15, "Self", -200}};
  for (const auto& e : entries) {
    log->Append();
    log->FieldByName("IITEM")->SetAsInteger(item);
    log->FieldByName("TEXT")->SetAsString(e.text);
    log->FieldByName("COST")->SetAsCurrency(e.cost);
    log->FieldByName("REPAIRBY")->SetAsString(e.by);
    log->FieldByName("DATE")->SetAsDateTime(day + e.days);
    log->Post();
  }
  auto appraisal = korvalo::NewTable("APPRAISAL");
  appraisal->Append();
  appraisal->FieldByName("IITEM")->SetAsInteger(item);
  appraisal->FieldByName("TEXT")->SetAsString("Insurance valuation");
  appraisal->FieldByName("VALUE")->SetAsCurrency(850);
  appraisal->FieldByName("BY")->SetAsString("Nordic Appraisers");
  appraisal->FieldByName("DATE")->SetAsDateTime(day - 30);
  appraisal->Post();
  auto attachment = korvalo::NewTable("ATTACHMENT");
  for (const char* title : {"receipt.pdf", "manual.html", "warranty.txt", "photo.jpg"}) {
    attachment->Append();
    attachment->FieldByName("IITEM")->SetAsInteger(item);
    attachment->FieldByName("TITLE")->SetAsString(title);
    attachment->FieldByName("ATTACHMENT")->SetAsBytes({'x'});
    attachment->Post();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: korvalo-item-shots OUTPUT LANGUAGE [--samples | --overview]\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("korvalo"));
  QApplication::setOrganizationName(QStringLiteral("Korvalo"));
  const QString out = QString::fromLocal8Bit(argv[1]);
  const std::string language = argv[2];
  const bool samples = argc > 3 && std::string(argv[3]) == "--samples";
  const bool overview = argc > 3 && std::string(argv[3]) == "--overview";
  const QString suffix = QStringLiteral("-") + QString::fromStdString(language).toLower() + QStringLiteral(".png");
  QDir().mkpath(out);
  int result = 0;
  kvdb::GetEngineComponent();
  try {
    korvalo::InstallShippedFiles(korvalo::GetProgramFileDir(), korvalo::GetAppDir());
    korvalo::LoadCaptionDictionary(korvalo::GetAppDir(), language);
    korvalo::CreateDataModule();
    const int32_t item = ShowcaseItem();
    if (samples && item > 0) AddSamples(item);
    if (overview) {
      korvalo::dm->SetLogin("Admin", true);
      korvalo::TfrmMain main_window;
      main_window.show();
      main_window.move(0, 0);
      Save(main_window, out + QStringLiteral("/main") + suffix);
      main_window.hide();
      korvalo::TfrmItem window(*korvalo::dm);
      window.OpenItem(item);
      window.show();
      window.move(20, 20);
      Save(window, out + QStringLiteral("/item-general") + suffix);
    } else {
      korvalo::TfrmItem window(*korvalo::dm);
      window.OpenItem(item);
      window.show();
      window.move(20, 20);
      const char* pages[] = {"tabGeneral",   "tabImages",     "tabRepairLog",
                             "tabAppraisal", "tabUserFields", "tabAttachment"};
      for (const char* page : pages) {
        window.Pages()->setCurrentWidget(window.Page(page));
        Save(window, out + QStringLiteral("/item-") + QString::fromLatin1(page + 3).toLower() + suffix);
      }
      window.close();
    }
    if (!overview) {
      korvalo::TfrmRefEdit lookup(*korvalo::dm, "CATEGORY", "CATEGORY");
      lookup.show();
      lookup.move(20, 20);
      Save(lookup, out + QStringLiteral("/lookup-list") + suffix);
    }
    if (!overview) {
      korvalo::TfrmRepairLog repair(*korvalo::dm, -1, item);
      repair.show();
      repair.move(20, 20);
      Save(repair, out + QStringLiteral("/repair-log") + suffix);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    result = 1;
  }
  korvalo::FreeDataModule();
  korvalo::UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
  return result;
}
