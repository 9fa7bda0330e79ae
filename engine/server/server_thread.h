// One client connection of the database server, served by one thread of the
// server's pool: it reads whole request frames (with an idle time and a time
// limit for the whole frame), decodes them, dispatches the request code and
// sends the reply, and turns every failure into an error reply. While a
// request runs, the server may call the client back (a notice, or a question
// it waits for) on the same connection.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/blowfish.h"
#include "engine/core/message_frame.h"
#include "engine/core/tls_transport.h"
#include "engine/core/wire_items.h"

namespace kvdb {

class TDataServer;
class TServerSession;
class TDataDirectory;
struct SessionDatabase;
struct ServerCursor;
struct ServerStatement;
class TQueryStatement;
class TDataCursor;
class ItemReader;

// A finished reply before compression and encryption.
struct ReplyMessage {
  uint16_t code = 0;
  ItemWriter items;
  bool send = true;
};

class TServerThread {
 public:
  TServerThread(TDataServer& server, int fd, std::string client_address, bool admin);
  ~TServerThread();
  TServerThread(const TServerThread&) = delete;
  TServerThread& operator=(const TServerThread&) = delete;

  // The connection loop; returns when the connection has ended.
  void Serve();
  // Closes the socket for reading and writing, from any thread; the serving
  // thread sees its next read fail.
  void CloseConnection();

  const std::string& ClientAddress() const { return client_address_; }
  const std::string& ClientIdentity() const { return client_identity_; }
  uint32_t ClientThread() const { return client_thread_; }
  bool Encrypted() const { return encrypted_; }
  int64_t ClientVersion() const { return client_version_; }
  uint16_t CurrentRequest() const { return current_request_; }
  uint32_t ThreadId() const { return thread_id_; }
  bool Admin() const { return admin_; }
  TServerSession* Session() const { return session_; }
  void SetSession(TServerSession* s) { session_ = s; }
  std::string UserName() const;
  bool LoggedIn() const { return logged_in_.load(); }

  // Callbacks to the client while a request runs. A notice is sent and not
  // answered; a question waits for the client's answer (request 780), serving
  // the client's other requests meanwhile, and hands back the answer's items
  // (empty when none came).
  void SendNotice(uint16_t sub_code, const ItemWriter& items);
  bool AskClient(uint16_t sub_code, const ItemWriter& items, std::vector<uint8_t>& answer);

  // Decodes one whole request frame and answers it (the fuzz target drives
  // this with bytes of its own).
  void ProcessFrame(std::vector<uint8_t>& frame);

 private:
  friend class TDataServer;
  void StartConnection();
  void EndConnection();
  // Decides from the connection's first bytes whether it runs in TLS and,
  // when it does, runs the handshake and reads and writes through the TLS
  // relay from then on; false when the connection is refused (a plain one
  // from beyond loopback where TLS is required, or a failed handshake).
  bool SecureTransport();
  // Dispatches one decoded request into `reply`.
  void Dispatch(uint16_t code, ItemReader& in, ReplyMessage& reply);
  void SendReply(uint16_t code, const std::vector<uint8_t>& payload);
  // Writes the replies held back.
  void FlushReplies();
  void ErrorReply(std::exception_ptr error, ReplyMessage& reply, bool log = true);
  void InvalidRequest(ReplyMessage& reply);
  bool RequireSession(ReplyMessage& reply);
  bool RequireLogin(ReplyMessage& reply);
  int IdleTimeoutMs() const;
  // Whether the client has closed the connection (or the server closed it).
  bool PeerGone();

