// An idle Korvalo does no work: the main window over a seeded list, with the
// preview of the current item shown, spends next to no processor time while
// nobody touches it.
#include <gtest/gtest.h>
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPrinter>  // before the grid, whose preview hook names it
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "app/korvalo/main_window.h"
#include "app/korvalo/preview_panel.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/grid_view.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"

namespace korvalo {
namespace {

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

class Idle : public test::WindowFixture {};

TEST_F(Idle, TheMainWindowWithItsPreviewUsesNoProcessorWhileNobodyTouchesIt) {
  const int32_t category = test::AddLookup("CATEGORY", "Tools");
  {
    auto t = NewTable("ITEM");
    for (int i = 0; i < 150; ++i) {
      t->Append();
      t->FieldByName("ITEMNAME")->SetAsString("Item " + std::to_string(i));
      t->FieldByName("ICATEGORY")->SetAsInteger(category);
      t->FieldByName("CURRENTPRICE")->SetAsFloat(10.0 + i);
      t->Post();
    }
  }
  TfrmMain w;
  w.resize(1000, 700);
  w.show();
  QApplication::setActiveWindow(&w);
  ASSERT_TRUE(w.Preview()->isVisible());
  // What showing the window set going settles first.
  QTest::qWait(1000);

  // The span can be made longer (KORVALO_IDLE_SECONDS) to measure.
  double seconds = 5;
  if (const char* s = getenv("KORVALO_IDLE_SECONDS")) seconds = std::max(1.0, atof(s));
  const double cpu_before = ProcessSeconds();
  QElapsedTimer wall;
  wall.start();
  // A plain event loop: it sleeps until something has work to do.
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  const double cpu = ProcessSeconds() - cpu_before;
  const double share = cpu / (double(wall.elapsed()) / 1000.0);
  std::printf("idle: %.3f s of processor time over %.1f s (%.2f%% of a core)\n", cpu, wall.elapsed() / 1000.0,
              share * 100);
  EXPECT_LT(share, 0.01);
}

}  // namespace
}  // namespace korvalo
