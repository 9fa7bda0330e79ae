// What a peer can make the server hold before and after it logs in: messages
// before the login are small, on the wire and inflated, and one that cannot
// be read closes the connection; a buffer grows only with the bytes that
// came, so announced lengths hold no memory; connections not logged in are
// capped per address, hold no thread until they speak, and all of it is
// bounded by the one login deadline; a thread that cannot be started closes
// that connection only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/error_codes.h"
#include "engine/core/message_frame.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "tests/engine/server/server_fixture.h"

namespace kvdb {
namespace {

using test::RawConnection;
using test::ServerTest;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Resident memory of this process (the server runs in it), in KiB.
size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A frame's head alone: signature and an announced total, nothing behind.
std::vector<uint8_t> AnnouncedHead(uint32_t total) {
  std::vector<uint8_t> head(20);
  const auto digest = FrameSignatureDigest();
  std::memcpy(head.data(), digest.data(), 16);
  PutU32(head.data() + 16, total);
  return head;
}

// A raw connection that has connected and logged in as alice.
std::unique_ptr<RawConnection> LoggedIn(int port) {
  auto c = std::make_unique<RawConnection>(port);
  if (!c->SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems()) || test::ReplyCode(*c) != 0) return nullptr;
  if (!c->SendRequest(REQUEST_LOGIN, RawConnection::LoginItems("alice", "alice-pw")) || test::ReplyCode(*c) != 0)
    return nullptr;
  return c;
}

class BeforeLoginTest : public ServerTest {};

TEST_F(BeforeLoginTest, AnUnreadableConnectOrLoginClosesTheConnection) {
  // A connect whose payload is 64 MiB of zeros: 65 KB on the wire at level 9.
  const std::vector<uint8_t> zeros(64u << 20, 0);
  const std::vector<uint8_t> bomb =
      EncodeFrame(FrameSignatureDigest(), REQUEST_CONNECTPARAMS, zeros.data(), zeros.size(), 9, 42500, nullptr);
  ASSERT_LT(bomb.size(), 100000u);
  ItemWriter long_login;
  long_login.I32(2000);
  long_login.Bytes(zeros.data(), 2000);
  const std::vector<uint8_t> small_zeros(64, 0);

  struct Case {
    const char* what;
    bool connect_first;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"an inflating connect", false, bomb},
      {"an inflating connect, sent again and again", false,
       [&] {
         std::vector<uint8_t> four;
         for (int i = 0; i < 4; ++i) four.insert(four.end(), bomb.begin(), bomb.end());
         return four;
       }()},
      {"a 64 MiB connect announced", false, AnnouncedHead(64u << 20)},
      {"a malformed connect", false,
       EncodeFrame(FrameSignatureDigest(), REQUEST_CONNECTPARAMS, small_zeros.data(), 3, 0, 42500, nullptr)},
      {"a login block too long", true,
       EncodeFrame(FrameSignatureDigest(), REQUEST_LOGIN, long_login.Buffer().data(), long_login.Buffer().size(), 0,
                   42500, nullptr)},
  };
  const size_t before = ResidentKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(server_->MainPort());
    if (c.connect_first) {
      ASSERT_TRUE(raw.SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems()));
      ASSERT_EQ(test::ReplyCode(raw), 0);
    }
    const auto start = Clock::now();
    raw.SendBytes(c.bytes);
    EXPECT_TRUE(raw.ClosedByPeer(2000));
    EXPECT_LT(MsSince(start), 2000);
  }
  EXPECT_LT(ResidentKiB(), before + 32 * 1024) << "nothing was inflated";
  // The server goes on.
  EXPECT_TRUE(Client()->LoggedIn());
}

TEST_F(BeforeLoginTest, AfterTheLoginLargeMessagesStillPass) {
  auto raw = LoggedIn(server_->MainPort());
  ASSERT_NE(raw, nullptr);
  // 8 MiB of zeros, compressed, in a request that has no use for them: an
  // error reply, and the connection stays.
  const std::vector<uint8_t> zeros(8u << 20, 0);
  ASSERT_TRUE(raw->SendBytes(
      EncodeFrame(FrameSignatureDigest(), REQUEST_GETSERVERNAME, zeros.data(), zeros.size(), 9, 42500, nullptr)));
  DecodedFrame reply;
  ASSERT_TRUE(raw->ReadReply(reply, 10000));
  ASSERT_TRUE(raw->SendRequest(REQUEST_GETSERVERNAME, ItemWriter()));
  ASSERT_TRUE(raw->ReadReply(reply, 10000));
  EXPECT_EQ(reply.header.code, 0);
  ItemReader in(reply.payload);
  EXPECT_EQ(in.Text(), "Test Server");
}

