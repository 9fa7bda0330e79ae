// Certificates made in the test (a self-signed one for 127.0.0.1 and
// localhost, written as PEM files), and a recording relay that stands between
// a client and a server on 127.0.0.1 and keeps what the client sent.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/coding.h"

namespace kvdb::test {

// Gives the TLS tests what they need on disk and on the wire. The certificate maker leaves paths
// and a fingerprint, so a test can hand the files to a server and either the certificate or the
// fingerprint to a client. The relay listens as soon as it is constructed and forwards on its own
// thread, while the test thread connects to its port and reads copies of the recorded bytes under
// a mutex. Destroying the relay stops and joins that thread.
struct TestCertificate {
  std::string certificate_file;
  std::string key_file;
  std::string fingerprint;  // SHA-256, as the server logs it
};

// A self-signed certificate issued to `common_name`, with 127.0.0.1 and
// localhost as its subject's other names; empty files on failure.
inline TestCertificate MakeTestCertificate(const std::string& folder, const std::string& stem,
                                           const std::string& common_name = "kvdb test server") {
  TestCertificate out;
  out.certificate_file = folder + "/" + stem + ".crt";
  out.key_file = folder + "/" + stem + ".key";
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The paths are already filled in here, so it is the empty fingerprint that tells a caller of
  // this early return.
  if (key == nullptr || x == nullptr) return out;
  // The field counts from zero: 2 means X.509 version 3, the one that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour back keeps a slightly different clock from finding the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Issuer and subject are the same name, which makes it self-issued; the CN has to be in the name
  // before it is copied here.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  using Extension = std::pair<int, const char*>;
  // The IP entry matches a client that dials the address, the DNS entry one that dials the name.
  // CA:TRUE lets the same file serve as the client's CA file.
  const Extension extensions[] = {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  {NID_basic_constraints, "critical,CA:TRUE"}};
  for (const Extension& ext : extensions) {
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, ext.first, ext.second)) {
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
  }
  // The signature covers every field and extension, so anything set after this would invalidate
  // it.
  X509_sign(x, key, EVP_sha256());
  if (FILE* f = std::fopen(out.certificate_file.c_str(), "w")) {
    PEM_write_X509(f, x);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(out.key_file.c_str(), "w")) {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(x, EVP_sha256(), digest, &length);
  static const char* const kHex = "0123456789abcdef";
  // Each byte gives two lower-case digits, high half first: 0xf9 becomes "f9". The 32 bytes of
  // SHA-256 make 95 characters with their colons.
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out.fingerprint += ':';
    out.fingerprint += kHex[digest[i] >> 4];
    out.fingerprint += kHex[digest[i] & 15];
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Takes one connection on 127.0.0.1, connects it to `server_port` and passes
// the bytes both ways, keeping those the client sent. It ends when either
// side closes, or at the latest after `limit_ms`.
class RecordingRelay {
 public:
  explicit RecordingRelay(int server_port, int limit_ms = 20000) : server_port_(server_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1);
    // The port was left at 0, so the system picked a free one; it is read back before the thread
    // starts.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, limit_ms] { Run(limit_ms); });
  }
  ~RecordingRelay() {
    // The thread sees the flag within about one 50 ms poll. The listening socket is closed only
    // after the join, since the thread polls it.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // What the client sent so far.
  std::vector<uint8_t> Sent() {
    std::lock_guard<std::mutex> lock(lock_);
    return sent_;
  }
  // What the client sent, cut into whole frames by their total lengths.
  std::vector<std::vector<uint8_t>> SentFrames() {
    const std::vector<uint8_t> bytes = Sent();
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    // A frame takes at least 20 bytes, with its total length at offset 16. With 50 bytes and
    // totals of 30, then 40, the first frame is returned and the unfinished 20 bytes are left out.
    // Refusing totals under 20 also keeps a zero from looping forever.
    while (bytes.size() - at >= 20) {
      const uint32_t total = GetU32(bytes.data() + at + 16);
      if (total < 20 || bytes.size() - at < total) break;
      frames.emplace_back(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + total));
      at += total;
    }
    return frames;
  }

 private:
  void Run(int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    auto left = [&] {
      return int(std::max<int64_t>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    pollfd lp{listen_fd_, POLLIN, 0};
    // Short waits let a stop request or the deadline end the wait for a client that never comes.
    while (!stop_.load() && left() > 0 && ::poll(&lp, 1, 50) == 0) {
    }
    if (stop_.load() || left() == 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(server_port_));
    if (client >= 0 && server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      uint8_t buffer[16384];
      while (!stop_.load() && left() > 0) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        // Any event counts, not just POLLIN: a hang-up or error then reaches recv, whose result of
        // 0 or less ends the relay.
        if (p[0].revents != 0) {
          const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          {
            // Recorded before it is forwarded, so once a client has its reply, the request behind
            // it is already in Sent().
            std::lock_guard<std::mutex> lock(lock_);
            sent_.insert(sent_.end(), buffer, buffer + n);
          }
          // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
          // kill the test process.
          if (::send(server, buffer, size_t(n), MSG_NOSIGNAL) != n) break;
        }
        if (p[1].revents != 0) {
          const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          if (::send(client, buffer, size_t(n), MSG_NOSIGNAL) != n) break;
        }
      }
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  int server_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards sent_, which the relay thread extends while the test thread copies it.
  std::mutex lock_;
  std::vector<uint8_t> sent_;
  std::thread thread_;
};

}  // namespace kvdb::test
