// Logins that cannot be played again and connections in TLS, against the real
// server on 127.0.0.1: a login recorded off the wire and sent again on a new
// connection is refused; clients reach a server with a certificate in TLS,
// trusting it by a pinned fingerprint or by a CA file, and are refused when
// neither holds; what goes over a TLS connection shows no password; older
// clients still log in on loopback; and the server does not listen beyond
// loopback without TLS (or --insecure) or while the administrator keeps the
// default password.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/message_frame.h"
#include "engine/core/request_names.h"
#include "engine/core/tls_transport.h"
#include "engine/server/listen_policy.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/engine/server/tls_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;

bool Contains(const std::vector<uint8_t>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// ---- the login's challenge, on a plain loopback connection ----

using LoginReplay = test::ServerTest;

TEST_F(LoginReplay, ARecordedLoginSentAgainOnANewConnectionIsRefused) {
  // A real client logs in through a relay that keeps its bytes.
  std::vector<std::vector<uint8_t>> frames;
  {
    test::RecordingRelay relay(server_->MainPort());
    TRemoteSession* c = Client("alice", "alice-pw", false, [&](RemoteSettings& s) { s.port = relay.port(); });
    c->Open();
    EXPECT_EQ(c->GetServerName(), "Test Server");
    frames = relay.SentFrames();
  }
  ASSERT_GE(frames.size(), 2u);
  const DecodedFrame login = DecodeFrame(frames[1], nullptr);
  ASSERT_EQ(login.header.code, REQUEST_LOGIN);

  // The same two frames, byte for byte, on a connection of the attacker's.
  test::RawConnection replay(server_->MainPort());
  ASSERT_TRUE(replay.SendBytes(frames[0]));
  EXPECT_EQ(test::ReplyCode(replay), 0);
  ASSERT_TRUE(replay.SendBytes(frames[1]));
  EXPECT_EQ(test::ReplyCode(replay), KVDB_REMOTEINVLOGIN);
  // Nor does it open anything after the refusal.
  ASSERT_TRUE(replay.SendRequest(REQUEST_GETSERVERNAME, ItemWriter()));
  EXPECT_EQ(test::ReplyCode(replay), KVDB_REMOTEINVREQUEST);

  // The user's own next login, on its own connection, works as before.
  EXPECT_EQ(Client("alice", "alice-pw")->GetServerName(), "Test Server");
}

TEST_F(LoginReplay, AnOlderClientStillLogsInOnLoopback) {
  // A client that knows nothing of the challenge: it stops reading the
  // connect reply before it and sends the credential block alone.
  test::RawConnection older(server_->MainPort());
  ASSERT_TRUE(older.SendRequest(REQUEST_CONNECTPARAMS, test::RawConnection::ConnectItems()));
  EXPECT_EQ(test::ReplyCode(older), 0);
  ASSERT_TRUE(older.SendRequest(REQUEST_LOGIN, test::RawConnection::LoginItems("bob", "bob-pw")));
  EXPECT_EQ(test::ReplyCode(older), 0);
}

// ---- TLS ----

class TlsServer : public test::ServerTest {
 protected:
  void SetUp() override {
    certificate_ = test::MakeTestCertificate(dir_.path(), "server");
    other_ = test::MakeTestCertificate(dir_.path(), "other");
    params_.tls_certificate_file = certificate_.certificate_file;
    params_.tls_key_file = certificate_.key_file;
    ServerTest::SetUp();
  }

  test::TestCertificate certificate_;
  test::TestCertificate other_;
};

TEST_F(TlsServer, ClientsTrustingItByPinOrByCaFileWorkInTls) {
  ASSERT_FALSE(certificate_.fingerprint.empty());
  EXPECT_EQ(server_->Tls()->Fingerprint(), certificate_.fingerprint);
  struct Case {
    const char* what;
    std::function<void(RemoteSettings&)> tune;
  };
  std::string upper = certificate_.fingerprint;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  upper.erase(std::remove(upper.begin(), upper.end(), ':'), upper.end());
  const Case cases[] = {
      {"pinned fingerprint", [&](RemoteSettings& s) { s.tls_fingerprint = certificate_.fingerprint; }},
      {"pin without colons, upper case", [&](RemoteSettings& s) { s.tls_fingerprint = upper; }},
      {"CA file, address dialled", [&](RemoteSettings& s) { s.tls_ca_file = certificate_.certificate_file; }},
      {"CA file, name dialled",
       [&](RemoteSettings& s) {
         s.tls_ca_file = certificate_.certificate_file;
         s.host = "localhost";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRemoteSession* client = Client("alice", "alice-pw", true, [&](RemoteSettings& s) {
      s.tls = true;
      c.tune(s);
    });
    EXPECT_EQ(client->GetServerName(), "Test Server");
    // A broken connection comes back in TLS and the session goes on.
    client->BreakConnection();
    EXPECT_EQ(client->GetServerDescription(), "A server of the tests");
    client->Logout();
  }
}

TEST_F(TlsServer, AServerThatIsNotTheTrustedOneIsRefused) {
  struct Case {
    const char* what;
    std::function<void(RemoteSettings&)> tune;
  };
  const Case cases[] = {
      {"another certificate's fingerprint pinned", [&](RemoteSettings& s) { s.tls_fingerprint = other_.fingerprint; }},
      {"a pin that is no fingerprint", [&](RemoteSettings& s) { s.tls_fingerprint = "00:11"; }},
      {"CA file of another certificate", [&](RemoteSettings& s) { s.tls_ca_file = other_.certificate_file; }},
      {"neither: the system does not trust it", [](RemoteSettings&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRemoteSession* client = Client("alice", "alice-pw", false, [&](RemoteSettings& s) {
      s.tls = true;
      c.tune(s);
    });
    try {
      client->Open();
      ADD_FAILURE() << "connected";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_REMOTECONNECT);
      EXPECT_FALSE(e.ErrorMessage().empty());
    }
    EXPECT_FALSE(client->LoggedIn());
  }
  // The server goes on serving.
  EXPECT_EQ(Client("alice", "alice-pw", true,
                   [&](RemoteSettings& s) {
                     s.tls = true;
                     s.tls_fingerprint = certificate_.fingerprint;
                   })
                ->GetServerName(),
            "Test Server");
}

TEST_F(TlsServer, NoPasswordCrossesTheWireReadably) {
  // A password that the default wire key would give away.
  std::vector<uint8_t> tls_bytes, plain_bytes;
  for (bool tls : {true, false}) {
    test::RecordingRelay relay(server_->MainPort());
    TRemoteSession* c = Client("alice", "alice-pw", true, [&](RemoteSettings& s) {
      s.port = relay.port();
      s.tls = tls;
      s.tls_fingerprint = certificate_.fingerprint;
    });
    EXPECT_EQ(c->GetServerName(), "Test Server");
    c->Logout();
    (tls ? tls_bytes : plain_bytes) = relay.Sent();
  }
  ASSERT_FALSE(tls_bytes.empty());
  EXPECT_EQ(tls_bytes[0], kTlsHandshakeRecord);
  // On the plain connection the frames show (the signature digest first);
  // in TLS nothing of them does, and the login decrypted with the default
  // key shows no password.
  const auto digest = FrameSignatureDigest();
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), plain_bytes.begin()));
  EXPECT_FALSE(std::search(tls_bytes.begin(), tls_bytes.end(), digest.begin(), digest.end()) != tls_bytes.end());
  std::vector<uint8_t> decrypted = tls_bytes;
  test::DefaultKey()->DecryptBuffer(decrypted.data(), decrypted.size() / 8 * 8);
  EXPECT_FALSE(Contains(decrypted, "alice-pw"));
  EXPECT_FALSE(Contains(tls_bytes, "alice"));
}

TEST_F(TlsServer, OlderPlainClientsOnLoopbackAndTheAdministrationPortStillConnect) {
  // The plain client of before, on loopback, beside the TLS ones.
  EXPECT_EQ(Client("bob", "bob-pw")->GetServerName(), "Test Server");
  test::RawConnection older(server_->MainPort());
  ASSERT_TRUE(older.SendRequest(REQUEST_CONNECTPARAMS, test::RawConnection::ConnectItems()));
  EXPECT_EQ(test::ReplyCode(older), 0);
  ASSERT_TRUE(older.SendRequest(REQUEST_LOGIN, test::RawConnection::LoginItems("bob", "bob-pw")));
  EXPECT_EQ(test::ReplyCode(older), 0);
  // The administration port speaks TLS too.
  TRemoteSession* admin = Client("Admin", kDefaultAdminPassword, true, [&](RemoteSettings& s) {
    s.port = server_->AdminPort();
    s.encryption = true;
    s.tls = true;
    s.tls_fingerprint = certificate_.fingerprint;
  });
  EXPECT_TRUE(admin->LoggedIn());
}

TEST_F(TlsServer, APeerThatSpeaksNoTlsAfterTheHandshakeRecordIsClosed) {
  test::RawConnection garbage(server_->MainPort());
  std::vector<uint8_t> bytes(64, 0x41);
  bytes[0] = kTlsHandshakeRecord;
  ASSERT_TRUE(garbage.SendBytes(bytes));
  EXPECT_TRUE(garbage.ClosedByPeer());
  EXPECT_EQ(Client("alice", "alice-pw")->GetServerName(), "Test Server");
}

// ---- where the server listens ----

TEST(ListenPolicy, LoopbackOnlyUnlessTlsOrInsecureAndNeverWithTheDefaultAdminPassword) {
  struct Case {
    const char* address;
    bool tls, insecure, default_password;
    bool listens;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false, true, true},    {"127.9.8.7", false, false, true, true},
      {"localhost", false, false, true, true},    {"::1", false, false, true, true},
      {"0.0.0.0", false, false, false, false},    {"*", false, false, false, false},
      {"", false, false, false, false},           {"::", false, false, false, false},
      {"192.0.2.10", false, false, false, false}, {"0.0.0.0", true, false, false, true},
      {"0.0.0.0", false, true, false, true},      {"0.0.0.0", true, true, true, false},
      {"192.0.2.10", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ListenPolicy p;
    p.tls = c.tls;
    p.insecure = c.insecure;
    p.default_admin_password = c.default_password;
    EXPECT_EQ(ListenRefusal(c.address, p).empty(), c.listens);
  }
  ListenPolicy tls_only;
  tls_only.tls = true;
  ListenPolicy insecure;
  insecure.insecure = true;
  EXPECT_TRUE(PlainConnectionAllowed("127.0.0.1", tls_only));
  EXPECT_TRUE(PlainConnectionAllowed("::ffff:127.0.0.1", tls_only));
  EXPECT_FALSE(PlainConnectionAllowed("192.0.2.10", tls_only));
  EXPECT_TRUE(PlainConnectionAllowed("192.0.2.10", insecure));
  // A login that can be replayed: on loopback, in TLS, or when told so.
  EXPECT_TRUE(OlderLoginAllowed("127.0.0.1", false, tls_only));
  EXPECT_TRUE(OlderLoginAllowed("192.0.2.10", true, tls_only));
  EXPECT_FALSE(OlderLoginAllowed("192.0.2.10", false, tls_only));
  EXPECT_TRUE(OlderLoginAllowed("192.0.2.10", false, insecure));
}

class ListenBeyondLoopback : public ::testing::Test {
 protected:
  // A server on every address, port 0; whether it started.
  std::string Start(bool tls, bool insecure, const std::string& admin_password) {
    // A configuration of its own each time: a new one has the default password.
    ServerStartParams params =
        test::LocalServerParams("beyond", dir_.File("beyond" + std::to_string(++starts_) + ".scf"));
    if (!admin_password.empty()) {
      TConfiguration config;
      config.SetPasswordHashCost(kLowestPasswordHashCost);
      config.SetPassword(kDefaultConfigPassword);
      config.SetFileName(params.config_file_name);
      config.LoadFromFile();
      config.SetUserPassword(kDefaultAdminUser, admin_password);
      EXPECT_TRUE(config.SaveToFile());
    }
    params.main_address = "0.0.0.0";
    params.insecure = insecure;
    if (tls) {
      const test::TestCertificate cert = test::MakeTestCertificate(dir_.path(), "beyond");
      params.tls_certificate_file = cert.certificate_file;
      params.tls_key_file = cert.key_file;
    }
    auto server = std::make_unique<TDataServer>(*GetEngine(), params, test::FastServerLimits());
    try {
      server->StartServer();
    } catch (const std::exception& e) {
      EXPECT_TRUE(server->Stopped());
      return e.what();
    }
    EXPECT_FALSE(server->Stopped());
    return std::string();
  }
  test::TempDir dir_;
  int starts_ = 0;
};

TEST_F(ListenBeyondLoopback, RefusedWithoutTlsOrWithTheDefaultAdminPassword) {
  GetEngine()->SetServerMode(true);
  EXPECT_NE(Start(false, false, "a password of its own").find("without TLS"), std::string::npos);
  EXPECT_NE(Start(true, false, "").find("default password"), std::string::npos);
  EXPECT_NE(Start(false, true, "").find("default password"), std::string::npos);
  EXPECT_EQ(Start(true, false, "a password of its own"), "");
  EXPECT_EQ(Start(false, true, "a password of its own"), "");
}

TEST(TlsFingerprint, NormalizedFormsAndRefusals) {
  const std::string canonical =
      "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9";
  EXPECT_EQ(NormalizeTlsFingerprint(canonical), canonical);
  EXPECT_EQ(NormalizeTlsFingerprint("0A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F9"), canonical);
  for (const char* bad : {"", "0a:1b", "zz1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9",
                          "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f900"})
    EXPECT_EQ(NormalizeTlsFingerprint(bad), "") << bad;
}

}  // namespace
}  // namespace kvdb
