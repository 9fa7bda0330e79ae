// What a remote session tells its application about its messages: the
// progress of a request going out and of a reply coming in, by the session's
// progress step, and one trace record for each connect, reconnect,
// disconnect, request and reply while tracing is on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "engine/core/request_names.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;

constexpr int32_t kId = 1;
constexpr int32_t kData = 2;

struct Report {
  uint32_t bytes;
  uint16_t percent;
};

// The reports of one session split into messages: each message's reports
// start with 0 bytes.
std::vector<std::vector<Report>> Messages(const std::vector<Report>& reports) {
  std::vector<std::vector<Report>> out;
  for (const Report& r : reports) {
    if (r.bytes == 0 || out.empty()) out.emplace_back();
    out.back().push_back(r);
  }
  return out;
}

// The one message of at least `size` bytes; checks that its reports rise by
// at least `step` percent and end with the whole at 100.
void CheckLargeMessage(const std::vector<Report>& reports, uint32_t size, uint32_t step) {
  const std::vector<std::vector<Report>> messages = Messages(reports);
  const std::vector<Report>* large = nullptr;
  for (const auto& m : messages) {
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().percent, 100);
    if (m.back().bytes >= size) {
      ASSERT_EQ(large, nullptr) << "two large messages";
      large = &m;
    }
  }
  ASSERT_NE(large, nullptr);
  const std::vector<Report>& m = *large;
  EXPECT_EQ(m.front().percent, 0);
  // A 64 KiB piece is well below a step of the message: a report comes
  // within two steps at the latest.
  ASSERT_GE(m.size(), size_t(100 / (2 * step)) + 1);
  for (size_t i = 1; i < m.size(); ++i) {
    EXPECT_GT(m[i].bytes, m[i - 1].bytes) << i;
    EXPECT_GE(m[i].percent, m[i - 1].percent) << i;
    if (i + 1 < m.size()) {
      EXPECT_GE(m[i].percent - m[i - 1].percent, int(step)) << i;
    }
    EXPECT_NEAR(double(m[i].percent), double(m[i].bytes) * 100.0 / double(m.back().bytes), 0.5 + 1e-9) << i;
  }
}

class RemoteClientEventsTest : public ServerTest {
 protected:
  // "docs" (ID, DATA as BLOB), empty, written through a local session.
  void MakeDocs() {
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    TableStructure s = test::MakeStructure({{"ID", dtInteger}, {"DATA", dtBlob}});
    folder->CloseTable(folder->CreateTable("docs", s.ToDefinition()));
  }
  std::unique_ptr<TDataCursor> Open(TRemoteSession* client, const std::string& table) {
    auto c = std::make_unique<TDataCursor>(SessionOf(client)->OpenDirectory("main", ""));
    c->SetTableName(table);
    c->OpenCursor();
    return c;
  }
};

TEST_F(RemoteClientEventsTest, LargeRequestsAndRepliesReportRisingProgressByTheStep) {
  MakeDocs();
  const uint32_t size = 3u << 20;
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = uint8_t(i * 2654435761u >> 13);
  // The session's progress steps: 20 reports at most (every 5 percent), 4
  // (every 25 percent).
  const struct {
    uint16_t steps;
    uint32_t step;
  } cases[] = {{20, 5}, {4, 25}};
  int32_t id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.steps);
    TRemoteSession* client = Client();
    TDataSession* session = SessionOf(client);
    session->SetProgressSteps(k.steps);
    ASSERT_EQ(session->GetProgressStep(), k.step);
    std::vector<Report> sent, received;
    session->SetRemoteSendProgressHandler([&](uint32_t b, uint16_t p) { sent.push_back({b, p}); });
    session->SetRemoteReceiveProgressHandler([&](uint32_t b, uint16_t p) { received.push_back({b, p}); });
    auto c = Open(client, "docs");

    // Out: the record's BLOB goes with the append.
    sent.clear();
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->InitRecord(r.data());
    test::SetInt(*c, r.data(), kId, ++id);
    c->OpenBlob(kData, r.data(), {.mode = kBlobWrite});
    c->PutBlob(kData, r.data(), false, size, data.data(), 0);
    c->AppendRecord(r.data());
    c->FreeRecordBlobs(r.data());
    CheckLargeMessage(sent, size, k.step);

    // In: the BLOB comes with its open.
    received.clear();
    c->SetToEnd();
    ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
    ASSERT_EQ(c->OpenBlob(kData, r.data(), {}), size);
    CheckLargeMessage(received, size, k.step);
    std::vector<uint8_t> back(size);
    EXPECT_EQ(c->GetBlob(kData, r.data(), false, size, back.data(), 0), size);
    EXPECT_TRUE(back == data);
    c->FreeBlob(kData, r.data(), false, false);
    c->CloseCursor();

    // A handler that raises fails the message as a broken connection would:
    // the client tries once more on a new one and then gives up.
    session->SetRemoteSendProgressHandler([](uint32_t, uint16_t) { throw std::runtime_error("no"); });
    EXPECT_EQ(RaisedCode([&] { client->GetServerName(); }), KVDB_REMOTECOMMLOST);
    session->SetRemoteSendProgressHandler(nullptr);
    session->SetRemoteReceiveProgressHandler(nullptr);
    EXPECT_EQ(client->GetServerName(), "Test Server");
  }
}

