// The connection loop of the database server: frames in, replies out, error
// replies for failures, callbacks to the client, and the requests that open,
// resume, authenticate and end a session (see server_thread.h).
#include "engine/server/server_thread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/lock_wait_give_up.h"
#include "engine/core/message_frame.h"
#include "engine/core/os_services.h"
#include "engine/core/request_names.h"
#include "engine/core/tls_transport.h"
#include "engine/server/data_server.h"
#include "engine/server/server_session.h"
#include "engine/storage/data_session.h"

namespace kvdb {

namespace {

// Requests whose reply a session keeps for a resend after a reconnect: every
// request that is answered, except the ones that open or resume a session
// and the answers to callbacks, which belong to the request they answer.
bool KeepsReply(uint16_t code) {
  return code != REQUEST_CONNECTPARAMS && code != REQUEST_PING && code != REQUEST_RECONNECT && code != REQUEST_LOGOUT &&
         code != REQUEST_CALLBACKRESPONSE;
}

// The table file's name without folder and data extension: no server folder
// reaches a client through an error.
std::string BareTableName(const std::string& table) {
  std::string t = table;
  size_t slash = t.find_last_of("/\\");
  if (slash != std::string::npos) t = t.substr(slash + 1);
  const std::string ext = GetEngine()->Settings().TableDataExtension;
  if (!ext.empty() && t.size() >= ext.size() && strcasecmp(t.c_str() + t.size() - ext.size(), ext.c_str()) == 0)
    t.resize(t.size() - ext.size());
  return t;
}

constexpr int64_t kErrorLineVersion = 40900;

// How long a request's lock waits go on before they look whether the client
// has closed the connection.
constexpr std::chrono::milliseconds kPeerQuietMs{50};

}  // namespace

TServerThread::TServerThread(TDataServer& server, int fd, std::string client_address, bool admin)
    : server_(server), fd_(fd), client_address_(std::move(client_address)), admin_(admin) {
  started_ = std::chrono::steady_clock::now();
  // Until the login a connection's messages are small: its buffer starts
  // small, and grows only as bytes arrive, from the server's budget.
  reader_.SetBufferFloor(server_.Limits().before_login_message_size);
  reader_.SetBudget(&server_.MessageBudget());
}

TServerThread::~TServerThread() {
  if (fd_ >= 0) ::close(fd_);
}

void TServerThread::CloseConnection() {
  closed_.store(true, std::memory_order_release);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::string TServerThread::UserName() const { return session_ != nullptr ? session_->user_name : std::string(); }

int TServerThread::IdleTimeoutMs() const {
  if (!logged_in_.load()) {
    // Until it has logged in, a connection has one deadline from its start.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            started_ + std::chrono::milliseconds(server_.Limits().login_timeout_ms) - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : int(left);
  }
  // Read again only when the configuration may have changed since.
  const TConfiguration& config = server_.Configuration();
  const uint64_t generation = config.Generation();
  if (timeout_generation_ != generation) {
    connection_timeout_ms_ = int(config.ConnectionTimeout()) * 1000;
    timeout_generation_ = generation;
  }
  return connection_timeout_ms_;
}

// ---------------------------------------------------------------------------
// The loop

bool TServerThread::SecureTransport() {
  const ListenPolicy policy = server_.Policy();
  const TlsServerContext* tls = server_.Tls();
  auto refuse = [&](const std::string& text) {
    server_.Log(1, kLogRefused, text, this);
    return false;
  };
  if (tls == nullptr) {
    if (PlainConnectionAllowed(client_address_, policy)) return true;
    return refuse("Connection rejected, TLS required");
  }
  // A frame starts with the signature digest, a TLS connection with a
  // handshake record: the first bytes tell which this is. They are looked
  // at, not taken, so either reader finds them.
  const auto deadline = started_ + std::chrono::milliseconds(server_.Limits().login_timeout_ms);
  auto left_ms = [&] {
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  uint8_t head[16];
  ssize_t have = 0;
  for (;;) {
    if (closed_.load() || server_.Stopping() || left_ms() == 0) return false;
    if (!WaitReadable(fd_, std::min(left_ms(), 200))) continue;
    have = ::recv(fd_, head, sizeof head, MSG_PEEK);
    if (have <= 0) {
      if (have < 0 && errno == EINTR) continue;
      return false;
    }
    if (head[0] != kTlsHandshakeRecord || size_t(have) == sizeof head) break;
    // Only part of the start is here; wait a moment for the rest.
    ::poll(nullptr, 0, 5);
  }
  const bool plain = head[0] != kTlsHandshakeRecord || AcceptedSignature(head);
  if (plain) {
    if (PlainConnectionAllowed(client_address_, policy)) return true;
    return refuse("Connection rejected, TLS required");
  }
  std::string error;
  std::unique_ptr<TlsConnection> c = TlsConnection::Accept(*tls, fd_, left_ms(), error);
  if (c == nullptr) return refuse("Connection rejected, TLS handshake failed [" + error + "]");
  tls_ = std::move(c);
  // The real socket is the relay's now; a shutdown of the plain end reaches
  // the peer through it.
  fd_.store(tls_->PlainSocket());
  reader_.Reset(fd_);
  if (closed_.load()) ::shutdown(fd_, SHUT_RDWR);
  return true;
}

void TServerThread::StartConnection() {
  first_request_pending_ = true;
  close_after_reply_ = false;
  encrypted_ = false;
  reply_compression_ = 0;
  cipher_ = server_.NewServerCipher();
}

void TServerThread::EndConnection() {
  current_request_ = 0;
  server_.Log(0, kLogConnectionClosed, admin_ ? "Admin connection closed" : "Connection closed", this);
  if (session_ != nullptr) {
    TServerSession* s = session_;
    ReleaseSessionHolds();
    if (holds_user_connection_) server_.Configuration().RemoveUserConnection(s->user_name);
    holds_user_connection_ = false;
    session_ = nullptr;
    server_.SessionDisconnected(*s);
  }
  cipher_.reset();
}

void TServerThread::Serve() {
  thread_id_ = CurrentThreadId();
  if (!SecureTransport()) {
    CloseConnection();
    return;
  }
  StartConnection();
  try {
    while (!closed_.load(std::memory_order_acquire) && !server_.Stopping()) {
      FrameReadLimits limits;
      limits.idle_timeout_ms = IdleTimeoutMs();
      limits.frame_timeout_ms = server_.Limits().frame_timeout_ms;
      if (!logged_in_.load()) {
        // Before the login one deadline holds for everything, a message
        // begun included, and only messages a login needs are taken.
        if (limits.idle_timeout_ms <= 0) break;
        limits.frame_timeout_ms = std::min(limits.frame_timeout_ms, limits.idle_timeout_ms);
        limits.max_total = server_.Limits().before_login_message_size;
      }
      std::vector<uint8_t> frame;
      if (reader_.Read(limits, frame, &closed_) != FrameReadResult::kReceived) break;
      try {
        ProcessFrame(frame);
      } catch (const std::exception& e) {
        server_.Log(2, kLogRequestFailure, std::string("Internal error processing request [") + e.what() + "]", this);
        break;
      }
      if (close_after_reply_) break;
    }
  } catch (const std::exception& e) {
    server_.Log(2, kLogRequestFailure, std::string("Internal error [") + e.what() + "]", this);
  }
  FlushReplies();
  CloseConnection();
  EndConnection();
}

void TServerThread::ProcessFrame(std::vector<uint8_t>& frame) {
  ReplyMessage reply;
  current_request_ = 0;
  DecodedFrame decoded;
  const bool before_login = !logged_in_.load();
  try {
    decoded = DecodeFrame(std::move(frame), (!first_request_pending_ && encrypted_) ? cipher_.get() : nullptr,
                          before_login ? server_.Limits().before_login_message_size : kMaxPayloadSize);
  } catch (...) {
    ErrorReply(std::current_exception(), reply);
    SendReply(reply.code, reply.items.Buffer());
    first_request_pending_ = false;
    // A connection that cannot say who it is gets no second try.
    if (before_login) close_after_reply_ = true;
    return;
  }
  reply_compression_ = SessionLevelOfCompressionByte(decoded.header.compression);
  const uint16_t code = decoded.header.code;
  current_request_ = code;
  ItemReader in(decoded.payload);

  TServerSession* session = admin_ ? nullptr : session_;
  const bool keeps = session != nullptr && session->LoggedIn() && KeepsReply(code) && callback_depth_ == 0;
  if (keeps) {
    if (session->replay_pending && session->kept_reply.valid && session->kept_reply.request_code == code) {
      // The client resends a request we already ran (and counted): answer
      // it as we did.
      session->replay_pending = false;
      SendReply(session->kept_reply.reply_code, session->kept_reply.payload);
      first_request_pending_ = false;
      return;
    }
    session->replay_pending = false;
    ++session->requests_received;
  }

  {
    // A client whose time-out is shorter than the request's lock wait has
    // reported the request failed and gone: the request gives up its lock
    // waits rather than start, once the lock is free, what nobody waits for.
    // Its failure is what a reconnect's resend is answered with.
    // A client waits a second at least before it gives up: a request's
    // first lock waits do not ask the socket, which would cost a system
    // call per wait where most waits last microseconds.
    std::chrono::steady_clock::time_point look_from{};
    LockWaitGiveUp give_up([this, &look_from] {
      if (closed_.load(std::memory_order_acquire)) return true;
      const auto now = std::chrono::steady_clock::now();
      if (look_from == std::chrono::steady_clock::time_point{}) look_from = now + kPeerQuietMs;
      return now >= look_from && PeerGone();
    });
    Dispatch(code, in, reply);
    if (give_up.GaveUp())
      server_.Log(1, kLogRequestFailure, "Request dropped, the client closed the connection while it waited", this);
  }

  if (code == REQUEST_PING) return;  // no reply, and the first request is still to come
  if (!reply.send) {
    first_request_pending_ = false;
    return;
  }
  if (keeps && session_ == session) {
    // Kept even when the connection was closed meanwhile: a reconnect that
    // came while the request ran closes this connection, and the client's
    // resend must be answered from this reply, not run a second time.
    session->kept_reply.valid = true;
    session->kept_reply.request_code = code;
    session->kept_reply.reply_code = reply.code;
    // Kept by taking the reply's bytes, not a copy of them: a reply of many
    // records is sent from the kept one.
    session->kept_reply.payload.swap(reply.items.Buffer());
    if (!closed_.load()) SendReply(reply.code, session->kept_reply.payload);
    first_request_pending_ = false;
    return;
  }
  if (closed_.load()) {
    first_request_pending_ = false;
    return;
  }
  SendReply(reply.code, reply.items.Buffer());
  first_request_pending_ = false;
}

bool TServerThread::PeerGone() {
  if (closed_.load(std::memory_order_acquire)) return true;
  // The client's close shows as a hang-up; bytes it sent ahead (the next
  // request) do not.
  pollfd p{fd_.load(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TServerThread::SendReply(uint16_t code, const std::vector<uint8_t>& payload) {
  CipherContext* cipher = (!first_request_pending_ && encrypted_) ? cipher_.get() : nullptr;
  if (cipher == nullptr && payload.size() >= kFramePieceSize &&
      payload.size() <= kMaxFrameSize - kFrameHeaderSize - 8 &&
      FrameLevel(reply_compression_, client_version_, payload.size()) == 0) {
    // A large reply that goes out as it is (a block of records) is sent from
    // where it was built, behind the replies that wait, without a copy.
    MessageHeader h;
    h.digest = FrameSignatureDigest();
    h.total_length = FrameTotalFor(payload.size());
    h.compression = FrameCompressionByte(0, reply_compression_);
    h.code = code;
    h.payload_length = uint32_t(payload.size());
    uint8_t head[kFrameHeaderSize];
    h.EncodeTo(head);
    static constexpr uint8_t kFiller[8] = {};
    const size_t filler = h.total_length - kFrameHeaderSize - payload.size();
    const bool written = WriteAllParts(
        fd_,
        {{unsent_.data(), unsent_.size()}, {head, sizeof head}, {payload.data(), payload.size()}, {kFiller, filler}},
        server_.Limits().send_timeout_ms);
    unsent_.clear();
    if (!written) CloseConnection();
    return;
  }
  const size_t before = unsent_.size();
  try {
    AppendFrame(unsent_, FrameSignatureDigest(), code, payload.data(), payload.size(), reply_compression_,
                client_version_, cipher);
  } catch (...) {
    // A reply that cannot be compressed goes out as an error reply instead.
    unsent_.resize(before);
    ReplyMessage error;
    ErrorReply(std::current_exception(), error);
    AppendFrame(unsent_, FrameSignatureDigest(), error.code, error.items.Buffer().data(), error.items.Buffer().size(),
                0, client_version_, cipher);
  }
  // A reply waits only while the next request is already read and the
  // waiting replies stay small; a question to the client never waits.
  if (code == KVDB_REMOTECALLBACK || !reader_.HasWholeFrame() || unsent_.size() >= kFramePieceSize) FlushReplies();
}

void TServerThread::FlushReplies() {
  if (unsent_.empty()) return;
  const bool written = WriteAll(fd_, unsent_.data(), unsent_.size(), server_.Limits().send_timeout_ms);
  unsent_.clear();
  if (unsent_.capacity() > 4 * kFramePieceSize) std::vector<uint8_t>().swap(unsent_);
  if (!written) CloseConnection();
}

// ---------------------------------------------------------------------------
// Error replies

void TServerThread::ErrorReply(std::exception_ptr error, ReplyMessage& reply, bool log) {
  reply.items.Clear();
  reply.send = true;
  std::string user, database, table, field, index, message, procedure, event;
  int32_t line = 0, column = 0;
  try {
    std::rethrow_exception(error);
  } catch (const EKVDBEngineError& e) {
    reply.code = e.ErrorCode();
    user = e.ErrorUserName();
    database = e.ErrorDatabaseName();
    table = BareTableName(e.ErrorTableName());
    field = e.ErrorFieldName();
    index = e.ErrorIndexName();
    message = e.ErrorMessage();
    procedure = e.ErrorProcedureName();
    event = e.ErrorEventName();
    line = e.ErrorLine();
    column = e.ErrorColumn();
    const uint16_t c = reply.code;
    if (log && c != 8708 && c != 8709 && c != 8710 && c != 9729)
      server_.Log(2, kLogRequestFailure, std::string("Engine error [") + e.what() + "]", this);
  } catch (const std::exception& e) {
    reply.code = KVDB_REMOTEUNKNOWN;
    message = e.what();
    if (log) server_.Log(2, kLogRequestFailure, std::string("Engine error [") + e.what() + "]", this);
  } catch (...) {
    reply.code = KVDB_REMOTEUNKNOWN;
    message = "unknown exception";
  }
  for (const std::string* t : {&user, &database, &table, &field, &index, &message, &procedure, &event})
    reply.items.Text(*t);
  if (client_version_ >= kErrorLineVersion) {
    reply.items.I32(line);
    reply.items.I32(column);
  }
}

void TServerThread::InvalidRequest(ReplyMessage& reply) {
  reply.items.Clear();
  reply.send = true;
  reply.code = KVDB_REMOTEINVREQUEST;
  for (int i = 0; i < 8; ++i) reply.items.Text("");
  if (client_version_ >= kErrorLineVersion) {
    reply.items.I32(0);
    reply.items.I32(0);
  }
}

bool TServerThread::RequireSession(ReplyMessage& reply) {
  if (session_ != nullptr) return true;
  InvalidRequest(reply);
  return false;
}

bool TServerThread::RequireLogin(ReplyMessage& reply) {
  if (session_ != nullptr && session_->LoggedIn()) return true;
  InvalidRequest(reply);
  return false;
}

// ---------------------------------------------------------------------------
// Dispatch

bool TServerThread::ServedWhileWaiting(uint16_t code) {
  switch (code) {
    case REQUEST_PING:
    case REQUEST_ADDPASSWORD:
    case REQUEST_DELPASSWORD:
    case REQUEST_DELALLPASSWORDS:
    case REQUEST_GETSERVERNAME:
    case REQUEST_GETSERVERDESC:
    case REQUEST_GETDATETIME:
    case REQUEST_GETUTCDATETIME: return true;
    default: return false;
  }
}

void TServerThread::Dispatch(uint16_t code, ItemReader& in, ReplyMessage& reply) {
  try {
    // An answer to a question that was given up on: nothing waits for it.
    if (code == REQUEST_CALLBACKRESPONSE && abandoned_questions_ > 0) {
      --abandoned_questions_;
      reply.send = false;
      return;
    }
    if (code == REQUEST_PING) {
      reply.send = false;
      return;
    }
    if (code == REQUEST_CONNECTPARAMS) {
      if (!HandleConnect(in, reply)) close_after_reply_ = true;
      return;
    }
    if (code == REQUEST_RECONNECT) {
      if (!HandleReconnect(in, reply)) close_after_reply_ = true;
      return;
    }
    if (!RequireSession(reply)) return;
    if (code == REQUEST_LOGIN) {
      HandleLogin(in, reply);
      return;
    }
    if (!RequireLogin(reply)) return;
    if (code == REQUEST_LOGOUT) {
      HandleLogout(reply);
      return;
    }
    if (admin_) {
      HandleAdminRequest(code, in, reply);
      return;
    }
    if (HandleBlobFilterRequest(code, in, reply)) return;
    if (IsTableRequest(code)) {
      HandleTableRequest(code, in, reply);
      return;
    }
    HandleSessionRequest(code, in, reply);
  } catch (...) {
    ErrorReply(std::current_exception(), reply);
    // A connect, reconnect or login that could not be read ends the
    // connection: before its login a peer gets no second try.
    if (!logged_in_.load() && callback_depth_ == 0) close_after_reply_ = true;
  }
}

// ---------------------------------------------------------------------------
// Callbacks

void TServerThread::SendNotice(uint16_t sub_code, const ItemWriter& items) {
  if (closed_.load()) return;
  ItemWriter payload;
  payload.U16(sub_code);
  payload.Append(items.Buffer());
  SendReply(KVDB_REMOTECALLBACK, payload.Buffer());
}

bool TServerThread::AskClient(uint16_t sub_code, const ItemWriter& items, std::vector<uint8_t>& answer) {
  answer.clear();
  if (closed_.load() || server_.Stopping()) return false;
  // Only requests that touch nothing in use are served while we wait, and
  // none of them asks again; the bound holds whatever calls us.
  if (callback_depth_ >= kMostCallbackDepth) return false;
  SendNotice(sub_code, items);
  const uint16_t outer_request = current_request_;
  ++callback_depth_;
  bool answered = false;
  while (!closed_.load() && !server_.Stopping()) {
    FrameReadLimits limits;
    limits.idle_timeout_ms =
        std::min(int(server_.Configuration().ConnectionTimeout()) * 1000, server_.Limits().callback_timeout_ms);
    limits.frame_timeout_ms = server_.Limits().frame_timeout_ms;
    std::vector<uint8_t> frame;
    const FrameReadResult read = reader_.Read(limits, frame, &closed_);
    // No answer in time: the default answer; the connection stays, and an
    // answer that comes later is dropped unanswered.
    if (read == FrameReadResult::kTimeout) {
      ++abandoned_questions_;
      break;
    }
    if (read != FrameReadResult::kReceived) {
      CloseConnection();
      break;
    }
    DecodedFrame decoded;
    try {
      decoded = DecodeFrame(std::move(frame), encrypted_ ? cipher_.get() : nullptr);
    } catch (...) {
      ReplyMessage error;
      ErrorReply(std::current_exception(), error);
      SendReply(error.code, error.items.Buffer());
      continue;
    }
    if (decoded.header.code == REQUEST_CALLBACKRESPONSE) {
      // A late answer to an earlier question is not this question's.
      if (abandoned_questions_ > 0) {
        --abandoned_questions_;
        continue;
      }
      answer = std::move(decoded.payload);
      answered = true;
      break;
    }
    // Other requests are served meanwhile (a client adds table passwords
    // before it answers a password question), but only those that cannot
    // free, close or wait on what the waiting operation uses.
    current_request_ = decoded.header.code;
    ItemReader in(decoded.payload);
    ReplyMessage reply;
    if (ServedWhileWaiting(decoded.header.code)) {
      Dispatch(decoded.header.code, in, reply);
    } else {
      try {
        RaiseError(KVDB_REMOTECALLBACKERR, {.server = server_.ServerName()});
      } catch (...) {
        ErrorReply(std::current_exception(), reply);
      }
    }
    if (decoded.header.code != REQUEST_PING && reply.send && !closed_.load())
      SendReply(reply.code, reply.items.Buffer());
  }
  --callback_depth_;
  current_request_ = outer_request;
  return answered;
}

// ---------------------------------------------------------------------------
// Connect, reconnect, login, logout

bool TServerThread::HandleConnect(ItemReader& in, ReplyMessage& reply) {
  client_version_ = in.I64();
  encrypted_ = in.U8() != 0;
  client_identity_ = in.Text();
  client_thread_ = in.U32();
  reply.items.Clear();
  if (session_ != nullptr) {
    // One session per connection: a second connect would orphan the first.
    InvalidRequest(reply);
    return false;
  }
  if (client_version_ / 10000 != 4) {
    reply.code = KVDB_REMOTEVERSION;
    server_.Log(1, kLogRefused, "Connection rejected, incorrect client version", this);
    return false;
  }
  if ((admin_ || server_.EncryptedOnly()) && !encrypted_) {
    reply.code = KVDB_REMOTEENCRYPTREQ;
    server_.Log(1, kLogRefused,
                admin_ ? "Admin connection rejected, encrypted connection required"
                       : "Connection rejected, encrypted connection required",
                this);
    return false;
  }
  if (!admin_ && !server_.CanAcceptConnection()) {
    reply.code = KVDB_REMOTEMAXCONNECT;
    server_.Log(1, kLogRefused, "Connection rejected, max connections reached", this);
    return false;
  }
  if (!server_.Configuration().IsAddressAllowed(client_address_)) {
    reply.code = KVDB_REMOTEADDRESSBLOCK;
    server_.Log(1, kLogAddressBlocked,
                admin_ ? "Admin connection rejected, address is blocked" : "Connection rejected, address is blocked",
                this);
    return false;
  }
  TServerSession* s = server_.AddSession(*this, admin_);
  if (!admin_) InstallSessionHandlers();
  reply.code = 0;
  reply.items.I32(int32_t(s->Handle()));
  reply.items.I64(kProtocolEngineVersion);
  if (client_version_ >= 42300) reply.items.I32(kProtocolEngineBuild);
  reply.items.Text("KVDB Server ");
  // The session token: a reconnect must present it. Older clients stop
  // reading before it.
  reply.items.Bytes(s->Token().data(), s->Token().size());
  // The login's challenge: fresh for every connection.
  if (!GetRandomBytes(login_nonce_.data(), login_nonce_.size()))
    throw std::runtime_error("no random bytes for a login challenge");
  login_nonce_set_ = true;
  reply.items.Bytes(login_nonce_.data(), login_nonce_.size());
  server_.Log(0, kLogConnectionAccepted, admin_ ? "Admin connection accepted" : "Connection accepted", this);
  return true;
}

bool TServerThread::HandleReconnect(ItemReader& in, ReplyMessage& reply) {
  client_version_ = in.I64();
  const uint32_t handle = in.U32();
  encrypted_ = in.U8() != 0;
  client_identity_ = in.Text();
  client_thread_ = in.U32();
  SessionToken token{};
  int64_t completed = -1;
  bool in_flight = false;
  // A client without a token cannot resume anything.
  if (!in.AtEnd()) in.Fixed(token.data(), token.size());
  if (!in.AtEnd()) completed = in.I64();
  if (!in.AtEnd()) in_flight = in.U8() != 0;
  reply.items.Clear();
  LogLine handle_line;
  auto refuse = [&](uint16_t code, uint8_t category, const char* text) {
    reply.code = code;
    LogLine l;
    l.date_time = GetLocalNow();
    l.severity = 1;
    l.category = category;
    l.text = text;
    l.client_version = client_version_;
    l.client_address = client_address_;
    l.encrypted = encrypted_;
    l.request_code = REQUEST_RECONNECT;
    l.thread_id = thread_id_;
    l.session_id = handle;
    server_.LogEvent(l);
    return false;
  };
  if (session_ != nullptr) {
    InvalidRequest(reply);
    return false;
  }
  if ((admin_ || server_.EncryptedOnly()) && !encrypted_)
    return refuse(KVDB_REMOTEENCRYPTREQ, kLogRefused,
                  admin_ ? "Admin re-connection rejected, encrypted connection required"
                         : "Re-connection rejected, encrypted connection required");
  if (!admin_ && !server_.CanAcceptConnection())
    return refuse(KVDB_REMOTEMAXCONNECT, kLogRefused, "Re-connection rejected, max connections reached");
  if (!server_.Configuration().IsAddressAllowed(client_address_))
    return refuse(
        KVDB_REMOTEADDRESSBLOCK, kLogAddressBlocked,
        admin_ ? "Admin re-connection rejected, address is blocked" : "Re-connection rejected, address is blocked");
  const char* not_found_text =
      admin_ ? "Admin re-connection rejected, session not found" : "Re-connection rejected, session not found";
  TServerSession* s = nullptr;
  for (int attempt = 0;; ++attempt) {
    const auto r = server_.ReattachSession(*this, handle, token, admin_, &s);
    if (r == TDataServer::ReattachResult::kAttached) break;
    if (r == TDataServer::ReattachResult::kNotFound || attempt >= server_.Limits().reattach_tries)
      return refuse(KVDB_REMOTECONNECT, kLogReconnectNotFound, not_found_text);
    server_.PauseUnlessStopping(server_.Limits().reattach_wait_ms);
    if (server_.Stopping()) return refuse(KVDB_REMOTECONNECT, kLogReconnectNotFound, not_found_text);
  }
  logged_in_.store(true);
  server_.ConnectionLoggedIn(*this);
  reader_.SetBufferFloor(FrameReader::kDefaultBufferFloor);
  if (!admin_) InstallSessionHandlers();
  if (!server_.Configuration().AddUserConnection(s->user_name)) {
    reply.code = KVDB_REMOTEMAXCONNECT;
    server_.Log(1, kLogRefused, "Connection rejected, max user connections reached", this);
    return false;
  }
  holds_user_connection_ = true;
  // Did the request the client was waiting for reach us? Then the client's
  // resend is answered from the reply we kept, not run a second time.
  s->replay_pending =
      in_flight && completed >= 0 && s->requests_received == uint64_t(completed) + 1 && s->kept_reply.valid;
  reply.code = 0;
  reply.items.U8(s->replay_pending ? 1 : 0);
  // What we counted, so that a client whose count went astray (a request
  // that reached us while its sender saw only failures) counts from ours.
  reply.items.I64(int64_t(s->requests_received));
  server_.Log(0, kLogReconnectAccepted, admin_ ? "Admin re-connection accepted" : "Re-connection accepted", this);
  return true;
}

void TServerThread::HandleLogin(ItemReader& in, ReplyMessage& reply) {
  const int32_t length = in.I32();
  if (length < 0 || length > 1024) RaiseError(KVDB_UNCOMPRESS);
  std::vector<uint8_t> block = in.Bytes(size_t(length));
  if (block.size() != size_t(length)) RaiseError(KVDB_UNCOMPRESS);
  // A login of this connection's own: the block begins with the challenge
  // the connect reply carried. Older clients send the block alone.
  const bool challenged = !in.AtEnd() && in.U8() == kLoginAnswersChallenge;
  reply.items.Clear();
  if (session_->LoggedIn()) {
    // A session logs in once; another user is another session.
    InvalidRequest(reply);
    return;
  }
  {
    auto cipher = server_.NewServerCipher();
    cipher->DecryptBuffer(block.data(), block.size() / 8 * 8);
  }
  std::string user, password;
  bool well_formed = false;
  bool answers_challenge = false;
  if (challenged && login_nonce_set_ && block.size() > login_nonce_.size()) {
    uint8_t differ = 0;
    for (size_t i = 0; i < login_nonce_.size(); ++i) differ |= uint8_t(block[i] ^ login_nonce_[i]);
    answers_challenge = differ == 0;
    block.erase(block.begin(), block.begin() + ptrdiff_t(login_nonce_.size()));
  }
  if (challenged && !answers_challenge) block.clear();
  if (!block.empty()) {
    const size_t ulen = block[0];
    if (1 + ulen < block.size()) {
      const size_t plen = block[1 + ulen];
      if (2 + ulen + plen <= block.size()) {
        user.assign(reinterpret_cast<const char*>(block.data() + 1), ulen);
        password.assign(reinterpret_cast<const char*>(block.data() + 2 + ulen), plen);
        well_formed = true;
      }
    }
  }
  auto log_tried = [&](uint8_t category, const char* text) {
    LogLine l;
    l.date_time = GetLocalNow();
    l.severity = 1;
    l.category = category;
    l.text = text;
    l.client_version = client_version_;
    l.client_address = client_address_;
    l.encrypted = encrypted_;
    l.request_code = REQUEST_LOGIN;
    l.thread_id = thread_id_;
    l.session_id = session_->Handle();
    l.user_name = user;
    server_.LogEvent(l);
  };
  TConfiguration& config = server_.Configuration();
  if (!challenged && !OlderLoginAllowed(client_address_, tls_ != nullptr, server_.Policy())) {
    // Such a login is the same bytes every time: whoever recorded it
    // beyond this machine could log in with it again.
    reply.code = KVDB_REMOTEENCRYPTREQ;
    log_tried(kLogRefused, "Login rejected, a login without the connection's challenge needs TLS");
    return;
  }
  if (!admin_ && config.LoginsDisabled()) {
    reply.code = KVDB_REMOTENOLOGIN;
    log_tried(kLogLoginsDisabled, "Login denied");
    return;
  }
  // One attempt at a time from one address: parallel guesses wait their turn.
  if (!server_.BeginLoginAttempt(client_address_, IdleTimeoutMs())) {
    reply.code = KVDB_REMOTEINVLOGIN;
    log_tried(kLogInvalidLogin, "Invalid login");
    return;
  }
  struct EndAttempt {
    TDataServer& server;
    const std::string& address;
    ~EndAttempt() { server.EndLoginAttempt(address); }
  } end_attempt{server_, client_address_};
  // Each recent failure from this address, or of this user name, makes the
  // next attempt wait longer.
  server_.PauseUnlessStopping(server_.LoginFailureDelayMs(client_address_, user));
  if (server_.AccountLocked(user)) {
    // Answered as a wrong password would be, whatever was typed.
    reply.code = KVDB_REMOTEINVLOGIN;
    log_tried(kLogInvalidLogin, "Login denied, user locked after failed logins");
    return;
  }
  if (!well_formed || !config.CheckUserPassword(user, password)) {
    server_.RecordLoginFailure(client_address_, user);
    reply.code = KVDB_REMOTEINVLOGIN;
    log_tried(kLogInvalidLogin, admin_ ? "Invalid admin login" : "Invalid login");
    return;
  }
  if (admin_ && !config.IsAdminUser(user)) {
    server_.RecordLoginFailure(client_address_, user);
    reply.code = KVDB_REMOTENOTADMIN;
    log_tried(kLogInvalidLogin, "Invalid admin login");
    return;
  }
  if (!config.AddUserConnection(user)) {
    reply.code = KVDB_REMOTEMAXCONNECT;
    log_tried(kLogRefused, "Connection rejected, max user connections reached");
    return;
  }
  holds_user_connection_ = true;
  server_.ClearLoginFailures(client_address_, user);
  server_.SetSessionUser(*session_, user);
  logged_in_.store(true);
  server_.ConnectionLoggedIn(*this);
  reader_.SetBufferFloor(FrameReader::kDefaultBufferFloor);
  reply.code = 0;
  server_.Log(0, kLogLogin, admin_ ? "Admin login" : "Login", this);
}

void TServerThread::HandleLogout(ReplyMessage& reply) {
  server_.Log(0, kLogLogout, "Logout", this);
  TServerSession* s = session_;
  if (holds_user_connection_) server_.Configuration().RemoveUserConnection(s->user_name);
  holds_user_connection_ = false;
  session_ = nullptr;
  server_.RemoveSession(*s);
  reply.send = false;
  CloseConnection();
}

// ---------------------------------------------------------------------------
// Engine-session handlers

void TServerThread::InstallSessionHandlers() {
  TDataSession* es = session_ != nullptr ? session_->EngineSession() : nullptr;
  if (es == nullptr) return;
  // The handlers find the connection now serving the session through the
  // session itself, so a reconnect moves them with it.
  TServerSession* s = session_;
  es->SetPasswordHandler([s](TDataSession&) {
    TServerThread* t = s->thread;
    if (t == nullptr) return false;
    std::vector<uint8_t> answer;
    if (!t->AskClient(0, ItemWriter(), answer)) return false;
    ItemReader r(answer);
    return r.U8() != 0;
  });
  es->SetProcedureProgressHandler([s](std::string_view status, int percent, bool& abort) {
    TServerThread* t = s->thread;
    if (t == nullptr || t->server_.Stopping()) {
      abort = true;
      return;
    }
    ItemWriter w;
    w.Text(status);
    w.U16(uint16_t(percent));
    w.U8(abort ? 1 : 0);
    std::vector<uint8_t> answer;
    if (!t->AskClient(7, w, answer)) return;
    ItemReader r(answer);
    abort = r.U8() != 0;
  });
  InstallDatabaseHandlers();
}

}  // namespace kvdb
