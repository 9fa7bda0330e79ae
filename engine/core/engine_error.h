// The engine error exception and the one routine that raises it.
//
// Lower layers return codes; whatever has to fail raises through RaiseError,
// which records the process-wide error context and throws EKVDBEngineError.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "engine/core/error_codes.h"

namespace kvdb {

// The context items an error message can be filled from.
enum class ErrorItem : uint8_t {
  kTable, kField, kIndex, kDatabase, kUser, kMessage, kServer, kProcedure, kEvent,
  kLine, kColumn, kOSError, kSocketError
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

class EKVDBEngineError : public std::exception {
 public:
  explicit EKVDBEngineError(const ErrorContext& context);
  const char* what() const noexcept override { return message_.c_str(); }
  uint16_t ErrorCode() const { return context_.code; }
  const ErrorContext& Context() const { return context_; }
  // The code's message filled from the context (without the "KVDB Engine Error" frame).
  const std::string& ErrorMessage() const { return error_message_; }

 private:
  ErrorContext context_;
  std::string error_message_;
  std::string message_;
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