// A ping that falls due while a message is on its way waits for it; until it
// went, the message's progress is nobody's business.
TEST_F(RemoteClientEventsTest, ProgressIsSilentWhileAPingIsPending) {
  MakeDocs();
  const uint32_t size = 2u << 20;
  TRemoteSession* client = Client("alice", "alice-pw", true, [](RemoteSettings& s) {
    s.ping = true;
    s.ping_interval_seconds = 1;
  });
  TDataSession* session = SessionOf(client);
  auto c = Open(client, "docs");
  std::vector<uint8_t> r = c->CreateRecordBuffer(), data(size, 0x5A);
  c->InitRecord(r.data());
  test::SetInt(*c, r.data(), kId, 1);
  c->OpenBlob(kData, r.data(), {.mode = kBlobWrite});
  c->PutBlob(kData, r.data(), false, size, data.data(), 0);
  c->AppendRecord(r.data());
  c->FreeRecordBlobs(r.data());
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);

  std::vector<Report> received;
  bool slept = false;
  session->SetRemoteReceiveProgressHandler([&](uint32_t b, uint16_t p) {
    received.push_back({b, p});
    if (!slept && p > 0 && p < 100) {
      // Longer than the ping interval: the ping falls due meanwhile.
      slept = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    }
  });
  // A ping already pending when the reply starts silences all of it: the
  // read is tried again, a few times at most.
  for (int attempt = 0; attempt < 5 && !slept; ++attempt) {
    received.clear();
    ASSERT_EQ(c->OpenBlob(kData, r.data(), {}), size);
    c->FreeBlob(kData, r.data(), false, false);
  }
  session->SetRemoteReceiveProgressHandler(nullptr);
  ASSERT_TRUE(slept);
  // Nothing of the reply after the report that waited, not even the whole
  // at 100.
  const std::vector<std::vector<Report>> messages = Messages(received);
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 2u);
  EXPECT_LT(messages[0].back().percent, 100);
  EXPECT_GT(messages[0].back().percent, 0);
}

