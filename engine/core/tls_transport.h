// TLS for the whole byte stream of a database connection, through OpenSSL.
//
// The frame code on both sides reads and writes a plain socket. A connection
// in TLS hands it the near end of a socket pair instead, and a relay thread
// of the connection moves the bytes between the far end and the TLS session
// on the real socket. So frames, their limits and their deadlines read and
// write exactly as they do on a plain connection, and closing or shutting
// the plain end ends the TLS session (and the other way round).
//
// The handshake runs before the relay starts, on the caller's thread and
// within the caller's time limit, so that a failure (a certificate that is
// not trusted, a pinned fingerprint that does not match, a peer that speaks
// no TLS) is reported to the caller with its reason.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kvdb {

// The first bytes of a TLS connection (a handshake record): how a listener
// tells a TLS client from a plain one.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// A server's certificate and private key, loaded once and shared by every
// connection of a listener.
class TlsServerContext {
 public:
  // Loads the certificate (a PEM file, the server's certificate first, then
  // any intermediate ones) and its private key; raises std::runtime_error
  // naming the file and OpenSSL's reason when either cannot be used.
  static std::shared_ptr<TlsServerContext> Load(const std::string& certificate_file, const std::string& key_file);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // The SHA-256 fingerprint of the server's certificate, as clients pin it
  // (lower-case hex pairs joined by ':').
  const std::string& Fingerprint() const { return fingerprint_; }
  SSL_CTX* Context() const { return ctx_; }

 private:
  TlsServerContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string fingerprint_;
};

// How a client trusts the server it reaches.
struct TlsClientOptions {
  // The server's certificate must have this SHA-256 fingerprint (hex, with
  // or without ':' between the pairs, any case); the chain and name are then
  // not looked at. Empty: the certificate must be trusted (below).
  std::string fingerprint;
  // The certificates (PEM) that the server's must chain to; empty: the
  // system's trusted certificates.
  std::string ca_file;
  // The name or address the client dialled: the certificate must be issued
  // to it (unless a fingerprint is pinned).
  std::string host;
};

// The fingerprint in the form TlsServerContext::Fingerprint gives; empty when
// `text` is not 32 hex pairs.
std::string NormalizeTlsFingerprint(const std::string& text);

class TlsConnection {
 public:
  // Runs the handshake on `socket` within `timeout_ms` and takes the socket
  // over. Null on failure, with the reason in `error`; the socket is then
  // still the caller's.
  static std::unique_ptr<TlsConnection> Accept(const TlsServerContext& context, int socket, int timeout_ms,
                                               std::string& error);
  static std::unique_ptr<TlsConnection> Connect(const TlsClientOptions& options, int socket, int timeout_ms,
                                                std::string& error);
  // Ends the relay and the TLS session and closes the real socket. The plain
  // end, when its owner has not closed it, stays open but reads its end.
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The plain end, for the frame code: the caller owns it and closes it.
  int PlainSocket() const { return plain_; }
  // The peer certificate's SHA-256 fingerprint (as TlsServerContext gives it).
  const std::string& PeerFingerprint() const { return peer_fingerprint_; }

 private:
  TlsConnection() = default;
  // A failed start: gives the socket back and answers null.
  std::unique_ptr<TlsConnection> Abandon();
  // Makes the socket pair and starts the relay.
  bool StartRelay(std::string& error);
  void Relay();

  SSL_CTX* own_ctx_ = nullptr;  // a client's context (a server's is shared)
  SSL* ssl_ = nullptr;
  int socket_ = -1;
  int plain_ = -1;  // handed to the owner
  int relay_end_ = -1;
  std::string peer_fingerprint_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

}  // namespace kvdb
