// A client whose receive time-out is shorter than its request's lock wait
// reports the request failed while the server still waits for the lock. The
// server must not carry the request out once the lock comes free: it gives
// the wait up when the client's connection closes, and a reconnect's resend
// is answered with that failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_session.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDropped = "Request dropped, the client closed the connection while it waited";

class GivenUpRequestTest : public test::ServerTest {
 protected:
  size_t DroppedLines() {
    size_t n = 0;
    for (const std::string& t : LogTexts()) n += t == kDropped;
    return n;
  }
};

TEST_F(GivenUpRequestTest, AnAppendTheClientGaveUpOnIsNotMadeWhenTheTableComesFree) {
  struct Case {
    const char* what;
    bool handler_gives_up;  // else: no handler, the client reconnects and resends
  };
  const Case cases[] = {
      {"the time-out handler gives up", true},
      {"the client reconnects and resends", false},
  };
  test::WriteItems(main_folder_, 3);
  TRemoteSession* holder_client = Client();
  TDataDirectory* holder_db = SessionOf(holder_client)->OpenDirectory("main", "");
  TDataCursor holder(holder_db);
  holder.SetTableName("items");
  holder.OpenCursor();
  auto rows = [&] {
    holder.Refresh();
    return holder.GetRecordCount();
  };

  int32_t expected_rows = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A writer waits for the end of another session's transaction: by
    // default for much longer than this client waits for a reply.
    holder_db->StartTransaction();

    TRemoteSession* client = Client("alice", "alice-pw", true, [](RemoteSettings& s) { s.timeout_seconds = 1; });
    if (c.handler_gives_up) client->SetTimeoutHandler([](bool& stay) { stay = false; });
    TDataCursor cursor(SessionOf(client)->OpenDirectory("main", ""));
    cursor.SetTableName("items");
    cursor.OpenCursor();
    std::vector<uint8_t> r = cursor.CreateRecordBuffer();
    const size_t dropped_before = DroppedLines();

    cursor.InitRecord(r.data());
    test::SetInt(cursor, r.data(), 1, 100);
    test::SetText(cursor, r.data(), 2, "given up");
    const auto start = Clock::now();
    bool aborted = false;
    uint16_t code = 0;
    try {
      cursor.AppendRecord(r.data());
    } catch (const EAbort&) {
      aborted = true;
    } catch (const EKVDBEngineError& e) {
      code = e.ErrorCode();
    }
    const auto reported_after = Clock::now() - start;
    if (c.handler_gives_up)
      EXPECT_TRUE(aborted) << "the handler's answer ends the request";
    else
      EXPECT_NE(code, 0) << "the resend is answered with the request's own failure";
    EXPECT_GE(reported_after, std::chrono::milliseconds(900));
    EXPECT_LT(reported_after, std::chrono::seconds(5)) << "the reconnect did not wait out the lock";

    // The server gave the request up; only then does the table come free.
    EXPECT_TRUE(WaitFor([&] { return DroppedLines() > dropped_before; }, 3000));
    holder_db->Rollback();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rows(), expected_rows) << "the append the client was told had failed was made";

    // The session goes on, and an append asked for again is made once.
    cursor.AppendRecord(r.data());
    ++expected_rows;
    EXPECT_EQ(rows(), expected_rows);
    cursor.CloseCursor();
  }
  holder.CloseCursor();
}

}  // namespace
}  // namespace kvdb
