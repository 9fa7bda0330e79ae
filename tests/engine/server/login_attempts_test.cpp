// Failed logins are slowed per user name and per address, another user's
// success clears neither, one attempt at a time runs per address, and a user
// name is locked after a number of failures until an administrator changes
// the user. Also: the server listens on IPv6 when told "::1" or "::".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/server/admin_client.h"
#include "tests/engine/server/server_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::RawConnection;
using test::ServerTest;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One login from `source` on a connection of its own: the reply's code and
// how long it took.
struct Attempt {
  int code = -1;
  int64_t ms = 0;
};

Attempt LogIn(int port, const char* source, const std::string& user, const std::string& password) {
  RawConnection c(port, source);
  Attempt a;
  if (!c.SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems()) || test::ReplyCode(c) != 0) return a;
  const auto start = Clock::now();
  if (!c.SendRequest(REQUEST_LOGIN, RawConnection::LoginItems(user, password))) return a;
  a.code = test::ReplyCode(c, 20000);
  a.ms = MsSince(start);
  return a;
}

// The wait after a failure, well above what a password check takes on a busy
// machine under the sanitizers, so that a slowed attempt cannot pass for a
// prompt one or the other way round.
constexpr int kDelayMs = 1000;
constexpr int kSlowedMs = kDelayMs - 50;

class LoginAttemptsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StopServer();
    limits_.login_failure_base_ms = kDelayMs;
    limits_.login_failure_max_ms = kDelayMs;
    limits_.account_lock_failures = 0;
    StartServer();
  }
};

TEST_F(LoginAttemptsTest, FailuresCountPerUserAndPerAddress) {
  const int port = server_->MainPort();
  // A first failure costs nothing; after it, a guess at the same user from
  // any address waits, and so does any guess from the same address.
  EXPECT_LT(LogIn(port, "127.0.0.2", "bob", "wrong").ms, kSlowedMs);
  struct Case {
    const char* what;
    const char* source;
    const char* user;
    bool slowed;
  };
  const Case cases[] = {
      {"the same user from another address", "127.0.0.3", "bob", true},
      {"another user from the first address", "127.0.0.2", "carol", true},
      {"another user from a fresh address", "127.0.0.4", "dave", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Attempt a = LogIn(port, c.source, c.user, "wrong");
    EXPECT_EQ(a.code, KVDB_REMOTEINVLOGIN);
    if (c.slowed)
      EXPECT_GE(a.ms, kSlowedMs);
    else
      EXPECT_LT(a.ms, kSlowedMs);
  }
}

TEST_F(LoginAttemptsTest, AnotherUsersSuccessClearsNoCount) {
  const int port = server_->MainPort();
  EXPECT_EQ(LogIn(port, "127.0.0.5", "mallory", "guess").code, KVDB_REMOTEINVLOGIN);
  // alice logs in from the same address (slowed too: the address failed).
  EXPECT_EQ(LogIn(port, "127.0.0.5", "alice", "alice-pw").code, 0);
  // The next guess from there is still slowed.
  const Attempt next = LogIn(port, "127.0.0.5", "mallory", "guess2");
  EXPECT_EQ(next.code, KVDB_REMOTEINVLOGIN);
  EXPECT_GE(next.ms, kSlowedMs);
}

TEST_F(LoginAttemptsTest, OneAttemptAtATimeFromOneAddress) {
  const int port = server_->MainPort();
  EXPECT_EQ(LogIn(port, "127.0.0.6", "mallory", "guess").code, KVDB_REMOTEINVLOGIN);
  // Four guesses at once wait their delays in turn, not side by side: side by
  // side they would all be done after about one delay.
  const auto start = Clock::now();
  std::vector<std::thread> guesses;
  std::vector<int> codes(4, -1);
  for (int i = 0; i < 4; ++i)
    guesses.emplace_back([&, i] { codes[size_t(i)] = LogIn(port, "127.0.0.6", "mallory", "guess").code; });
  for (auto& t : guesses) t.join();
  for (int code : codes) EXPECT_EQ(code, KVDB_REMOTEINVLOGIN);
  EXPECT_GE(MsSince(start), 3 * kDelayMs - 50);
}

TEST_F(LoginAttemptsTest, AUserIsLockedAfterItsFailuresUntilAnAdministratorChangesIt) {
  StopServer();
  limits_.login_failure_base_ms = 0;
  limits_.login_failure_max_ms = 0;
  limits_.account_lock_failures = 3;
  limits_.account_lock_ms = 60000;
  StartServer();
  const int port = server_->MainPort();
  const char* sources[] = {"127.0.0.7", "127.0.0.8", "127.0.0.9"};
  for (const char* source : sources) EXPECT_EQ(LogIn(port, source, "bob", "wrong").code, KVDB_REMOTEINVLOGIN);
  // The right password is refused now, from anywhere; other users go on.
  EXPECT_EQ(LogIn(port, "127.0.0.10", "bob", "bob-pw").code, KVDB_REMOTEINVLOGIN);
  EXPECT_EQ(RaisedCode([&] { Client("bob", "bob-pw"); }), KVDB_REMOTEINVLOGIN);
  EXPECT_EQ(LogIn(port, "127.0.0.10", "alice", "alice-pw").code, 0);
  // The administrator changes bob (the password kept): the lock is lifted.
  RemoteSettings s;
  s.port = server_->AdminPort();
  s.user = "Admin";
  s.password = "Quillop";
  s.timeout_seconds = 20;
  TAdminClient admin(s);
  admin.Open();
  admin.ModifyUser("bob", "", "reads main", false, 100);
  admin.Logout();
  EXPECT_EQ(LogIn(port, "127.0.0.10", "bob", "bob-pw").code, 0);
}

TEST_F(ServerTest, TheServerListensOnIPv6) {
  struct Case {
    const char* listen;
    std::vector<const char*> reached_at;
  };
  const Case cases[] = {
      {"::1", {"::1"}},
      {"::", {"::1", "127.0.0.1"}},
  };
  // Every address beyond loopback ("::") needs an administrator password of
  // our own, and plain connections there need the word in so many words.
  server_->Configuration().SetUserPassword("Admin", "a password of our own");
  params_.insecure = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    StopServer();
    params_.main_address = c.listen;
    StartServer();
    for (const char* address : c.reached_at) {
      SCOPED_TRACE(address);
      TRemoteSession* client =
          Client("alice", "alice-pw", true, [&](RemoteSettings& settings) { settings.address = address; });
      EXPECT_TRUE(client->LoggedIn());
      EXPECT_EQ(client->GetServerName(), "Test Server");
      client->Logout();
    }
  }
}

}  // namespace
}  // namespace kvdb