  // Request handlers.
  bool HandleConnect(ItemReader& in, ReplyMessage& reply);
  bool HandleReconnect(ItemReader& in, ReplyMessage& reply);
  void HandleLogin(ItemReader& in, ReplyMessage& reply);
  void HandleLogout(ReplyMessage& reply);
  void HandleSessionRequest(uint16_t code, ItemReader& in, ReplyMessage& reply);
  void HandleAdminRequest(uint16_t code, ItemReader& in, ReplyMessage& reply);
  SessionDatabase& DatabaseOf(uint32_t handle);
  void CheckRight(const SessionDatabase& db, uint32_t right_bit);
  // The rights the session holds on the database now: those it opened it
  // with, less any the configuration has taken away since.
  uint32_t RightsNow(const SessionDatabase& db);
  // What holds other sessions off the database's tables (an exclusive open,
  // a table lock, a record lock, a transaction) needs a right to change it:
  // insert, update or delete.
  void CheckWriteRight(const SessionDatabase& db);
  // A backup archive's path confined to the database's folder.
  std::string ArchivePath(const SessionDatabase& db, const std::string& file);
  // Where a backup may write its archive: as ArchivePath, and the name ends
  // in ".kvb", is no table's file nor the lock file's, and replaces nothing
  // but an earlier archive.
  std::string BackupArchivePath(const SessionDatabase& db, const std::string& file);
  void InstallSessionHandlers();
  // When the connection of a logged-in session drops: what holds other
  // sessions off (session_release.cpp).
  void ReleaseSessionHolds();
  static bool ServedWhileWaiting(uint16_t code);
  static constexpr int kMostCallbackDepth = 1;
  // Cursor requests (false: not one of them).
  bool HandleCursorRequest(uint16_t code, ItemReader& in, ItemWriter& out);
  ServerCursor& CursorOf(uint32_t handle);
  void ForgetCursorsOf(uint32_t database_handle);
  void WriteCursorState(TDataCursor& c, ItemWriter& out);
  static size_t CursorStateBytes(uint16_t bookmark_size);
  // The state block written at `at` (CursorStateBytes long); answers its end.
  static uint8_t* PutCursorState(TDataCursor& c, uint16_t bookmark_size, uint8_t* at);
  // A search's reply: whether `search` found a record, the state, and the
  // record it put into its argument (null when not `wanted`).
  void WriteSearchReply(TDataCursor& c, bool wanted, const std::function<bool(uint8_t*)>& search, ItemWriter& out);
  void WriteTableHeaders(TDataCursor& c, uint32_t rights, ItemWriter& out);
  // Whether the client already holds the headers of `c`'s table: another
  // of the session's cursors it knows has that table open.
  bool ClientHoldsTableOf(const TDataCursor& c);
  void ReadPosition(TDataCursor& c, ItemReader& in);
  int32_t CheckedRecordCount(TDataCursor& c, int32_t count);
  void ApplyPackedRow(TDataCursor& c, ItemReader& in, uint8_t* record);
  // BLOB buffer and filter requests (false: not one of them).
  bool HandleBlobFilterRequest(uint16_t code, ItemReader& in, ReplyMessage& reply);
  // Table maintenance requests (table_requests.cpp).
  static bool IsTableRequest(uint16_t code);
  void HandleTableRequest(uint16_t code, ItemReader& in, ReplyMessage& reply);
  void InstallDatabaseHandlers();
  // SQL statement requests (false: not one of them).
  bool HandleStatementRequest(uint16_t code, ItemReader& in, ItemWriter& out);
  ServerStatement& StatementOf(uint32_t handle);
  void ForgetStatementsOf(uint32_t database_handle);
  void ForgetStatementResult(ServerStatement& s);
  uint32_t ResultDatabaseOf(ServerStatement& s, TDataCursor& result);
  uint32_t ResultCursorOf(ServerStatement& s, TDataCursor& result);
  void WriteFieldDefinitions(TDataCursor& c, ItemWriter& out);

 public:
  // The changed BLOBs an append or modify carries, put into the cursor's
  // open buffers and named by `record`'s fields.
  void ReadRecordBlobs(TDataCursor& c, ItemReader& in, uint8_t* record);
  // The contents of every open BLOB buffer of the cursor, after a clone.
  void WriteCloneBlobs(TDataCursor& c, const uint8_t* record, ItemWriter& out);
  // What a cursor request asked to hear about while its operation runs.
  struct CursorCallbackWish {
    bool progress = false;
    bool steps = false;
    bool log = false;
    bool data_loss = false;
    bool load_error = false;
  };
  // Installs on `c` the callbacks wished for and removes the others; they
  // reach the client of whichever connection serves the session then.
  void InstallCursorCallbacks(TDataCursor& c, const CursorCallbackWish& wish);

 private:
  TDataServer& server_;
  // Swapped for the plain end of the TLS relay once a handshake is done,
  // while another thread may shut the connection down.
  std::atomic<int> fd_;
  std::unique_ptr<TlsConnection> tls_;
  // Sent with the connect reply; a login proves it knows it, so a login
  // recorded on one connection logs in on no other.
  std::array<uint8_t, kLoginChallengeSize> login_nonce_{};
  bool login_nonce_set_ = false;
  // Requests are read through it: one receive takes every request a client
  // wrote together.
  FrameReader reader_{fd_};
  // Replies not written yet: while the next request is already here, its
  // reply joins them and they go out in one send.
  std::vector<uint8_t> unsent_;
  std::atomic<bool> closed_{false};
  std::string client_address_;
  bool admin_;
  TServerSession* session_ = nullptr;
  std::atomic<bool> logged_in_{false};
  bool counted_login_ = false;
  bool first_request_pending_ = true;
  bool close_after_reply_ = false;
  bool encrypted_ = false;
  int64_t client_version_ = 0;
  std::string client_identity_;
  uint32_t client_thread_ = 0;
  uint8_t reply_compression_ = 0;
  uint16_t current_request_ = 0;
  uint32_t thread_id_ = 0;
  std::unique_ptr<CipherContext> cipher_;
  int callback_depth_ = 0;
  // Questions whose answers did not come in time; such an answer arriving
  // later is dropped.
  int abandoned_questions_ = 0;
  bool holds_user_connection_ = false;
  std::chrono::steady_clock::time_point started_;
  // The configuration's connection time-out as last read, and the
  // configuration's generation it was read at.
  mutable int connection_timeout_ms_ = 0;
  mutable uint64_t timeout_generation_ = 0;
};

}  // namespace kvdb
