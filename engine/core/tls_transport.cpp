// TLS for a connection's whole byte stream: contexts, handshakes and the relay
// between the TLS session and the plain socket the frame code uses (see
// tls_transport.h).
#include "engine/core/tls_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kvdb {

namespace {

using Clock = std::chrono::steady_clock;

// What OpenSSL queued for this thread, as one line (and the queue emptied).
std::string OpenSslReason(const std::string& fallback) {
  // Entries come off the queue oldest first and are joined with "; ". The fallback is used when
  // the queue is empty, as after a plain socket close, where OpenSSL has nothing to report.
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? fallback : out;
}

// A SHA-256 digest gives 32 bytes, so the text is 64 lower-case hex digits and 31 colons, 95
// characters. Byte 0x3f becomes "3f": the high half picks '3', the low half (15) picks 'f'. A null
// certificate or a failed digest gives an empty text. The format must stay equal to that of
// NormalizeTlsFingerprint, because Connect compares the two as plain strings.
std::string FingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return std::string();
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Both the handshake and the relay wait in poll with a limit, so no socket call underneath them
// may block. The flag belongs to the open socket and stays set when a failed start hands it back
// to the caller.
void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// OpenSSL writes to the socket with a plain write, which raises SIGPIPE when
// the peer has gone; that must end the connection, not the process. While
// one lives, this thread holds SIGPIPE back, and one raised meanwhile is
// taken before it lets go again.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipe() {
    // If SIGPIPE was already blocked on entry, the mask is left as it was and a pending signal is
    // left to whoever blocked it. Otherwise pending ones are consumed with a zero wait before the
    // old mask returns; unblocking first would deliver them.
    if (!sigismember(&old_, SIGPIPE)) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
      }
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// Drives a handshake step (SSL_accept or SSL_connect) on a non-blocking
// socket until it completes, fails or the time is up.
template <typename Step>
bool Handshake(SSL* ssl, int fd, int timeout_ms, Step step, std::string& error) {
  QuietPipe quiet;
  // One deadline covers all rounds, on a clock that changes to the system time don't move. A
  // negative limit counts as 0, which still allows one step before the time is found to be up.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry left there could make
    // a step that merely has to wait look like a failure.
    ERR_clear_error();
    const int r = step(ssl);
    if (r == 1) return true;
    const int why = SSL_get_error(ssl, r);
    short events = 0;
    if (why == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (why == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else {
      error = OpenSslReason(why == SSL_ERROR_SYSCALL || why == SSL_ERROR_ZERO_RETURN
                                ? "the connection closed during the TLS handshake"
                                : "TLS handshake failed");
      return false;
    }
    // The remaining time is worked out anew each round, cut to whole milliseconds, so less than 1
    // ms left counts as none. When poll times out or is interrupted, the loop simply tries the
    // step once more and ends here if that still has to wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = "the TLS handshake did not finish in time";
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(left));
    if (n < 0 && errno != EINTR) {
      error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
  }
}

// The 16 bytes fit an IPv6 address, the larger of the two forms. The text itself is not changed;
// Connect uses the answer to choose how the certificate is matched.
bool IsNumericAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

// Colons and spaces are skipped wherever they stand, and the digits are then paired afresh: "AB
// cd" would be read as "abcd". Any other character, or a digit count other than 64, gives an empty
// text, which Connect takes as a malformed pin.
std::string NormalizeTlsFingerprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
    hex += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 64) return std::string();
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Server context

