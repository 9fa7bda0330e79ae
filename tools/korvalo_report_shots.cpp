// korvalo-report-shots OUTPUT-FOLDER: shows the preview of every report of
// the program's current database (the base folder's settings, as the
// program finds them) and of the first item's report, one after the other,
// and saves each window as it is on the screen (OUTPUT-FOLDER/report-*.png).
// The first item gets a repair log when it has none, so that its report
// has both pages, and the four items after it barcodes that Code 39 cannot
// write as they stand. Meant for a virtual display
// (scripts/screenshot-reports.sh).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QThread>
#include <cstdio>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/item_report.h"
#include "app/korvalo/report_holder.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/report/report_preview.h"
#include "tools/shot_support.h"

namespace {

void Settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
}

void Shoot(const kvdb::report::PreparedReport& report, const QString& file, int page = 0, int zoom = 0) {
  kvdb::report::ReportPreview preview(std::make_shared<const kvdb::report::PreparedReport>(report));
  preview.resize(1180, 820);
  preview.move(0, 0);
  preview.show();
  Settle(600);
  preview.SetZoom(zoom);
  preview.SetPageIndex(page);
  Settle(900);
  QScreen* screen = preview.screen();
  const QPixmap shot = screen->grabWindow(preview.winId());
  if (!shot.save(file)) std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
  std::printf("screenshot: %s\n", qPrintable(file));
  preview.close();
}

int32_t PrepareFirstItem() {
  auto items = korvalo::NewTable("ITEM");
  if (items->Eof()) return 0;
  const int32_t id = items->FieldByName("IITEM")->AsInteger();
  items->Edit();
  items->FieldByName("DESCRIPTION")
      ->SetAsString(
          "Bought for the office; comes with its original box, a spare battery and the receipt. "
          "Serviced once a year.");
  items->Post();
  auto log = korvalo::NewTable("REPAIRLOG");
  bool has_log = false;
  for (; !log->Eof(); log->Next()) has_log = has_log || log->FieldByName("IITEM")->AsInteger() == id;
  if (!has_log) {
    const struct {
      const char* text;
      double cost;
      double date;
      const char* by;
    } entries[] = {{"Replaced the power supply", 89.5, 45100, "City Hardware"},
                   {"Cleaned and checked", 25, 45300, "Service desk"},
                   {"New keyboard", 45.9, 45500, "Nordic Electronics"}};
    for (const auto& e : entries) {
      log->Append();
      log->FieldByName("IITEM")->SetAsInteger(id);
      log->FieldByName("TEXT")->SetAsString(e.text);
      log->FieldByName("COST")->SetAsCurrency(e.cost);
      log->FieldByName("DATE")->SetAsDateTime(e.date);
      log->FieldByName("REPAIRBY")->SetAsString(e.by);
      log->Post();
    }
  }
  // A few barcodes Code 39 cannot write as they stand, on the next items, so
  // that the barcode list shows how they look.
  const char* odd[] = {"abc-123", "A*B",
                       "Bl\xe5"
                       "b\xe6r",
                       ""};
  items->Next();
  for (const char* code : odd) {
    if (items->Eof()) break;
    items->Edit();
    items->FieldByName("BARCODE")->SetAsString(code);
    items->Post();
    items->Next();
  }
  return id;
}

int Run(const QString& out) {
  korvalo::InstallShippedFiles(korvalo::GetProgramFileDir(), korvalo::GetAppDir());
  korvalo::CreateDataModule();
  const int32_t first = PrepareFirstItem();
  {
    korvalo::TForm2 holder;
    korvalo::Form2 = &holder;
    struct Shot {
      const char* name;
      kvdb::report::Report* report;
      int insured;  // -1: not the insurance list
      int zoom;     // the landscape lists at the page's width, the others whole
    };
    const Shot shots[] = {
        {"cost-per-item", &holder.frxReport2, -1, 0},    {"cost-by-category", &holder.frxReport1, -1, 0},
        {"data-entry-form", &holder.frxReport4, -1, -1}, {"barcode-list", &holder.frxReport5, -1, -1},
        {"insured", &holder.frxReport6, 1, 0},           {"not-insured", &holder.frxReport6, 0, 0}};
    for (const Shot& shot : shots) {
      if (shot.insured >= 0) holder.SetInsuredQuery(shot.insured == 1);
      auto prepared = holder.Prepare(*shot.report);
      if (prepared) Shoot(*prepared, QDir(out).filePath(QStringLiteral("report-%1.png").arg(shot.name)), 0, shot.zoom);
    }
    // The data entry form's preview with its tools, the outline open and a
    // hit of the search marked, in English and German.
    for (const char* language : {"English", "German"}) {
      korvalo::UnloadCaptionDictionary();
      korvalo::LoadCaptionDictionary(korvalo::GetAppDir(), language);
      kvdb::report::SetPreviewTranslator([](const QString& key) { return korvalo::TranslateText(key); });
      auto prepared = holder.Prepare(holder.frxReport4);
      if (!prepared) continue;
      kvdb::report::ReportPreview preview(std::make_shared<const kvdb::report::PreparedReport>(*prepared));
      preview.AddTools(
          [&holder](const QPageLayout& layout) { return korvalo::PrepareOnPaper(holder.frxReport4, layout); });
      preview.resize(1180, 820);
      preview.move(0, 0);
      preview.show();
      preview.ShowOutline(true);
      preview.SetZoom(-1);
      preview.Find(QStringLiteral("Serial Number"));
      Settle(900);
      const QString file = QDir(out).filePath(
          QStringLiteral("report-data-entry-tools-%1.png").arg(QString::fromLatin1(language).toLower()));
      if (!preview.screen()->grabWindow(preview.winId()).save(file))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      std::printf("screenshot: %s\n", qPrintable(file));
      preview.close();
    }
    korvalo::UnloadCaptionDictionary();
    korvalo::LoadCaptionDictionary(korvalo::GetAppDir(), "English");
    // The barcode list at its real size, where the codes can be seen.
    if (auto prepared = holder.Prepare(holder.frxReport5))
      Shoot(*prepared, QDir(out).filePath("report-barcode-list-100.png"), 0, 100);
  }
  korvalo::TItemReport item;
  if (auto prepared = item.Prepare(first)) {
    Shoot(*prepared, QDir(out).filePath("report-item.png"), 0, -1);
    if (prepared->PageCount() > 1) Shoot(*prepared, QDir(out).filePath("report-item-repair-log.png"), 1, -1);
  }
  korvalo::FreeDataModule();
  korvalo::UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return korvalo::shots::RunWithOutputFolder(argc, argv, "korvalo-report-shots", Run); }
