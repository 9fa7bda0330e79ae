// The grid over a table of a database server: opening it reads the rows many
// records per request, and a person who scrolls to the end with Ctrl+End
// lands on the last record after a few round trips, not one per record.
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeView>
#include <chrono>
#include <cstdio>

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "platform/db/data_source.h"
#include "platform/ui/grid_view.h"
#include "tests/engine/components/component_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

TEST(GridOverRemoteTable, TenThousandRecordsOpenAndScrollToTheEndInAFewRoundTrips) {
  constexpr int kRecords = 10000;
  test::TempDir dir, config;
  GetEngineComponent()->SetActive(true);
  // ITEMS (ID, NAME) is written before the server serves the folder.
  test::MakeItemsTable(dir.path());
  test::FillItemsTable(dir.path(), kRecords, true);
  {
    test::ComponentServer server(dir.path(), config.File("server.scf"));
    TKVDBSession session;
    session.SetSessionName("REMOTE");
    server.Point(session, test::ComponentServer::kUser, test::ComponentServer::kPassword);
    TKVDBDatabase db(&session);
    TKVDBTable t;
    test::OpenRemoteItems(db, t, "REMOTE");
    ASSERT_TRUE(t.Handle()->IsRemote());
    // The table's own read size stays at one record a request: the grid
    // raises it while it reads.
    ASSERT_EQ(t.RemoteReadSize(), 1);
    auto* link = static_cast<TRemoteCursor*>(t.Handle()->Remote());
    db::TDataSource source;
    source.SetDataSet(&t);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const uint64_t before = link->RequestsSent();
    ui::GridView grid;
    grid.resize(700, 500);
    grid.SetDataSource(&source);
    grid.show();
    QTreeView* view = grid.TreeView();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    const uint64_t requests = link->RequestsSent() - before;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("[ figures  ] %d remote records: opened and scrolled to the end in %.1f ms, %llu requests\n", kRecords,
                ms, static_cast<unsigned long long>(requests));

    EXPECT_EQ(grid.RecordCount(), kRecords);
    EXPECT_EQ(t.FieldByName("ID")->AsInteger(), kRecords) << "the last record is the current one";
    EXPECT_EQ(view->currentIndex().row(), kRecords - 1);
    // A request per thousand records read and a few to move; one per
    // record would be ten thousand.
    EXPECT_LE(requests, 30u);
    // Well under a second in an optimised build; the bound leaves room for
    // the sanitizers' build on a busy machine.
    EXPECT_LT(ms, 5000.0);
    EXPECT_EQ(t.Handle()->RecordsPerRemoteBlock(), 1) << "the table's own read size again";
    source.SetDataSet(nullptr);
  }
  FinalizeEngineComponent();
}

}  // namespace
}  // namespace kvdb
