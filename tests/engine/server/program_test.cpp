// The kvdb-server program: started as its own process on 127.0.0.1 with
// port 0, it serves a real client, stops cleanly on SIGTERM, keeps its
// configuration across the restart, and refuses to start on a configuration
// file it cannot read, naming the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/message_frame.h"
#include "engine/core/request_names.h"
#include "engine/storage/remote_session.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/engine/server/tls_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::RaisedCode;

// Runs the server executable as a child process and judges it from outside, by its exit status,
// its output and what a client meets on its port. StartProgram sends the output to a log file,
// ReadyPort polls that file for the port, and a login through that port shows that the server
// works. SIGTERM and a wait for the exit status end each run that got ready. Where a login as
// Admin is to succeed, the program has first run once with --set-password and exited, so that the
// server starts on the finished configuration file.
struct Program {
  // Still -1 when the pipe or the fork failed and nothing was started.
  pid_t pid = -1;
  std::string log;
};

// `address_space`, when given, limits the program's address space (bytes).
Program StartProgram(const std::vector<std::string>& args, const std::string& log, const std::string& input = "",
                     size_t address_space = 0) {
  std::vector<std::string> owned = {KVDB_SERVER_PROGRAM};
  owned.insert(owned.end(), args.begin(), args.end());
  // execv takes pointers into the strings of `owned`, so that list has to be complete before the
  // first one is taken.
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Emptied before the fork. Several runs share one log name, and ReadyPort would otherwise find
  // the ready line of the run before and return its port.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  Program p;
  p.log = log;
  p.pid = ::fork();
  if (p.pid == 0) {
    // Set between fork and exec, the limit carries over into the program and leaves the test
    // process as it was. Soft and hard limit are equal.
    if (address_space != 0) {
      const rlimit limit{address_space, address_space};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::dup2(in_pipe[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in_pipe[0]);
  // The short input fits into the pipe's buffer, so the write does not wait for the program to
  // read. Closing the writing end afterwards gives the program an end of file, at once when there
  // is no input.
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  return p;
}

// The main port the program says it listens on, once it is ready.
int ReadyPort(const Program& p, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string ready = "ready, main port ";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = test::ReadFile(p.log);
    const size_t at = text.find(ready);
    // The text searched for is 17 characters long, so for "ready, main port 41234" atoi starts at
    // the 4 and returns 41234; it stops at the first character that is no digit.
    if (at != std::string::npos) return std::atoi(text.c_str() + at + ready.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 0 means not ready in time, which the callers catch with ASSERT_GT. A program that exited early
  // is noticed only here, after the full timeout.
  return 0;
}

// Open throws when the login is refused, so Logout is reached only after a success. Callers wrap
// this in RaisedCode, where 0 means that nothing was thrown.
void LogInOnce(int port, const std::string& user, const std::string& password) {
  TDataSession session(GetEngine());
  RemoteSettings s;
  s.port = port;
  s.user = user;
  s.password = password;
  s.timeout_seconds = 30;
  TRemoteSession* c = TRemoteSession::Attach(session, s);
  c->Open();
  c->Logout();
}

TEST(ServerProgram, ServesStopsOnSigtermAndKeepsItsConfiguration) {
  test::TempDir dir;
  const std::string config = dir.File("kvdbsrvr.scf");
  const std::vector<std::string> args = {"--config", config, "--data",       dir.File("data"),
                                         "--port",   "0",    "--admin-port", "0"};
  // The administrator's password first, as the README says.
  Program set = StartProgram({"--config", config, "--set-password", "Admin"}, dir.File("set.log"), "s3cret-admin\n");
  ASSERT_EQ(test::WaitChild(set.pid, 30000), 0) << test::ReadFile(set.log);

  // The second round starts on the file the first server left behind, so the same two logins show
  // that the new password outlived a stop and a start.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Program server = StartProgram(args, dir.File("server.log"));
    const int port = ReadyPort(server, 30000);
    ASSERT_GT(port, 0) << test::ReadFile(server.log);
    EXPECT_EQ(RaisedCode([&] { LogInOnce(port, "Admin", "Quillop"); }), KVDB_REMOTEINVLOGIN);
    EXPECT_EQ(RaisedCode([&] { LogInOnce(port, "Admin", "s3cret-admin"); }), 0);
    ::kill(server.pid, SIGTERM);
    // An exit status of 0 means that the program handled the signal and ended by itself; left
    // unhandled, SIGTERM would have killed it.
    EXPECT_EQ(test::WaitChild(server.pid, 30000), 0) << test::ReadFile(server.log);
    // Read again after the exit, so that the lines written while stopping are in it.
    const std::string log = test::ReadFile(server.log);
    EXPECT_NE(log.find("on address 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("Stopping server"), std::string::npos) << log;
  }
}

TEST(ServerProgram, ListensBeyondLoopbackOnlyInTlsOrWhenToldInsecureAndNeverWithTheDefaultPassword) {
  test::TempDir dir;
  const std::string config = dir.File("kvdbsrvr.scf");
  const test::TestCertificate cert = test::MakeTestCertificate(dir.path(), "server");
  const std::vector<std::string> common = {"--config", config, "--data",       dir.File("data"),
                                           "--port",   "0",    "--admin-port", "0"};
  // Every run writes to the same log file, which the next start empties: what a test wants from a
  // log it has to read before calling this again.
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return StartProgram(args, dir.File("server.log"));
  };
  const std::vector<std::string> tls = {"--tls-cert", cert.certificate_file, "--tls-key", cert.key_file};
  auto with_tls = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), tls.begin(), tls.end());
    return extra;
  };

  // The known password: warned of on loopback, refused beyond it even in TLS.
  {
    // These two runs come before --set-password, while the new configuration still has the default
    // password.
    Program server = run({});
    ASSERT_GT(ReadyPort(server, 30000), 0) << test::ReadFile(server.log);
    ::kill(server.pid, SIGTERM);
    EXPECT_EQ(test::WaitChild(server.pid, 30000), 0);
    EXPECT_NE(test::ReadFile(server.log).find("has the default password"), std::string::npos);
    Program beyond = run(with_tls({"--address", "0.0.0.0"}));
    // No signal is sent here: the program has to end by itself. 1 is its own refusal, whereas a
    // program that could not be executed would give 127.
    EXPECT_EQ(test::WaitChild(beyond.pid, 30000), 1);
    EXPECT_NE(test::ReadFile(beyond.log).find("default password"), std::string::npos) << test::ReadFile(beyond.log);
  }
  // With the default password out of the way, the refusals that follow can only come from the
  // address and the missing TLS.
  Program set = StartProgram({"--config", config, "--set-password", "Admin"}, dir.File("set.log"), "s3cret-admin\n");
  ASSERT_EQ(test::WaitChild(set.pid, 30000), 0) << test::ReadFile(set.log);
  {
    Program plain = run({"--address", "0.0.0.0"});
    EXPECT_EQ(test::WaitChild(plain.pid, 30000), 1);
    EXPECT_NE(test::ReadFile(plain.log).find("without TLS"), std::string::npos) << test::ReadFile(plain.log);
    // The other spelling for all addresses has to meet the same refusal.
    Program wildcard = run({"--address", "*"});
    EXPECT_EQ(test::WaitChild(wildcard.pid, 30000), 1);
  }
  // Told --insecure in so many words, or given a certificate, it listens;
  // clients on this machine reach it through 127.0.0.1.
  for (const auto& extra :
       {std::vector<std::string>{"--address", "0.0.0.0", "--insecure"}, with_tls({"--address", "0.0.0.0"})}) {
    // The insecure list has 3 entries; the TLS one has 2 plus the 4 for certificate and key, 6 in
    // all.
    const bool in_tls = extra.size() > 3;
    SCOPED_TRACE(in_tls ? "TLS" : "insecure");
    Program server = run(extra);
    const int port = ReadyPort(server, 30000);
    ASSERT_GT(port, 0) << test::ReadFile(server.log);
    const std::string log = test::ReadFile(server.log);
    EXPECT_EQ(log.find("has the default password"), std::string::npos) << log;
    // Checks both directions: the certificate's fingerprint is in the log of the TLS run and
    // absent from the insecure one.
    EXPECT_EQ(log.find(cert.fingerprint) != std::string::npos, in_tls) << log;
    TDataSession session(GetEngine());
    RemoteSettings s;
    s.port = port;
    s.user = "Admin";
    s.password = "s3cret-admin";
    s.timeout_seconds = 30;
    s.tls = in_tls;
    s.tls_fingerprint = cert.fingerprint;
    TRemoteSession* c = TRemoteSession::Attach(session, s);
    EXPECT_EQ(RaisedCode([&] { c->Open(); }), 0);
    c->Logout();
    ::kill(server.pid, SIGTERM);
    EXPECT_EQ(test::WaitChild(server.pid, 30000), 0) << test::ReadFile(server.log);
  }
}

TEST(ServerProgram, RefusesAConfigurationItCannotRead) {
  test::TempDir dir;
  struct Case {
    const char* what;
    // A std::string, because the eight-byte case contains zero bytes. Built with its length it
    // keeps all eight; from a plain literal it would end at the first zero, after two.
    std::string bytes;
  };
  // The empty case differs from a missing file: the other tests start on a configuration that does
  // not exist yet and succeed, while an existing file without content has to be refused.
  const Case cases[] = {
      {"garbage", "this is no configuration file at all"},
      {"eight bytes", std::string("\x04\xa6\x00\x00\x00\x00\x00\x00", 8)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string config = dir.File("broken.scf");
    test::WriteFile(config, c.bytes);
    Program server = StartProgram({"--config", config, "--data", dir.File("data"), "--port", "0", "--admin-port", "0"},
                                  dir.File("broken.log"));
    // Neither ReadyPort nor a signal is needed, since the program is expected to give up by itself
    // with status 1.
    EXPECT_EQ(test::WaitChild(server.pid, 30000), 1);
    const std::string log = test::ReadFile(server.log);
    EXPECT_NE(log.find(config), std::string::npos) << log;
    EXPECT_EQ(test::ReadFile(config), c.bytes) << "the unreadable file is left as it was";
  }
}

TEST(ServerProgram, AnnouncedMessagesUnderAnAddressSpaceLimitLeaveItServing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
#else
  test::TempDir dir;
  const std::string config = dir.File("kvdbsrvr.scf");
  Program set = StartProgram({"--config", config, "--set-password", "Admin"}, dir.File("set.log"), "s3cret-admin\n");
  ASSERT_EQ(test::WaitChild(set.pid, 30000), 0) << test::ReadFile(set.log);
  // The limit is 1 GiB. The 68 connections below announce 64 MiB each, 4352 MiB together, so a
  // server that set aside the announced size up front would run out long before the last one.
  Program server = StartProgram({"--config", config, "--data", dir.File("data"), "--port", "0", "--admin-port", "0"},
                                dir.File("server.log"), "", size_t(1) << 30);
  const int port = ReadyPort(server, 30000);
  ASSERT_GT(port, 0) << test::ReadFile(server.log);
  // 64 connections from eight addresses announce a 64 MiB message and send
  // its first 4 KiB; four logged-in ones send 1 MiB of theirs.
  std::vector<uint8_t> head(4096, 1);
  const auto digest = FrameSignatureDigest();
  std::memcpy(head.data(), digest.data(), 16);
  // The announced length follows the 16 bytes of the digest: 64u << 20 is 67108864 bytes, of which
  // these peers send 4096. The rest of the block is mere filler.
  PutU32(head.data() + 16, 64u << 20);
  std::vector<std::unique_ptr<test::RawConnection> > peers;
  for (int i = 0; i < 64; ++i) {
    // i % 8 deals the 64 connections out evenly, eight to each address; i = 9, for example, gets
    // the second one.
    const std::string from = "127.0.0." + std::to_string(1 + i % 8);
    peers.push_back(std::make_unique<test::RawConnection>(port, from.c_str()));
    peers.back()->SendBytes(head);
  }
  std::vector<uint8_t> part = head;
  // The copy keeps the digest and the announced 64 MiB and grows to 1048576 bytes, still only a
  // 64th of what it promises.
  part.resize(1u << 20, 2);
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<test::RawConnection>(port);
    // Each request's reply is read before the next is sent, so the partial message below arrives
    // on a connection that is already logged in.
    ASSERT_TRUE(c->SendRequest(REQUEST_CONNECTPARAMS, test::RawConnection::ConnectItems()));
    ASSERT_EQ(test::ReplyCode(*c), 0);
    ASSERT_TRUE(c->SendRequest(REQUEST_LOGIN, test::RawConnection::LoginItems("Admin", "s3cret-admin")));
    ASSERT_EQ(test::ReplyCode(*c), 0);
    c->SendBytes(part);
    // Kept in the list so the connection stays open, its message unfinished, while the server is
    // tested.
    peers.push_back(std::move(c));
  }
  // Gives the server time to take in the partial messages before it is examined.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Signal 0 delivers nothing and only asks whether the process can be signalled. The login that
  // follows shows that it still serves.
  EXPECT_EQ(::kill(server.pid, 0), 0) << test::ReadFile(server.log);
  EXPECT_EQ(RaisedCode([&] { LogInOnce(port, "Admin", "s3cret-admin"); }), 0) << test::ReadFile(server.log);
  // The unfinished messages are held open up to here, through the login above, and dropped before
  // the server is told to stop.
  peers.clear();
  ::kill(server.pid, SIGTERM);
  EXPECT_EQ(test::WaitChild(server.pid, 30000), 0) << test::ReadFile(server.log);
#endif
}

}  // namespace
}  // namespace kvdb