std::shared_ptr<TlsServerContext> TlsServerContext::Load(const std::string& certificate_file,
                                                         const std::string& key_file) {
  // The object owns the context from the moment it is made, so each throw below frees it through
  // the destructor.
  std::shared_ptr<TlsServerContext> c(new TlsServerContext());
  ERR_clear_error();
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (c->ctx_ == nullptr) throw std::runtime_error(OpenSslReason("cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(c->ctx_, certificate_file.c_str()) != 1)
    throw std::runtime_error("cannot use the TLS certificate " + certificate_file + ": " +
                             OpenSslReason("not a PEM certificate"));
  if (SSL_CTX_use_PrivateKey_file(c->ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot use the TLS key " + key_file + ": " + OpenSslReason("not a PEM private key"));
  // Two files can each be readable and still not match, so the pair is checked at load time
  // instead of failing in every handshake.
  if (SSL_CTX_check_private_key(c->ctx_) != 1)
    throw std::runtime_error("the TLS key " + key_file + " does not belong to the certificate " + certificate_file);
  c->fingerprint_ = FingerprintOf(SSL_CTX_get0_certificate(c->ctx_));
  return c;
}

TlsServerContext::~TlsServerContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// ---------------------------------------------------------------------------
// Handshakes

std::unique_ptr<TlsConnection> TlsConnection::Accept(const TlsServerContext& context, int socket, int timeout_ms,
                                                     std::string& error) {
  std::unique_ptr<TlsConnection> c(new TlsConnection());
  c->socket_ = socket;
  SetNonBlocking(socket);
  c->ssl_ = SSL_new(context.Context());
  if (c->ssl_ == nullptr || SSL_set_fd(c->ssl_, socket) != 1) {
    error = OpenSslReason("cannot start TLS");
    return c->Abandon();
  }
  if (!Handshake(c->ssl_, socket, timeout_ms, SSL_accept, error)) return c->Abandon();
  if (!c->StartRelay(error)) return c->Abandon();
  return c;
}

std::unique_ptr<TlsConnection> TlsConnection::Connect(const TlsClientOptions& options, int socket, int timeout_ms,
                                                      std::string& error) {
  std::unique_ptr<TlsConnection> c(new TlsConnection());
  c->socket_ = socket;
  SetNonBlocking(socket);
  ERR_clear_error();
  c->own_ctx_ = SSL_CTX_new(TLS_client_method());
  if (c->own_ctx_ == nullptr) {
    error = OpenSslReason("cannot make a TLS context");
    return c->Abandon();
  }
  SSL_CTX_set_min_proto_version(c->own_ctx_, TLS1_2_VERSION);
  // Stays empty when no fingerprint is asked for, and is tested again below to choose between name
  // matching and the pin comparison. A pin that cannot be read ends the attempt here, so it never
  // falls back to the trusted certificates.
  std::string pinned;
  if (!options.fingerprint.empty()) {
    pinned = NormalizeTlsFingerprint(options.fingerprint);
    if (pinned.empty()) {
      error = "the pinned fingerprint is not a SHA-256 fingerprint (64 hex digits)";
      return c->Abandon();
    }
    // The pin decides alone: checked below, once the certificate is here.
    SSL_CTX_set_verify(c->own_ctx_, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(c->own_ctx_, SSL_VERIFY_PEER, nullptr);
    const int loaded = options.ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(c->own_ctx_)
                           : SSL_CTX_load_verify_locations(c->own_ctx_, options.ca_file.c_str(), nullptr);
    if (loaded != 1) {
      error = "cannot read the trusted certificates " + options.ca_file + ": " + OpenSslReason("not a PEM file");
      return c->Abandon();
    }
  }
  c->ssl_ = SSL_new(c->own_ctx_);
  if (c->ssl_ == nullptr || SSL_set_fd(c->ssl_, socket) != 1) {
    error = OpenSslReason("cannot start TLS");
    return c->Abandon();
  }
  if (pinned.empty() && !options.host.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    // An address is matched against the addresses in the certificate, a name against its host
    // names. The name is also sent to the server in the handshake, so that one serving several
    // names can pick its certificate; that extension does not carry literal addresses.
    if (IsNumericAddress(options.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str());
    } else {
      SSL_set_tlsext_host_name(c->ssl_, options.host.c_str());
      X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), 0);
    }
  }
  if (!Handshake(c->ssl_, socket, timeout_ms, SSL_connect, error)) {
    // A rejected certificate surfaces as a general handshake error, so the verification result
    // replaces it with the specific reason.
    const long verified = SSL_get_verify_result(c->ssl_);
    if (verified != X509_V_OK)
      error = std::string("the server's certificate is not trusted: ") + X509_verify_cert_error_string(verified);
    return c->Abandon();
  }
  // This call returns a reference of its own, hence the X509_free. Without a certificate the
  // fingerprint is empty, which cannot equal a pin of 95 characters.
  X509* peer = SSL_get1_peer_certificate(c->ssl_);
  c->peer_fingerprint_ = FingerprintOf(peer);
  X509_free(peer);
  if (!pinned.empty() && c->peer_fingerprint_ != pinned) {
    error = "the server's certificate does not have the pinned fingerprint (it has " + c->peer_fingerprint_ + ")";
    return c->Abandon();
  }
  if (!c->StartRelay(error)) return c->Abandon();
  return c;
}

// The caller's unique_ptr still destroys the half-made connection on return. With socket_ at -1
// the destructor skips closing the socket, and SSL_free does not close it either, since SSL_set_fd
// leaves ownership outside the session.
std::unique_ptr<TlsConnection> TlsConnection::Abandon() {
  // The socket goes back to the caller, who closes it.
  socket_ = -1;
  return nullptr;
}

TlsConnection::~TlsConnection() {
  // The order matters: shutting the relay end wakes a relay waiting in poll, and the join must
  // come before the session and descriptors it uses are released. plain_ is not closed here
  // because its owner does that.
  stop_.store(true);
  if (relay_end_ >= 0) ::shutdown(relay_end_, SHUT_RDWR);
  if (relay_.joinable()) relay_.join();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (own_ctx_ != nullptr) SSL_CTX_free(own_ctx_);
  if (socket_ >= 0) ::close(socket_);
  if (relay_end_ >= 0) ::close(relay_end_);
}

// ---------------------------------------------------------------------------
// The relay

bool TlsConnection::StartRelay(std::string& error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  // Only the relay end becomes non-blocking; the plain end keeps blocking behaviour for its owner.
  plain_ = pair[0];
  relay_end_ = pair[1];
  SetNonBlocking(relay_end_);
  // Partial writes let SSL_write report progress after part of the data. The moving buffer mode is
  // needed because to_peer may reallocate between a write that had to wait and its retry.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Started last, since the thread uses the fields set above. From here on the session belongs to
  // the relay thread until the destructor has joined it.
  relay_ = std::thread([this] { Relay(); });
  return true;
}

void TlsConnection::Relay() {
  QuietPipe quiet;
  // Each direction holds at most this much before it stops taking more, so
  // a side that does not read slows the other down instead of filling memory.
  constexpr size_t kHeld = 256u << 10;
  constexpr size_t kPiece = 16u << 10;
  // The limit is tested before a piece is taken, so a buffer can pass it by almost one piece:
  // 262,143 held bytes plus 16,384 gives 278,527.
  std::vector<uint8_t> to_owner, to_peer, piece(kPiece);
  bool peer_done = false;   // the peer closed, or TLS failed
  bool owner_done = false;  // the owner closed or shut its end
  while (!stop_.load(std::memory_order_acquire)) {
    short socket_events = 0;
    short relay_events = 0;
    bool moved = true;
    // Passes repeat until one moves nothing, and the poll events come from that last pass. Polling
    // earlier could stall, because OpenSSL may hold decrypted bytes that no longer show as
    // readable on the socket.
    while (moved) {
      moved = false;
      socket_events = 0;
      relay_events = 0;
      // A TLS call that made no progress either waits for the socket (true) or ended the stream.
      const auto tls_wants = [&](int n) {
        // Must directly follow the TLS call it judges. A read may need to write and a write may
        // need to read, so the event is taken from the reason, not from the direction.
        const int why = SSL_get_error(ssl_, n);
        if (why == SSL_ERROR_WANT_READ) {
          socket_events |= POLLIN;
          return true;
        }
        if (why == SSL_ERROR_WANT_WRITE) {
          socket_events |= POLLOUT;
          return true;
        }
        return false;
      };
      // TLS in, to the owner.
      if (!peer_done && to_owner.size() < kHeld) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, piece.data(), int(piece.size()));
        if (n > 0) {
          to_owner.insert(to_owner.end(), piece.begin(), piece.begin() + n);
          moved = true;
        } else {
          peer_done = !tls_wants(n);
        }
      }
      if (!to_owner.empty()) {
        const ssize_t n = ::send(relay_end_, to_owner.data(), to_owner.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          to_owner.erase(to_owner.begin(), to_owner.begin() + n);
          moved = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          relay_events |= POLLOUT;
        } else if (!(n < 0 && errno == EINTR)) {
          // The owner no longer takes data, so what was meant for it is dropped.
          owner_done = true;
          to_owner.clear();
        }
      }
      // The owner's bytes, out through TLS.
      if (!owner_done && to_peer.size() < kHeld) {
        const ssize_t n = ::recv(relay_end_, piece.data(), piece.size(), MSG_DONTWAIT);
        if (n > 0) {
          to_peer.insert(to_peer.end(), piece.begin(), piece.begin() + n);
          moved = true;
        } else if (n == 0) {
          owner_done = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          relay_events |= POLLIN;
        } else if (errno != EINTR) {
          owner_done = true;
        }
      }
      if (!to_peer.empty() && !peer_done) {
        ERR_clear_error();
        // After a write that had to wait, OpenSSL expects a retry with the same bytes and no
        // shorter length. That holds because to_peer loses bytes from its front only after a
        // successful write, and new ones join at the end.
        const int n = SSL_write(ssl_, to_peer.data(), int(std::min(to_peer.size(), kHeld)));
        if (n > 0) {
          to_peer.erase(to_peer.begin(), to_peer.begin() + n);
          moved = true;
        } else {
          peer_done = !tls_wants(n);
        }
      }
      // Nothing can deliver these bytes any more.
      if (peer_done) to_peer.clear();
    }
    // Bytes that arrived before the peer closed are handed over first; the owner sees the end only
    // after them.
    if (peer_done && to_owner.empty()) {
      // The owner reads the end of the stream, as it would on a plain socket.
      ::shutdown(relay_end_, SHUT_RDWR);
      break;
    }
    // What the owner sent before closing still goes out first. SSL_shutdown then tells the peer
    // that the stream ended on purpose; its answer is not awaited. The descriptor itself is closed
    // later, by the destructor.
    if (owner_done && to_peer.empty()) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ::shutdown(socket_, SHUT_RDWR);
      break;
    }
    pollfd p[2] = {{socket_, socket_events, 0}, {relay_end_, relay_events, 0}};
    // The stop flag is also looked at now and then; a shut relay end wakes
    // the poll at once.
    if (::poll(p, 2, 500) < 0 && errno != EINTR) break;
  }
  ERR_clear_error();
}

}  // namespace kvdb