// A reply the server takes its time over is reported from its first bytes:
// the wait for it is nobody's progress. The server waits here for a record
// lock that a local session holds, through the client's retries.
TEST_F(RemoteClientEventsTest, TheFirstReceiveReportComesWithTheReplyNotBeforeIt) {
  using Clock = std::chrono::steady_clock;
  MakeDocs();
  TRemoteSession* client = Client();
  TDataSession* session = SessionOf(client);
  constexpr int kRetries = 5, kWaitMs = 100;
  session->SetLockRetryCount(kRetries);
  session->SetLockWaitTime(kWaitMs);
  auto c = Open(client, "docs");
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->InitRecord(r.data());
  test::SetInt(*c, r.data(), kId, 1);
  c->AppendRecord(r.data());

  TDataSession local(GetEngine());
  TDataCursor holder(local.OpenDirectory("main", main_folder_));
  holder.SetTableName("docs");
  holder.OpenCursor();
  holder.SetToBegin();
  std::vector<uint8_t> h = holder.CreateRecordBuffer();
  ASSERT_EQ(holder.GetNextRecord(h.data()), 0);
  holder.LockRecord(0);

  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  struct Event {
    bool received;
    Report report;
    Clock::time_point at;
  };
  std::vector<Event> events;
  session->SetRemoteSendProgressHandler([&](uint32_t b, uint16_t p) {
    events.push_back({false, {b, p}, Clock::now()});
  });
  session->SetRemoteReceiveProgressHandler([&](uint32_t b, uint16_t p) {
    events.push_back({true, {b, p}, Clock::now()});
  });
  EXPECT_EQ(RaisedCode([&] { c->GetCurRecord(r.data(), true); }), KVDB_RECLOCKFAILED);
  session->SetRemoteSendProgressHandler(nullptr);
  session->SetRemoteReceiveProgressHandler(nullptr);
  holder.UnlockRecord(0);

  // The request went whole, then the reply came: 0 bytes at its start and
  // the whole at 100, both after the server's wait.
  ASSERT_GE(events.size(), 4u);
  size_t sent = events.size();
  for (size_t i = 0; i < events.size(); ++i)
    if (!events[i].received && events[i].report.percent == 100) sent = i;
  ASSERT_LT(sent + 1, events.size());
  ASSERT_TRUE(events[sent + 1].received);
  EXPECT_EQ(events[sent + 1].report.bytes, 0u);
  EXPECT_EQ(events.back().report.percent, 100);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(events[sent + 1].at - events[sent].at);
  EXPECT_GE(waited.count(), (kRetries - 2) * kWaitMs);
}

