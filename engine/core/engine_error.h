// The engine error exception and the one routine that raises it.
//
// Lower layers return codes; whatever has to fail raises through RaiseError,
// which records the process-wide error context and throws EKVDBEngineError.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "engine/core/error_codes.h"

namespace kvdb {

// The context items an error message can be filled from.
enum class ErrorItem : uint8_t {
  kTable,
  kField,
  kIndex,
  kDatabase,
  kUser,
  kMessage,
  kServer,
  kProcedure,
  kEvent,
  kLine,
  kColumn,
  kOSError,
  kSocketError
};

// What a caller knows about a failure. Empty texts and zeros for what does not apply.
// Members are in the order designated initializers must follow:
//   RaiseError(KVDB_KEYVIOL, {.table = name, .index = idx});
struct ErrorArgs {
  std::string table;
  std::string field;
  std::string index;
  std::string database;
  std::string user;
  std::string message;
  std::string server;
  std::string procedure;
  std::string event;
  uint32_t line = 0;
  uint32_t column = 0;
};

// The error context as recorded by a raise and copied into the exception.
struct ErrorContext {
  uint16_t code = 0;
  uint32_t os_error = 0;
  uint32_t socket_error = 0;
  ErrorArgs args;
};

// The dataset framework's database error: misuse of the components raises it
// with a fixed text, and every engine error is one too, so a handler of
// database errors catches both.
class EDatabaseError : public std::exception {
 public:
  explicit EDatabaseError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }

 protected:
  EDatabaseError() = default;
  std::string message_;
};

// The exception of every engine error: the code, the text "KVDB Engine Error
// # <code> <message>" and a copy of the error context it was raised with.
class EKVDBEngineError : public EDatabaseError {
 public:
  explicit EKVDBEngineError(const ErrorContext& context);
  uint16_t ErrorCode() const { return context_.code; }
  // The operating system's own error number pending when the error was raised.
  int32_t OSErrorCode() const { return int32_t(context_.os_error); }
  int32_t SocketErrorCode() const { return int32_t(context_.socket_error); }
  const std::string& ErrorServerName() const { return context_.args.server; }
  const std::string& ErrorUserName() const { return context_.args.user; }
  const std::string& ErrorDatabaseName() const { return context_.args.database; }
  const std::string& ErrorTableName() const { return context_.args.table; }
  const std::string& ErrorFieldName() const { return context_.args.field; }
  const std::string& ErrorIndexName() const { return context_.args.index; }
  // The further message of the context (parser text, trigger failure, ...).
  const std::string& ErrorMessage() const { return context_.args.message; }
  const std::string& ErrorProcedureName() const { return context_.args.procedure; }
  const std::string& ErrorEventName() const { return context_.args.event; }
  int32_t ErrorLine() const { return int32_t(context_.args.line); }
  int32_t ErrorColumn() const { return int32_t(context_.args.column); }
  const ErrorContext& Context() const { return context_; }
  // The code's message filled from the context (without the "KVDB Engine Error" frame).
  const std::string& EngineMessage() const { return engine_message_; }

 private:
  ErrorContext context_;
  std::string engine_message_;
};

// Records the context and throws EKVDBEngineError. Same as TDataEngine::RaiseError,
// callable without reaching the engine object.
[[noreturn]] void RaiseError(uint16_t code, const ErrorArgs& args = {});

// The engine code of a caught exception: its own code for an engine error,
// KVDB_OSUNKNOWN for anything else.
uint16_t GetErrorCode(const std::exception_ptr& e);

}  // namespace kvdb

namespace kvdb {
// The message of a code filled from a context, at most 254 characters;
// "An unknown error occurred" for a code without one.
std::string FormatErrorMessage(const ErrorContext& context);
// The KVDB_ constant name of a code, empty when it has none.
const char* ErrorConstantName(uint16_t code);
}  // namespace kvdb

namespace kvdb {
// Keeps the calling thread's last operating-system error number (errno) as its
// pending OS error and returns the engine code it maps to. The next RaiseError
// on this thread moves the pending codes into the error context.
uint16_t SaveOSError();
// Same for a socket error number of the remote client.
void SavePendingSocketError(uint32_t error_number);
}  // namespace kvdb

namespace kvdb {
// The process-wide error context: what the last raise recorded. Its lock is
// re-entrant and held while an exception is built, so each exception copies a
// consistent context even when several threads raise at once.
void LockErrorContext();
void UnlockErrorContext();
void SetErrorContext(const ErrorContext& context);
void ClearErrorContext();
ErrorContext CurrentErrorContext();
// Raises EKVDBEngineError with the code and the current context as it stands
// (for a caller that filled it with SetErrorContext, such as the remote client
// passing on a server's error).
[[noreturn]] void RaiseEngineError(uint16_t code);
// The message of a code filled from the current context.
std::string CurrentErrorMessage(uint16_t code);
// The current thread's pending codes (0 when none).
uint32_t PendingOSError();
uint32_t PendingSocketError();
// Keeps an operating-system error number that the caller already has as the
// thread's pending OS error.
void SavePendingOSError(uint32_t error_number);

// Table format versions: the version byte of a table file header names the
// engine release that wrote the format.
constexpr uint8_t kCurrentTableVersion = 6;
bool IsKnownVersion(uint8_t version);
// "1.00" ... "4.00" for 0 to 6; empty for any other byte.
std::string VersionText(uint8_t version);
// The class library's silent abort: a record-error handler that chose to
// abort ends the change with this instead of an engine error, and callers
// that show errors pass it by without a message.
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

}  // namespace kvdb
