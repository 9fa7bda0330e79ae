// The remote client of an engine session (see remote_session.h).
#include "engine/storage/remote_session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/core/message_frame.h"
#include "engine/core/os_services.h"
#include "engine/core/request_names.h"
#include "engine/storage/data_directory.h"

namespace kvdb {

namespace {

constexpr uint16_t kRequestChangePassword = 840;
constexpr int64_t kBuildNumberVersion = 42300;
constexpr int64_t kErrorLineVersion = 40900;
constexpr int64_t kKeepTablesOpenVersion = 41700;
constexpr int64_t kLoadRetryVersion = 41900;
// Reply bytes a connection's reader keeps room for between replies.
constexpr size_t kKeptReplyBytes = size_t(2) << 20;

// Requests the server keeps the reply of (see the server's connection loop);
// both sides count the same ones.
bool KeepsReply(uint16_t code) {
  return code != REQUEST_CONNECTPARAMS && code != REQUEST_PING && code != REQUEST_RECONNECT && code != REQUEST_LOGOUT &&
         code != REQUEST_CALLBACKRESPONSE;
}

}  // namespace

TRemoteSession::TRemoteSession(TDataSession* session, RemoteSettings settings)
    : session_(session), settings_(std::move(settings)) {}

TRemoteSession::~TRemoteSession() {
  StopPing();
  Disconnect();
}

TRemoteSession* TRemoteSession::Attach(TDataSession& session, RemoteSettings settings) {
  auto link = std::make_unique<TRemoteSession>(&session, std::move(settings));
  TRemoteSession* raw = link.get();
  session.SetRemoteLink(std::move(link));
  return raw;
}

// ---------------------------------------------------------------------------
// Sockets and frames

void TRemoteSession::OpenSocket() {
  const std::string target = GetRemoteName();
  addrinfo hints{};
  // IPv4 or IPv6; a name is tried at each of its addresses in turn (a
  // server on 127.0.0.1 is still reached as "localhost" where that names
  // ::1 first).
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A service, when named, decides the port; one the system does not know
  // is a connection that cannot be made, not a fall back to the port.
  const std::string port = settings_.service.empty() ? std::to_string(settings_.port) : settings_.service;
  if (getaddrinfo(target.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr)
    RaiseError(KVDB_REMOTECONNECT, {.server = target});
  int fd = -1;
  bool ok = false;
  int saved = 0;
  for (addrinfo* a = res; a != nullptr && !ok; a = a->ai_next) {
    if (fd >= 0) ::close(fd);
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    saved = errno;
  }
  freeaddrinfo(res);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    SavePendingSocketError(uint32_t(saved));
    RaiseError(KVDB_REMOTECONNECT, {.server = target});
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (settings_.tls) {
    TlsClientOptions options;
    options.fingerprint = settings_.tls_fingerprint;
    options.ca_file = settings_.tls_ca_file;
    options.host = target;
    std::string error;
    std::unique_ptr<TlsConnection> c =
        TlsConnection::Connect(options, fd, int(settings_.timeout_seconds) * 1000, error);
    if (c == nullptr) {
      ::close(fd);
      RaiseError(KVDB_REMOTECONNECT, {.message = error, .server = target});
    }
    tls_ = std::move(c);
    fd = tls_->PlainSocket();
  }
  fd_ = fd;
  reader_.Reset(fd);
  // A scan's read-ahead replies come one after the other at much the same
  // size: the buffer the last one made stays for the next.
  reader_.SetKeptBuffer(kKeptReplyBytes);
}

void TRemoteSession::Disconnect() {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  const bool was_connected = fd_ >= 0;
  if (was_connected) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  fd_ = -1;
  tls_.reset();
  reader_.Reset(-1);
  ahead_ticket_ = 0;
  if (was_connected && Tracing()) session_->DoTrace(TraceRecord(teDisconnect, std::chrono::steady_clock::now()));
}

void TRemoteSession::BreakConnection() {
  // Shutting the socket down makes the next send or receive fail exactly
  // as a lost network would, and the server sees its connection end.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::vector<uint8_t> TRemoteSession::BuildFrame(uint16_t code, const ItemWriter& items) {
  built_code_ = code;
  const bool encrypt = !handshake_ && settings_.encryption;
  return EncodeFrame(FrameSignatureDigest(), code, items.Buffer().data(), items.Buffer().size(), settings_.compression,
                     server_version_, encrypt ? cipher_.get() : nullptr);
}

bool TRemoteSession::TrySend(const std::vector<uint8_t>& frame) {
  if (fd_ < 0) return false;
  if (ObservesSends()) return SendObserved(frame);
  return WriteAll(fd_, frame.data(), frame.size(), int(settings_.timeout_seconds) * 1000);
}

void TRemoteSession::RaiseCommLost() {
  Disconnect();
  RaiseError(KVDB_REMOTECOMMLOST, {.server = GetRemoteName()});
}

void TRemoteSession::SendFrame(const std::vector<uint8_t>& frame) {
  if (!TrySend(frame)) RaiseCommLost();
}

TRemoteSession::Reply TRemoteSession::ReceiveOne() {
  for (;;) {
    if (fd_ < 0) RaiseCommLost();
    FrameReadLimits limits;
    limits.idle_timeout_ms = int(settings_.timeout_seconds) * 1000;
    limits.frame_timeout_ms = int(settings_.timeout_seconds) * 1000;
    std::vector<uint8_t> frame;
    const auto started = std::chrono::steady_clock::now();
    const bool decrypt = !handshake_ && settings_.encryption;
    // A plain reply is decoded where the reader holds it: its payload is
    // copied once, straight into the reply the caller keeps.
    const bool in_place = !decrypt && !ObservesReceives();
    const uint8_t* message = nullptr;
    size_t size = 0;
    FrameReadResult r;
    if (in_place)
      r = reader_.ReadView(limits, message, size);
    else
      r = ObservesReceives() ? ReceiveObserved(limits, frame) : reader_.Read(limits, frame);
    if (r == FrameReadResult::kTimeout) {
      bool stay = false;
      if (!timeout_handler_) RaiseCommLost();
      timeout_handler_(stay);
      if (stay) continue;
      Disconnect();
      throw EAbort();
    }
    if (r == FrameReadResult::kFailed) RaiseCommLost();
    const size_t total = in_place ? size : frame.size();
    DecodedFrame decoded =
        in_place ? DecodePlainFrame(message, size) : DecodeFrame(std::move(frame), decrypt ? cipher_.get() : nullptr);
    if (Tracing()) TraceReply(decoded.header.code, total, started);
    return Reply{decoded.header.code, std::move(decoded.payload)};
  }
}

TRemoteSession::Reply TRemoteSession::ReceiveReply(RemoteCallbackTarget* target) {
  std::exception_ptr failure;
  RemoteCallbackTarget none;
  RemoteCallbackTarget& to = target != nullptr ? *target : none;
  for (;;) {
    Reply reply = ReceiveOne();
    if (reply.code != KVDB_REMOTECALLBACK) {
      reply.callback_failure = failure;
      return reply;
    }
    ItemReader in(reply.payload);
    const uint16_t sub = in.U16();
    ItemWriter answer;
    bool answers = true;
    // A handler that raises still answers (with the default), so that the
    // server stops waiting and the exchange ends with its reply; what it
    // raised is raised after that reply. Once one has raised, the request's
    // later questions get their defaults without asking the handlers again.
    auto guarded = [&](auto&& call) {
      if (failure) return;
      try {
        call();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    switch (sub) {
      case 0: {  // a table needs a password
        bool retry = false;
        guarded([&] { retry = session_ != nullptr && session_->DoPassword(); });
        answer.U8(retry ? 1 : 0);
        break;
      }
      case 1: {  // a callback filter judges a record
        const std::string_view record = in.Item();
        const int32_t record_number = in.I32();
        bool passes = false;
        guarded([&] {
          passes =
              to.FilterRecord(reinterpret_cast<const uint8_t*>(record.data()), uint32_t(record.size()), record_number);
        });
        answer.U8(passes ? 1 : 0);
        break;
      }
      case 2: {
        const int percent = in.U16();
        guarded([&] { to.Progress(percent); });
        answers = false;
        break;
      }
      case 3: {
        const int percent = in.U16();
        const bool passed = in.U8() != 0;
        bool abort = passed;
        guarded([&] { to.AbortProgress(percent, abort); });
        if (failure) abort = passed;
        answer.U8(abort ? 1 : 0);
        break;
      }
      case 4: {
        const std::string step = in.Text();
        const int percent = in.U16();
        guarded([&] { to.SteppedProgress(step, percent); });
        answers = false;
        break;
      }
      case 5: {
        const std::string text = in.Text();
        guarded([&] { to.Log(text); });
        answers = false;
        break;
      }
      case 6: {
        const uint8_t cause = in.U8();
        const std::string context = in.Text();
        const bool passed_go_on = in.U8() != 0;
        const bool passed_stop = in.U8() != 0;
        bool go_on = passed_go_on;
        bool stop = passed_stop;
        guarded([&] { to.DataLost(cause, context, go_on, stop); });
        if (failure) {
          go_on = false;
          stop = passed_stop;
        }
        answer.U8(go_on ? 1 : 0);
        answer.U8(stop ? 1 : 0);
        break;
      }
      case 7: {
        const std::string status = in.Text();
        const int percent = in.U16();
        const bool passed = in.U8() != 0;
        bool abort = passed;
        try {
          if (!failure) {
            if (procedure_progress_)
              procedure_progress_(status, percent, abort);
            else if (session_ != nullptr)
              session_->DoProcedureProgress(status, percent, abort);
          }
        } catch (...) {
          if (!failure) failure = std::current_exception();
          abort = passed;
        }
        answer.U8(abort ? 1 : 0);
        break;
      }
      case 8: {  // a record failed to load from a stream
        uint8_t action = 0;
        guarded([&] {
          const std::string_view stream_record = in.Item();
          const std::string_view table_record = in.Item();
          const int32_t record_id = in.I32();
          const uint8_t operation = in.U8();
          const bool retry = server_version_ >= kLoadRetryVersion ? in.U8() != 0 : false;
          // Both records are of the table's record size; the callback sees
          // one size only, so two that differ are a malformed question.
          if (stream_record.size() != table_record.size() || operation > 2) RaiseError(KVDB_UNCOMPRESS);
          ErrorArgs args;
          args.server = GetRemoteName();
          std::string* texts[] = {&args.user,  &args.database, &args.table,     &args.field,
                                  &args.index, &args.message,  &args.procedure, &args.event};
          for (std::string* t : texts) *t = in.Text();
          if (server_version_ >= kErrorLineVersion) {
            args.line = uint32_t(in.I32());
            args.column = uint32_t(in.I32());
          }
          // The failure's own code follows when the server sends it.
          uint16_t code = KVDB_LOADSTREAMERROR;
          if (!in.AtEnd()) {
            const int32_t sent = in.I32();
            if (sent > 0 && sent <= 0xFFFF) code = uint16_t(sent);
          }
          // The error is raised here as it was there, and handed on caught.
          std::exception_ptr error;
          try {
            RaiseError(code, args);
          } catch (...) {
            error = std::current_exception();
          }
          action = to.LoadError(reinterpret_cast<const uint8_t*>(stream_record.data()),
                                reinterpret_cast<const uint8_t*>(table_record.data()), uint32_t(stream_record.size()),
                                record_id, operation, retry, error);
        });
        if (failure) action = 0;
        answer.U8(action);
        break;
      }
      default: answer.U8(0); break;
    }
    if (answers) SendFrame(BuildFrame(REQUEST_CALLBACKRESPONSE, answer));
  }
}

void TRemoteSession::RaiseReplyError(const Reply& reply) {
  // A refused connect or login carries no items; anything that is there is
  // the error's context.
  ErrorArgs args;
  args.server = GetRemoteName();
  try {
    ItemReader in(reply.payload);
    std::string* fields[] = {&args.user,  &args.database, &args.table,     &args.field,
                             &args.index, &args.message,  &args.procedure, &args.event};
    for (std::string* f : fields) {
      if (in.AtEnd()) break;
      *f = in.Text();
    }
    if (server_version_ >= kErrorLineVersion && !in.AtEnd()) {
      args.line = uint32_t(in.I32());
      args.column = uint32_t(in.I32());
    }
  } catch (const EKVDBEngineError&) {
    // A malformed error reply still raises the server's code.
  }
  RaiseError(reply.code, args);
}

// ---------------------------------------------------------------------------
// Connect, reconnect, login, logout

void TRemoteSession::Connect() {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  if (fd_ >= 0) return;
  stop_asking_ = false;
  logged_out_ = false;
  session_id_ = 0;
  try {
    const auto started = std::chrono::steady_clock::now();
    OpenSocket();
    if (Tracing()) session_->DoTrace(TraceRecord(teConnect, started));
    const MD5Digest key = MD5String(settings_.encryption_password);
    cipher_ = GetEngine()->InitCrypto(key.data(), key.size());
  } catch (...) {
    Disconnect();
    throw;
  }
  client_thread_ = CurrentThreadId();
  handshake_ = true;
  try {
    ItemWriter items;
    items.I64(settings_.client_version);
    items.U8(settings_.encryption ? 1 : 0);
    items.Text(ComputerName() + std::to_string(CurrentProcessId()));
    items.U32(client_thread_);
    // The server's version is not known yet: the connect goes uncompressed.
    const uint8_t level = settings_.compression;
    settings_.compression = 0;
    std::vector<uint8_t> frame = BuildFrame(REQUEST_CONNECTPARAMS, items);
    settings_.compression = level;
    SendFrame(frame);
    Reply reply = ReceiveOne();
    if (reply.code != 0) {
      Disconnect();
      RaiseReplyError(reply);
    }
    ItemReader in(reply.payload);
    session_id_ = in.U32();
    server_version_ = in.I64();
    // The server sends its build number only to clients that announce a
    // version that knows it.
    if (settings_.client_version >= kBuildNumberVersion && server_version_ >= kBuildNumberVersion && !in.AtEnd())
      server_build_ = in.I32();
    if (!in.AtEnd()) (void)in.Text();
    token_.fill(0);
    if (!in.AtEnd()) in.Fixed(token_.data(), token_.size());
    has_login_challenge_ = !in.AtEnd();
    if (has_login_challenge_) in.Fixed(login_challenge_.data(), login_challenge_.size());
  } catch (...) {
    handshake_ = false;
    throw;
  }
  handshake_ = false;
}

void TRemoteSession::SendReconnect(bool in_flight) {
  ItemWriter items;
  items.I64(settings_.client_version);
  items.U32(session_id_);
  items.U8(settings_.encryption ? 1 : 0);
  items.Text(ComputerName() + std::to_string(CurrentProcessId()));
  items.U32(client_thread_);
  items.Bytes(token_.data(), token_.size());
  items.I64(completed_);
  items.U8(in_flight ? 1 : 0);
  SendFrame(BuildFrame(REQUEST_RECONNECT, items));
  Reply reply = ReceiveOne();
  if (reply.code != 0) {
    Disconnect();
    RaiseReplyError(reply);
  }
  ItemReader in(reply.payload);
  if (in.AtEnd()) return;
  const bool replay = in.U8() != 0;
  if (in.AtEnd()) return;
  const int64_t received = in.I64();
  // Count from the server's number: the resent request (when there is one)
  // is the next it answers, whether from its kept reply or by running it.
  if (in_flight && replay)
    completed_ = received - 1;
  else
    completed_ = received;
}

void TRemoteSession::ReopenConnection(bool in_flight) {
  if (fd_ >= 0) return;
  const auto started = std::chrono::steady_clock::now();
  OpenSocket();
  if (Tracing()) session_->DoTrace(TraceRecord(teReconnect, started));
  handshake_ = true;
  try {
    SendReconnect(in_flight);
  } catch (...) {
    handshake_ = false;
    throw;
  }
  handshake_ = false;
}

void TRemoteSession::Reconnect() {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  if (fd_ >= 0) ::close(fd_), fd_ = -1;
  tls_.reset();
  reader_.Reset(-1);
  ahead_ticket_ = 0;
  ReopenConnection(false);
}

void TRemoteSession::CheckConnected() {
  if (fd_ >= 0) return;
  // A session that logged out is gone on the server: coming back with its
  // token could catch it before the server removed it and keep it alive
  // after this client is gone.
  if (logged_out_) RaiseError(KVDB_REMOTENOLOGIN, ErrorArgs{.server = GetRemoteName()});
  if (stop_asking_) throw EAbort();
  bool go_on = true;
  if (reconnect_handler_) {
    reconnect_handler_(go_on, stop_asking_);
    if (!go_on) throw EAbort();
    stop_asking_ = false;
  }
  for (int attempt = 1;; ++attempt) {
    try {
      ReopenConnection(false);
      return;
    } catch (const EKVDBEngineError&) {
      Disconnect();
      if (attempt >= settings_.reconnect_attempts) throw;
      ::poll(nullptr, 0, settings_.reconnect_pause_ms * attempt);
    }
  }
}

void TRemoteSession::Login() {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  std::string user = settings_.user;
  std::string password = settings_.password;
  auto ask = [&]() {
    if (!login_handler_ || !login_handler_(user, password)) {
      Disconnect();
      RaiseError(KVDB_REMOTEINVLOGIN, {.server = GetRemoteName()});
    }
  };
  if (user.empty() || password.empty()) ask();
  for (int attempt = 1;; ++attempt) {
    const std::string u = user.substr(0, 255);
    const std::string p = password.substr(0, 255);
    // With the server's challenge in front, the block is this connection's
    // alone: the cipher chains it into every later byte, so a recording of
    // it logs in nowhere else.
    const size_t lead = has_login_challenge_ ? login_challenge_.size() : 0;
    const size_t raw = lead + 2 + u.size() + p.size();
    std::vector<uint8_t> block((raw + 7) / 8 * 8, 0);
    if (lead != 0) std::memcpy(block.data(), login_challenge_.data(), lead);
    block[lead] = uint8_t(u.size());
    std::memcpy(block.data() + lead + 1, u.data(), u.size());
    block[lead + 1 + u.size()] = uint8_t(p.size());
    std::memcpy(block.data() + lead + 2 + u.size(), p.data(), p.size());
    {
      // The credentials are always encrypted, whatever the connection does.
      const MD5Digest key = MD5String(settings_.encryption_password);
      auto cipher = GetEngine()->InitCrypto(key.data(), key.size());
      cipher->EncryptBuffer(block.data(), block.size());
    }
    ItemWriter items;
    items.I32(int32_t(block.size()));
    items.Bytes(block.data(), block.size());
    if (lead != 0) items.U8(kLoginAnswersChallenge);
    CheckConnected();
    SendFrame(BuildFrame(REQUEST_LOGIN, items));
    Reply reply = ReceiveReply(nullptr);
    if (reply.code == 0) {
      logged_in_.store(true);
      completed_ = 0;
      StartPing();
      return;
    }
    if (reply.code != KVDB_REMOTEINVLOGIN || attempt >= 3) {
      Disconnect();
      RaiseReplyError(reply);
    }
    user.clear();
    password.clear();
    ask();
  }
}

void TRemoteSession::Logout() {
  if (!logged_in_.load()) return;
  StopPing();
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  // However the logout ends, no later request comes back to this session.
  struct MarkLoggedOut {
    bool& flag;
    ~MarkLoggedOut() { flag = true; }
  } mark{logged_out_};
  try {
    DropAhead();
    CheckConnected();
    std::vector<uint8_t> frame = BuildFrame(REQUEST_LOGOUT, ItemWriter());
    if (!TrySend(frame)) {
      Disconnect();
      CheckConnected();
      if (!TrySend(BuildFrame(REQUEST_LOGOUT, ItemWriter()))) return;
    }
    logged_in_.store(false);
    Disconnect();
  } catch (...) {
    // A logout that cannot reach the server ends quietly; the server's
    // reaper removes the session.
  }
}

// ---------------------------------------------------------------------------
// Requests

namespace {

// Counts the requests in progress on this session. A request sent from a
// callback handler while another one runs belongs to that one: neither side
// counts it.
struct RequestDepth {
  int& depth;
  explicit RequestDepth(int& d) : depth(d) { ++depth; }
  ~RequestDepth() { --depth; }
};

}  // namespace

std::vector<uint8_t> TRemoteSession::Request(uint16_t code, const ItemWriter& items, RemoteCallbackTarget* target) {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  RequestDepth depth(request_depth_);
  DropAhead();
  CheckConnected();
  const bool counted = logged_in_.load() && KeepsReply(code) && request_depth_ == 1;
  Reply reply;
  try {
    SendFrame(BuildFrame(code, items));
    reply = ReceiveReply(target);
  } catch (const EKVDBEngineError& e) {
    if (e.ErrorCode() != KVDB_REMOTECOMMLOST) throw;
    // Once more on a new connection. The reconnect tells the server how many
    // requests we saw answered, so one it already ran is answered from its
    // kept reply, never run again.
    Disconnect();
    if (stop_asking_) throw EAbort();
    bool go_on = true;
    if (reconnect_handler_) {
      reconnect_handler_(go_on, stop_asking_);
      if (!go_on) throw EAbort();
    }
    for (int attempt = 1;; ++attempt) {
      try {
        ReopenConnection(counted);
        break;
      } catch (const EKVDBEngineError&) {
        Disconnect();
        if (attempt >= settings_.reconnect_attempts) throw;
        ::poll(nullptr, 0, settings_.reconnect_pause_ms * attempt);
      }
    }
    SendFrame(BuildFrame(code, items));
    reply = ReceiveReply(target);
  }
  if (counted) ++completed_;
  if (reply.callback_failure) std::rethrow_exception(reply.callback_failure);
  if (reply.code != 0) RaiseReplyError(reply);
  return std::move(reply.payload);
}

uint64_t TRemoteSession::SendAhead(uint16_t code, const ItemWriter& items) {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  DropAhead();
  // Only between two exchanges of this thread, on a live connection: a
  // reconnect is left to the request that needs one.
  if (request_depth_ > 0 || fd_ < 0 || !logged_in_.load()) return 0;
  try {
    if (!TrySend(BuildFrame(code, items))) {
      Disconnect();
      return 0;
    }
  } catch (...) {
    return 0;
  }
  ahead_counted_ = KeepsReply(code);
  ahead_ticket_ = ++last_ticket_;
  return ahead_ticket_;
}

bool TRemoteSession::CollectAhead(uint64_t ticket, RemoteCallbackTarget* target, std::vector<uint8_t>& payload) {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  if (ticket == 0 || ahead_ticket_ != ticket) return false;
  ahead_ticket_ = 0;
  Reply reply;
  try {
    reply = ReceiveReply(target);
  } catch (const EKVDBEngineError& e) {
    if (e.ErrorCode() != KVDB_REMOTECOMMLOST) throw;
    return false;
  }
  if (ahead_counted_) ++completed_;
  if (reply.callback_failure) std::rethrow_exception(reply.callback_failure);
  if (reply.code != 0) return false;
  payload = std::move(reply.payload);
  return true;
}

void TRemoteSession::DropAhead() {
  if (ahead_ticket_ == 0) return;
  ahead_ticket_ = 0;
  try {
    // Questions the server asks meanwhile get their default answers: what
    // the request read is dropped, and the next request that moves the
    // cursor sends the position the client stands on.
    ReceiveReply(nullptr);
    if (ahead_counted_) ++completed_;
  } catch (...) {
    // A broken connection is found by the request that comes next.
    Disconnect();
  }
}

void TRemoteSession::RequestGroup(uint16_t code, const std::vector<ItemWriter>& requests,
                                  const std::function<void(size_t, std::vector<uint8_t>&)>& each) {
  if (requests.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  RequestDepth depth(request_depth_);
  DropAhead();
  CheckConnected();
  const bool counted = logged_in_.load() && KeepsReply(code) && request_depth_ == 1;
  std::vector<uint8_t> frames;
  for (const ItemWriter& items : requests) {
    const std::vector<uint8_t> frame = BuildFrame(code, items);
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  SendFrame(frames);
  std::exception_ptr first_error;
  for (size_t i = 0; i < requests.size(); ++i) {
    Reply reply = ReceiveOne();
    if (reply.code == KVDB_REMOTECALLBACK) {
      // The server now waits for an answer while the next requests are
      // already on their way: the exchange cannot go on.
      Disconnect();
      RaiseError(KVDB_REMOTEINVREQUEST, {.server = GetRemoteName()});
    }
    if (counted) ++completed_;
    if (reply.code != 0) {
      if (!first_error) {
        try {
          RaiseReplyError(reply);
        } catch (...) {
          first_error = std::current_exception();
        }
      }
      continue;
    }
    try {
      each(i, reply.payload);
    } catch (...) {
      // The replies still to come would answer the next requests.
      if (i + 1 < requests.size()) Disconnect();
      throw;
    }
  }
  if (first_error) std::rethrow_exception(first_error);
}

void TRemoteSession::Ping() {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  try {
    CheckConnected();
    if (!TrySend(BuildFrame(REQUEST_PING, ItemWriter()))) {
      Disconnect();
      CheckConnected();
      TrySend(BuildFrame(REQUEST_PING, ItemWriter()));
    }
  } catch (...) {
    // A ping that fails ends silently; the next request reconnects.
  }
}

void TRemoteSession::SetCompression(uint8_t level) {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  settings_.compression = std::min<uint8_t>(level, 9);
}

void TRemoteSession::SetTimeout(uint16_t seconds) {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  settings_.timeout_seconds = seconds;
}

void TRemoteSession::SetPing(bool on, uint16_t interval_seconds) {
  // The loop reads the interval while it waits: it ends before the change.
  StopPing();
  {
    std::lock_guard<std::recursive_mutex> lock(request_lock_);
    settings_.ping = on;
    settings_.ping_interval_seconds = interval_seconds;
  }
  StartPing();
}

void TRemoteSession::SetTrace(bool on) {
  std::lock_guard<std::recursive_mutex> lock(request_lock_);
  settings_.trace = on;
}

// ---------------------------------------------------------------------------
// Progress and trace

bool TRemoteSession::Tracing() const {
  return settings_.trace && session_ != nullptr && session_->HasRemoteTraceHandler();
}

bool TRemoteSession::ObservesSends() const {
  return session_ != nullptr && (session_->HasRemoteProgressHandlers() || Tracing());
}

bool TRemoteSession::ObservesReceives() const { return ObservesSends(); }

TTraceRecord TRemoteSession::TraceRecord(TTraceEventKind kind, std::chrono::steady_clock::time_point started) const {
  TTraceRecord r;
  r.date_time = GetLocalNow();
  r.event_kind = kind;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  r.duration_ms =
      uint32_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  r.encryption = settings_.encryption;
  r.compression = settings_.compression;
  r.host = settings_.host.substr(0, 255);
  r.address = settings_.address.substr(0, 255);
  r.port = settings_.port;
  r.service = settings_.service.substr(0, 255);
  r.user = settings_.user.substr(0, 255);
  return r;
}

namespace {

int WholePercent(size_t part, size_t total) {
  return total == 0 ? 100 : int(std::lround(double(part) * 100.0 / double(total)));
}

}  // namespace

bool TRemoteSession::SendObserved(const std::vector<uint8_t>& frame) {
  const auto started = std::chrono::steady_clock::now();
  const size_t total = frame.size();
  size_t sent = 0;
  try {
    const int step = int(session_->GetProgressStep());
    int reported = 0;
    session_->DoSendProgress(0, 0);
    while (sent < total && fd_ >= 0) {
      const size_t piece = std::min(total - sent, kFramePieceSize);
      if (!WriteAll(fd_, frame.data() + sent, piece, int(settings_.timeout_seconds) * 1000)) break;
      sent += piece;
      const int percent = WholePercent(sent, total);
      // The last piece is reported as the whole, once, below.
      if (sent < total && percent - reported >= step) {
        session_->DoSendProgress(uint32_t(sent), uint16_t(percent));
        reported = percent;
      }
    }
    if (sent != total) return false;
    session_->DoSendProgress(uint32_t(total), 100);
  } catch (...) {
    // Whatever a handler raised ends the send as a failed one.
    return false;
  }
  if (Tracing()) {
    TTraceRecord r = TraceRecord(teRequest, started);
    r.request_code = built_code_;
    r.request_name = std::string(RequestName(built_code_));
    r.request_length = uint32_t(total);
    session_->DoTrace(r);
  }
  return true;
}

FrameReadResult TRemoteSession::ReceiveObserved(const FrameReadLimits& limits, std::vector<uint8_t>& frame) {
  const int step = int(session_->GetProgressStep());
  int reported = 0;
  FrameReadResult result = FrameReadResult::kFailed;
  try {
    // The first report comes with the reply's first bytes, not before the
    // wait for them: the time the server takes is not receiving.
    bool started = false;
    reader_.SetObserver([&](size_t have, size_t total) {
      if (!started) {
        started = true;
        session_->DoReceiveProgress(0, 0);
      }
      const int percent = WholePercent(have, total);
      if (have < total && percent - reported >= step) {
        session_->DoReceiveProgress(uint32_t(have), uint16_t(percent));
        reported = percent;
      }
    });
    result = reader_.Read(limits, frame);
    reader_.SetObserver(nullptr);
    if (result == FrameReadResult::kReceived) session_->DoReceiveProgress(uint32_t(frame.size()), 100);
  } catch (...) {
    reader_.SetObserver(nullptr);
    result = FrameReadResult::kFailed;
  }
  return result;
}

void TRemoteSession::TraceReply(uint16_t code, size_t total, std::chrono::steady_clock::time_point started) {
  TTraceRecord r = TraceRecord(teReply, started);
  r.result_code = code;
  r.result_name = ErrorConstantName(code);
  r.reply_length = uint32_t(total);
  session_->DoTrace(r);
}

void TRemoteSession::StartPing() {
  if (!logged_in_.load() || !settings_.ping || settings_.ping_interval_seconds == 0) return;
  StopPing();
  {
    std::lock_guard<std::mutex> lock(ping_lock_);
    ping_stop_ = false;
  }
  ping_thread_ = std::thread([this] { PingLoop(); });
}

void TRemoteSession::StopPing() {
  {
    std::lock_guard<std::mutex> lock(ping_lock_);
    ping_stop_ = true;
  }
  ping_cv_.notify_all();
  if (ping_thread_.joinable() && ping_thread_.get_id() != std::this_thread::get_id()) ping_thread_.join();
}

void TRemoteSession::PingLoop() {
  std::unique_lock<std::mutex> lock(ping_lock_);
  for (;;) {
    if (ping_cv_.wait_for(lock, std::chrono::seconds(settings_.ping_interval_seconds), [this] { return ping_stop_; }))
      return;
    lock.unlock();
    // Set before the ping waits for the request lock: the request under way
    // reports no progress meanwhile.
    ping_pending_.store(true);
    Ping();
    ping_pending_.store(false);
    lock.lock();
  }
}

// ---- session requests ----

void TRemoteSession::AddPassword(std::string_view text) {
  ItemWriter w;
  w.Text(text);
  Request(REQUEST_ADDPASSWORD, w);
}

void TRemoteSession::RemovePassword(std::string_view text) {
  ItemWriter w;
  w.Text(text);
  Request(REQUEST_DELPASSWORD, w);
}

void TRemoteSession::RemoveAllPasswords() { Request(REQUEST_DELALLPASSWORDS, ItemWriter()); }

void TRemoteSession::SendSessionParams() {
  ItemWriter w;
  w.U8(session_->ForceBufferFlush() ? 1 : 0);
  w.U8(session_->StrictChangeDetection() ? 1 : 0);
  w.U8(session_->LockRetryCount());
  w.U16(session_->LockWaitTime());
  w.U8(uint8_t(session_->LockProtocol()));
  w.U16(session_->ProgressSteps());
  Request(REQUEST_SESSIONPARAMS, w);
}

RemoteSessionLink::OpenedDirectory TRemoteSession::OpenDirectory(std::string_view database_name,
                                                                 bool keep_tables_open) {
  ItemWriter w;
  w.Text(database_name);
  if (server_version_ >= kKeepTablesOpenVersion) w.U8(keep_tables_open ? 1 : 0);
  std::vector<uint8_t> payload = Request(REQUEST_OPENDATADIR, w);
  ItemReader in(payload);
  OpenedDirectory opened;
  opened.handle = in.U32();
  opened.read_only = in.U8() != 0;
  return opened;
}

void TRemoteSession::CloseDirectory(uint32_t handle) {
  ItemWriter w;
  w.U32(handle);
  Request(REQUEST_CLOSEDATADIR, w);
}

void TRemoteSession::DeleteAllMemoryTables(std::string_view prefix) {
  ItemWriter w;
  w.Text(prefix);
  Request(REQUEST_DELALLMEMTABLES, w);
}

void TRemoteSession::ChangePassword(std::string_view user, std::string_view new_password) {
  ItemWriter w;
  w.Text(user);
  w.Text(new_password);
  Request(kRequestChangePassword, w);
}

std::vector<std::string> TRemoteSession::GetDatabaseNames() {
  std::vector<uint8_t> payload = Request(REQUEST_GETDBNAMES, ItemWriter());
  ItemReader in(payload);
  return in.Names();
}

std::vector<std::string> TRemoteSession::GetProcedureNames() {
  std::vector<uint8_t> payload = Request(REQUEST_GETPROCNAMES, ItemWriter());
  ItemReader in(payload);
  return in.Names();
}

uint32_t TRemoteSession::GetDatabaseUserRights(std::string_view database, std::string_view user) {
  ItemWriter w;
  w.Text(database);
  w.Text(user);
  std::vector<uint8_t> payload = Request(REQUEST_GETDBUSER, w);
  ItemReader in(payload);
  return in.U32();
}

std::string TRemoteSession::GetServerName() {
  std::vector<uint8_t> payload = Request(REQUEST_GETSERVERNAME, ItemWriter());
  ItemReader in(payload);
  return in.Text();
}

std::string TRemoteSession::GetServerDescription() {
  std::vector<uint8_t> payload = Request(REQUEST_GETSERVERDESC, ItemWriter());
  ItemReader in(payload);
  return in.Text();
}

double TRemoteSession::GetServerDateTime() {
  std::vector<uint8_t> payload = Request(REQUEST_GETDATETIME, ItemWriter());
  ItemReader in(payload);
  return in.F64();
}

double TRemoteSession::GetServerUTCDateTime() {
  std::vector<uint8_t> payload = Request(REQUEST_GETUTCDATETIME, ItemWriter());
  ItemReader in(payload);
  return in.F64();
}

ParamBlock TRemoteSession::CallProcedure(std::string_view name, const ParamBlock& params) {
  ItemWriter w;
  w.Text(name);
  WriteParamBlock(w, params);
  std::vector<uint8_t> payload = Request(REQUEST_PROCEDURE, w);
  ItemReader in(payload);
  return ReadParamBlock(in);
}

// ---- folder requests ----

namespace {

// A backup's or restore's steps and log lines go to the folder's handlers.
class FolderCallbacks : public RemoteCallbackTarget {
 public:
  explicit FolderCallbacks(TDataDirectory& folder) : folder_(folder) {}
  void SteppedProgress(const std::string& step, int percent) override { folder_.DoProgress(step, percent); }
  void Log(const std::string& text) override { folder_.DoLog(text); }

 private:
  TDataDirectory& folder_;
};

}  // namespace

std::vector<std::string> TRemoteSession::GetTableNames(TDataDirectory& folder) {
  ItemWriter w;
  w.U32(folder.RemoteHandle());
  std::vector<uint8_t> payload = Request(REQUEST_GETTABLENAMES, w);
  ItemReader in(payload);
  return in.Names();
}

bool TRemoteSession::TableExists(TDataDirectory& folder, std::string_view name) {
  ItemWriter w;
  w.U32(folder.RemoteHandle());
  w.Text(name);
  std::vector<uint8_t> payload = Request(REQUEST_TABLEEXISTS, w);
  ItemReader in(payload);
  return in.U8() != 0;
}

void TRemoteSession::StartTransaction(TDataDirectory& folder, const std::vector<std::string>& tables) {
  ItemWriter w;
  w.U32(folder.RemoteHandle());
  w.I32(int32_t(tables.size()));
  for (const auto& t : tables) w.Text(t);
  Request(REQUEST_STARTTRANS, w);
}

void TRemoteSession::Commit(TDataDirectory& folder, bool end, bool flush_to_disk) {
  ItemWriter w;
  w.U32(folder.RemoteHandle());
  w.U8(1);
  w.U8(flush_to_disk ? 1 : 0);
  Request(REQUEST_COMMITTRANS, w);
}

void TRemoteSession::Rollback(TDataDirectory& folder) {
  ItemWriter w;
  w.U32(folder.RemoteHandle());
  Request(REQUEST_ROLLBACKTRANS, w);
}

bool TRemoteSession::Backup(TDataDirectory& folder, std::string_view backup_file, std::string_view description,
                            uint8_t level, const std::vector<std::string>& tables, bool progress, bool log) {
  ItemWriter w;
  w.U32(folder.RemoteHandle());
  w.Text(backup_file);
  w.Text(description);
  w.U8(level);
  w.Names(tables);
  w.U8(progress ? 1 : 0);
  w.U8(log ? 1 : 0);
  FolderCallbacks callbacks(folder);
  std::vector<uint8_t> payload = Request(REQUEST_BACKUP, w, &callbacks);
  ItemReader in(payload);
  return in.U8() != 0;
}

bool TRemoteSession::GetBackupInfo(TDataDirectory& folder, std::string_view backup_file, std::string& description,
                                   std::vector<std::string>& tables, double& backup_time) {
  ItemWriter w;
  w.U32(folder.RemoteHandle());
  w.Text(backup_file);
  FolderCallbacks callbacks(folder);
  std::vector<uint8_t> payload = Request(REQUEST_BACKUPINFO, w);
  ItemReader in(payload);
  const bool ok = in.U8() != 0;
  description = in.Text();
  backup_time = in.F64();
  tables = in.Names();
  return ok;
}

bool TRemoteSession::Restore(TDataDirectory& folder, std::string_view backup_file,
                             const std::vector<std::string>& tables, bool progress, bool log) {
  ItemWriter w;
  w.U32(folder.RemoteHandle());
  w.Text(backup_file);
  w.Names(tables);
  w.U8(progress ? 1 : 0);
  w.U8(log ? 1 : 0);
  FolderCallbacks callbacks(folder);
  std::vector<uint8_t> payload = Request(REQUEST_RESTORE, w, &callbacks);
  ItemReader in(payload);
  return in.U8() != 0;
}

}  // namespace kvdb