// The service, when named, decides the port the client connects to; the
// trace tells it with each event.
TEST_F(RemoteClientEventsTest, AServiceNamesThePortWhenSet) {
  const int32_t port = server_->MainPort();
  struct Case {
    const char* name;
    std::string service;
    int32_t port;
    uint32_t error;
  };
  const Case cases[] = {
      {"none: the port", "", port, 0},
      {"the port's number as the service", std::to_string(port), 1, 0},
      {"a service the system does not know", "kvdb-no-such-service", port, KVDB_REMOTECONNECT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<TTraceRecord> records;
    TRemoteSession* client = Client("alice", "alice-pw", false, [&](RemoteSettings& s) {
      s.service = k.service;
      s.port = k.port;
      s.trace = true;
    });
    SessionOf(client)->SetRemoteTraceHandler([&](const TTraceRecord& r) { records.push_back(r); });
    EXPECT_EQ(RaisedCode([&] { client->Open(); }), k.error);
    if (k.error == 0) {
      EXPECT_EQ(client->GetServerName(), "Test Server");
      ASSERT_FALSE(records.empty());
      for (const TTraceRecord& r : records) {
        EXPECT_EQ(r.service, k.service);
        EXPECT_EQ(r.port, k.port);
      }
      client->Logout();
    }
    SessionOf(client)->SetRemoteTraceHandler(nullptr);
  }
}

TEST_F(RemoteClientEventsTest, TheTraceTellsEachEventOfTheConnection) {
  std::vector<TTraceRecord> records;
  TRemoteSession* client = Client("alice", "alice-pw", false, [](RemoteSettings& s) { s.trace = true; });
  TDataSession* session = SessionOf(client);
  session->SetRemoteTraceHandler([&](const TTraceRecord& r) { records.push_back(r); });
  const double before = GetLocalNow();
  client->Open();
  EXPECT_EQ(client->GetServerName(), "Test Server");
  const uint16_t refused = uint16_t(RaisedCode([&] { session->OpenDirectory("nowhere", ""); }));
  ASSERT_NE(refused, 0);
  client->BreakConnection();
  EXPECT_EQ(client->GetServerName(), "Test Server");
  client->Logout();
  const double after = GetLocalNow();
  session->SetRemoteTraceHandler(nullptr);

  struct Expected {
    TTraceEventKind kind;
    uint16_t code;  // request or result code
    const char* name;
  };
  const Expected expected[] = {
      {teConnect, 0, ""},
      {teRequest, REQUEST_CONNECTPARAMS, "REQUEST_CONNECTPARAMS"},
      {teReply, 0, "KVDB_NONE"},
      {teRequest, REQUEST_LOGIN, "REQUEST_LOGIN"},
      {teReply, 0, "KVDB_NONE"},
      {teRequest, REQUEST_GETSERVERNAME, "REQUEST_GETSERVERNAME"},
      {teReply, 0, "KVDB_NONE"},
      {teRequest, REQUEST_OPENDATADIR, "REQUEST_OPENDATADIR"},
      {teReply, refused, ErrorConstantName(refused)},
      // The broken connection: the request fails, the client disconnects,
      // comes back to its session and sends it again.
      {teDisconnect, 0, ""},
      {teReconnect, 0, ""},
      {teRequest, REQUEST_RECONNECT, "REQUEST_RECONNECT"},
      {teReply, 0, "KVDB_NONE"},
      {teRequest, REQUEST_GETSERVERNAME, "REQUEST_GETSERVERNAME"},
      {teReply, 0, "KVDB_NONE"},
      {teRequest, REQUEST_LOGOUT, "REQUEST_LOGOUT"},
      {teDisconnect, 0, ""},
  };
  // The send on the broken connection may or may not fail before its
  // reply is awaited: a request record there is left out.
  std::vector<TTraceRecord> seen;
  for (size_t i = 0; i < records.size(); ++i) {
    const bool lost_send = i + 2 < records.size() && records[i].event_kind == teRequest &&
                           records[i + 1].event_kind == teDisconnect && records[i + 2].event_kind == teReconnect;
    if (!lost_send) seen.push_back(records[i]);
  }
  std::string kinds;
  for (const TTraceRecord& r : records)
    kinds += std::to_string(r.event_kind) + ":" + r.request_name + r.result_name + " ";
  ASSERT_EQ(seen.size(), std::size(expected)) << kinds;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const TTraceRecord& r = seen[i];
    const Expected& e = expected[i];
    EXPECT_EQ(r.event_kind, e.kind);
    EXPECT_GE(r.date_time, before - 1.0 / 86400);
    EXPECT_LE(r.date_time, after + 1.0 / 86400);
    EXPECT_EQ(r.address, "127.0.0.1");
    EXPECT_EQ(r.port, server_->MainPort());
    EXPECT_EQ(r.user, "alice");
    EXPECT_FALSE(r.encryption);
    // Only the fields of the event's kind are filled.
    if (e.kind == teRequest) {
      EXPECT_EQ(r.request_code, e.code);
      EXPECT_EQ(r.request_name, e.name);
      EXPECT_GE(r.request_length, 32u);
      EXPECT_EQ(r.request_length % 8, 0u);
    } else {
      EXPECT_EQ(r.request_code, 0);
      EXPECT_EQ(r.request_name, "");
      EXPECT_EQ(r.request_length, 0u);
    }
    if (e.kind == teReply) {
      EXPECT_EQ(r.result_code, e.code);
      EXPECT_EQ(r.result_name, e.name);
      EXPECT_GE(r.reply_length, 32u);
    } else {
      EXPECT_EQ(r.result_code, 0);
      EXPECT_EQ(r.result_name, "");
      EXPECT_EQ(r.reply_length, 0u);
    }
  }
}

TEST_F(RemoteClientEventsTest, TracingOffOrAFailingTraceHandlerLeavesTheExchangesAlone) {
  struct Case {
    const char* name;
    bool trace;
    bool handler_raises;
    size_t records;  // at least
  };
  const Case cases[] = {{"off", false, false, 0}, {"on, raising", true, true, 5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t calls = 0;
    TRemoteSession* client = Client("alice", "alice-pw", false, [&](RemoteSettings& s) { s.trace = k.trace; });
    SessionOf(client)->SetRemoteTraceHandler([&](const TTraceRecord&) {
      ++calls;
      if (k.handler_raises) throw std::runtime_error("trace");
    });
    client->Open();
    EXPECT_EQ(client->GetServerName(), "Test Server");
    if (k.trace) {
      EXPECT_GE(calls, k.records);
    } else {
      EXPECT_EQ(calls, 0u);
      // Switched on while connected, it takes effect at once.
      client->SetTrace(true);
      EXPECT_EQ(client->GetServerName(), "Test Server");
      EXPECT_EQ(calls, 2u);
    }
    SessionOf(client)->SetRemoteTraceHandler(nullptr);
  }
}

}  // namespace
}  // namespace kvdb