TEST_F(BeforeLoginTest, AnnouncedMessagesHoldNoMemory) {
  // 32 connections announce a 64 MiB message and send its first bytes: 32
  // logged in, and 32 not (past the per-address cap here, to show the
  // message cap itself).
  StopServer();
  limits_.max_unauthenticated_per_address = 64;
  limits_.frame_timeout_ms = 20000;
  limits_.login_timeout_ms = 20000;
  StartServer();
  std::vector<std::unique_ptr<RawConnection>> logged_in;
  for (int i = 0; i < 32; ++i) {
    logged_in.push_back(LoggedIn(server_->MainPort()));
    ASSERT_NE(logged_in.back(), nullptr);
  }
  const size_t before = ResidentKiB();
  std::vector<uint8_t> start = AnnouncedHead(64u << 20);
  start.resize(4096, 7);
  for (auto& c : logged_in) ASSERT_TRUE(c->SendBytes(start));
  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (int i = 0; i < 32; ++i) {
    strangers.push_back(std::make_unique<RawConnection>(server_->MainPort()));
    strangers.back()->SendBytes(AnnouncedHead(64u << 20));
  }
  // Time for every connection to be read (and the strangers refused).
  for (auto& c : strangers) EXPECT_TRUE(c->ClosedByPeer(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t after = ResidentKiB();
  std::printf("resident memory: %zu KiB before, %zu KiB with 32 announced 64 MiB messages\n", before, after);
  EXPECT_LT(after, before + 8 * 1024);
  EXPECT_LT(server_->MessageBudget().Used(), size_t(1) << 20);
  for (auto& c : logged_in) c.reset();
  EXPECT_TRUE(WaitFor([&] { return server_->MessageBudget().Used() == 0; }));
  EXPECT_TRUE(Client()->LoggedIn());
}

TEST_F(BeforeLoginTest, TheBudgetOfMessagesInFlightClosesWhatPassesIt) {
  StopServer();
  limits_.messages_in_flight_budget = 1u << 20;
  limits_.frame_timeout_ms = 20000;
  StartServer();
  auto first = LoggedIn(server_->MainPort());
  auto second = LoggedIn(server_->MainPort());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The first takes 768 KiB of a 1 MiB budget and waits for more; the
  // second's message does not fit beside it and its connection closes.
  std::vector<uint8_t> part = AnnouncedHead(4u << 20);
  part.resize(768u << 10, 1);
  ASSERT_TRUE(first->SendBytes(part));
  EXPECT_TRUE(WaitFor([&] { return server_->MessageBudget().Used() >= (512u << 10); }, 5000));
  second->SendBytes(part);
  EXPECT_TRUE(second->ClosedByPeer(5000));
  first.reset();
  EXPECT_TRUE(WaitFor([&] { return server_->MessageBudget().Used() == 0; }));
  EXPECT_TRUE(Client()->LoggedIn());
}

TEST_F(BeforeLoginTest, ConnectionsNotLoggedInAreCappedPerAddressAndHoldNoThread) {
  StopServer();
  limits_.max_unauthenticated_per_address = 4;
  limits_.login_timeout_ms = 1500;
  limits_.frame_timeout_ms = 60000;
  StartServer();
  const size_t threads_before = server_->ConnectionThreadCount();
  // Silent connections wait without a thread; past four from one address
  // a new one is closed at once.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawConnection>(server_->MainPort()));
  EXPECT_TRUE(WaitFor([&] { return server_->UnauthenticatedCount() == 4; }, 3000));
  EXPECT_EQ(server_->ConnectionThreadCount(), threads_before);
  RawConnection fifth(server_->MainPort());
  EXPECT_TRUE(fifth.ClosedByPeer(1000));
  // Another address is not held up by them.
  auto other = std::make_unique<RawConnection>(server_->MainPort(), "127.0.0.2");
  ASSERT_TRUE(other->connected());
  ASSERT_TRUE(other->SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems()));
  EXPECT_EQ(test::ReplyCode(*other), 0);
  // One deadline before the login, from the accept: a login message begun
  // late gets no time of its own.
  const auto start = Clock::now();
  const std::vector<uint8_t> login =
      EncodeFrame(FrameSignatureDigest(), REQUEST_LOGIN, RawConnection::LoginItems("alice", "alice-pw").Buffer().data(),
                  RawConnection::LoginItems("alice", "alice-pw").Buffer().size(), 0, 42500, nullptr);
  bool closed = false;
  for (size_t i = 0; i + 1 < login.size() && !closed && MsSince(start) < 6000; ++i) {
    closed = !other->SendBytes({login[i]});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed || other->ClosedByPeer(3000));
  EXPECT_LT(MsSince(start), 4000);
  for (auto& c : silent) EXPECT_TRUE(c->ClosedByPeer(3000)) << "closed at the login deadline";
  EXPECT_TRUE(WaitFor([&] { return server_->UnauthenticatedCount() == 0; }, 3000));
  EXPECT_TRUE(Client()->LoggedIn());
}

TEST_F(BeforeLoginTest, AThreadThatCannotStartClosesOnlyItsConnection) {
  StopServer();
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  limits_.kept_idle_threads = 0;
  limits_.start_thread = [refuse](std::function<void()> body) {
    if (refuse->load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  StartServer();
  refuse->store(true);
  for (int i = 0; i < 3; ++i) {
    RawConnection raw(server_->MainPort());
    raw.SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems());
    EXPECT_TRUE(raw.ClosedByPeer(3000));
  }
  EXPECT_TRUE(WaitFor([&] { return server_->OpenConnectionCount() == 0 && server_->UnauthenticatedCount() == 0; }));
  refuse->store(false);
  EXPECT_TRUE(Client()->LoggedIn());
}

}  // namespace
}  // namespace kvdb
