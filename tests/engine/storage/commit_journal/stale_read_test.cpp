// A record changed in place by another process is seen by a reader whose
// cursor was open on the table all along, as soon as the change is committed,
// while the writer still has its own cursor open.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::SetInt;

constexpr int32_t kId = 1;
constexpr int32_t kCount = 2;

TableStructure Structure() {
  std::vector<test::FieldShape> fields(2);
  fields[0].name = "ID";
  fields[1].name = "Count";
  test::IndexShape primary{"", {kId}, true};
  return test::MakeStructure(fields, &primary, {test::IndexShape{"ByCount", {kCount}}});
}

// id -> count, as a fresh scan of the cursor sees it.
std::vector<std::pair<int32_t, int32_t>> Scan(TDataCursor& c) {
  std::vector<std::pair<int32_t, int32_t>> seen;
  std::vector<uint8_t> rec = c.CreateRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(rec.data()) == kStatusOk)
    seen.emplace_back(GetInt(c, rec.data(), kId), GetInt(c, rec.data(), kCount));
  return seen;
}

void Positioned(TDataCursor& c, int32_t id, uint8_t* rec) {
  c.SetToBegin();
  while (c.GetNextRecord(rec) == kStatusOk)
    if (GetInt(c, rec, kId) == id) return;
  ADD_FAILURE() << "no record " << id;
}

struct Mode {
  bool transaction;  // the writer changes the record inside a transaction
  bool strict;       // the reader's session compares counters under the read lock
};

class StaleReadTest : public ::testing::TestWithParam<Mode> {
 protected:
  test::TempDir dir_;
};

// The writer (a child process) changes record 2 in place, outside or inside a
// transaction, and then waits with its cursor open until the reader has
// looked. The reader's cursor stays open on the table all along, with every
// buffer of it cached.
TEST_P(StaleReadTest, InPlaceChangeOfAnotherProcessIsSeenBeforeItsWriterCloses) {
  const bool transaction = GetParam().transaction;
  const bool strict = GetParam().strict;
  const std::string path = dir_.File("db");
  ASSERT_TRUE(ForceDirectories(path));
  {
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Seed", path);
    folder->CloseTable(folder->CreateTable("T", Structure().ToDefinition()));
    TDataCursor c(folder);
    c.SetTableName("T");
    c.OpenCursor();
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    for (int32_t id = 1; id <= 3; ++id) {
      c.InitRecord(rec.data());
      SetInt(c, rec.data(), kId, id);
      SetInt(c, rec.data(), kCount, id * 10);
      c.AppendRecord(rec.data());
    }
    c.CloseCursor();
  }

  TDataSession reader(GetEngine());
  reader.SetStrictChangeDetection(strict);
  TDataDirectory* folder = reader.OpenDirectory("Reader", path);
  TDataCursor held(folder);
  held.SetTableName("T");
  held.OpenCursor();
  std::vector<uint8_t> rec = held.CreateRecordBuffer();
  // The reader has every buffer of the table cached, and sits on record 2.
  ASSERT_EQ(Scan(held), (std::vector<std::pair<int32_t, int32_t>>{{1, 10}, {2, 20}, {3, 30}}));
  Positioned(held, 2, rec.data());

  int done[2], go_on[2];
  ASSERT_EQ(pipe(done), 0);
  ASSERT_EQ(pipe(go_on), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int status = 0;
    try {
      TDataSession session(GetEngine());
      TDataDirectory* wfolder = session.OpenDirectory("Writer", path);
      TDataCursor c(wfolder);
      c.SetTableName("T");
      c.OpenCursor();
      std::vector<uint8_t> w = c.CreateRecordBuffer();
      Positioned(c, 2, w.data());
      if (transaction) wfolder->StartTransaction(false, {"T"});
      if (c.GetCurRecord(w.data(), true) != kStatusOk) status = 4;
      SetInt(c, w.data(), kCount, 99);
      c.ModifyRecord(w.data());
      if (transaction) wfolder->Commit(true, true, false);
      char b = 1;
      if (write(done[1], &b, 1) != 1) status = 5;
      if (read(go_on[0], &b, 1) != 1) status = 6;
      c.CloseCursor();
    } catch (...) {
      status = 3;
    }
    _exit(status);
  }
  char b = 0;
  ASSERT_EQ(read(done[0], &b, 1), 1);
  const std::vector<std::pair<int32_t, int32_t>> changed{{1, 10}, {2, 99}, {3, 30}};
  if (strict) {
    // Every read takes the table read lock: the current record, read again,
    // and a fresh scan both carry the change.
    ASSERT_EQ(held.GetCurRecord(rec.data(), false), kStatusOk);
    EXPECT_EQ(GetInt(held, rec.data(), kCount), 99);
    EXPECT_EQ(Scan(held), changed);
  } else {
    // Reads take no lock; a cursor opened now, and the record locked for a
    // change, take it.
    TDataCursor fresh(folder);
    fresh.SetTableName("T");
    fresh.OpenCursor();
    EXPECT_EQ(Scan(fresh), changed);
    fresh.CloseCursor();
    Positioned(held, 2, rec.data());
    ASSERT_EQ(held.GetCurRecord(rec.data(), true), kStatusOk);
    EXPECT_EQ(GetInt(held, rec.data(), kCount), 99);
    held.CancelRecord();
  }
  b = 1;
  ASSERT_EQ(write(go_on[1], &b, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {done[0], done[1], go_on[0], go_on[1]}) close(fd);
  held.CloseCursor();
}

INSTANTIATE_TEST_SUITE_P(Modes, StaleReadTest,
                         ::testing::Values(Mode{false, false}, Mode{true, false}, Mode{false, true}, Mode{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.transaction ? "Transaction" : "SingleChange") +
                                  (info.param.strict ? "Strict" : "");
                         });

}  // namespace
}  // namespace kvdb
