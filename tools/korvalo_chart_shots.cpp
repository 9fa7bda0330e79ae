// korvalo-chart-shots OUTPUT-FOLDER [LANGUAGE]: shows the chart window (its
// chart and its table page), the search, the barcode search and the about
// box over the program's current database, in LANGUAGE (English by
// default), and saves each window as it is on the screen
// (OUTPUT-FOLDER/<window>-<language>.png). Meant for a virtual display
// (scripts/screenshot-charts.sh).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QThread>
#include <cstdio>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/about_box.h"
#include "app/korvalo/chart_window.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/search_dialogs.h"
#include "engine/components/kvdb_engine.h"
#include "tools/shot_support.h"

namespace {

using korvalo::shots::Settle;

// Brings the window to the front before the shared helper saves it. Run calls this again on a
// window that is already open, once for each state it wants a picture of.
void Shoot(QWidget& window, const QString& file) {
  window.move(20, 20);
  window.show();
  window.raise();
  window.activateWindow();
  korvalo::shots::SaveWindow(window, file, 700);
}

int Run(const QString& out, const std::string& language) {
  korvalo::InstallShippedFiles(korvalo::GetProgramFileDir(), korvalo::GetAppDir());
  korvalo::CreateDataModule();
  // Any captions loaded by now are dropped, and the requested language is in place before the
  // first window below is constructed.
  korvalo::UnloadCaptionDictionary();
  korvalo::LoadCaptionDictionary(korvalo::GetAppDir(), language);
  const QString tag = QString::fromStdString(language).toLower();
  // Both placeholders are filled in one call: window "chart" with language "English" gives
  // chart-english.png in the output folder.
  auto name = [&](const char* window) { return QDir(out).filePath(QStringLiteral("%1-%2.png").arg(window, tag)); };
  {
    // Each window lives in its own block, so it is destroyed before the next one is shown and
    // before the data module is freed at the end.
    korvalo::TfrmChart chart;
    chart.Fill(korvalo::kChartCommands[0]);
    Shoot(chart, name("chart"));
    // Zoom and shift act on the chart already on the screen; they are undone by the reset before
    // the table page is shown.
    chart.ZoomIn();
    chart.ShiftHorizontal(10);
    Shoot(chart, name("chart-zoomed"));
    chart.ZoomReset();
    chart.ShowGridPage();
    Shoot(chart, name("chart-table"));
  }
  {
    korvalo::TfrmChart chart;
    chart.Fill(korvalo::kChartCommands[6]);
    Shoot(chart, name("chart-cost"));
    chart.ShowGridPage();
    Shoot(chart, name("chart-cost-table"));
  }
  {
    korvalo::TfrmSearch search;
    search.ColumnList()->setEditText(QStringLiteral("ITEMNAME"));
    search.TextEdit()->setText(QStringLiteral("lap"));
    Shoot(search, name("search"));
  }
  {
    korvalo::TfrmBarcodeFind barcode;
    barcode.TextEdit()->setText(QStringLiteral("4006381"));
    Shoot(barcode, name("barcode-search"));
  }
  {
    korvalo::TfrmAbout about;
    about.ProductLabel()->setText(QStringLiteral("Korvalo"));
    // The version is read from the running executable, which here is this tool itself.
    korvalo::TVerInfoRes reader(QCoreApplication::applicationFilePath());
    about.VersionLabel()->setText(QStringLiteral("Version ") + reader.GetFileVersion());
    Shoot(about, name("about"));
  }
  korvalo::FreeDataModule();
  korvalo::UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Constructed before the arguments are counted, because QApplication takes the options Qt itself
  // knows, such as -platform, out of argc and argv. What remains must be the folder and at most
  // one language.
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Korvalo");
  QApplication::setApplicationName("korvalo");
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: korvalo-chart-shots OUTPUT-FOLDER [LANGUAGE]\n");
    return 2;
  }
  QDir().mkpath(QString::fromLocal8Bit(argv[1]));
  try {
    // Exit codes: 0 when Run finishes, 1 when it throws a standard exception, 2 for a wrong number
    // of arguments.
    return Run(QString::fromLocal8Bit(argv[1]), argc == 3 ? argv[2] : "English");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvalo-chart-shots: %s\n", e.what());
    return 1;
  }
}
