// Engine error messages and the raise routine.
#include "engine/core/engine_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <mutex>

#include "engine/core/os_services.h"

namespace kvdb {

namespace {

// Turns engine codes into message texts and exceptions. A static table gives each listed code its
// constant name, a message template and the context items that fill the template. RaiseError
// rebuilds the process-wide context from its arguments and the calling thread's pending system
// numbers, then throws an exception holding a copy. RaiseEngineError instead throws with the
// context already there, so SetErrorContext comes first; a caller that needs both as one step
// holds LockErrorContext around them. Pending numbers must be saved on the same thread before
// RaiseError, which consumes them.
struct ErrorRow {
  uint16_t code;
  const char* name;
  const char* message;
  std::initializer_list<ErrorItem> items;
};

// Rows must be in ascending code order, because FindRow does a binary search. The macro is
// variadic because the commas inside a braced item list would otherwise split it into separate
// arguments.
const ErrorRow kErrorRows[] = {
#define KVDB_ERROR_ROW(code, name, message, ...) {code, name, message, __VA_ARGS__},
#include "engine/core/error_table.inc"
#undef KVDB_ERROR_ROW
};

const ErrorRow* FindRow(uint16_t code) {
  auto it = std::lower_bound(std::begin(kErrorRows), std::end(kErrorRows), code,
                             [](const ErrorRow& r, uint16_t c) { return r.code < c; });
  // lower_bound stops at the first code not below the wanted one, so equality must still be
  // checked.
  return (it != std::end(kErrorRows) && it->code == code) ? it : nullptr;
}

std::string ItemText(const ErrorContext& c, ErrorItem item) {
  switch (item) {
    case ErrorItem::kTable: return c.args.table;
    case ErrorItem::kField: return c.args.field;
    case ErrorItem::kIndex: return c.args.index;
    case ErrorItem::kDatabase: return c.args.database;
    case ErrorItem::kUser: return c.args.user;
    case ErrorItem::kMessage: return c.args.message;
    case ErrorItem::kServer: return c.args.server;
    case ErrorItem::kProcedure: return c.args.procedure;
    case ErrorItem::kEvent: return c.args.event;
    case ErrorItem::kLine: return std::to_string(c.args.line);
    case ErrorItem::kColumn: return std::to_string(c.args.column);
    case ErrorItem::kOSError: return std::to_string(c.os_error);
    case ErrorItem::kSocketError: return std::to_string(c.socket_error);
  }
  // Reached only for a value that is none of the enumerators.
  return {};
}

// Pending codes are per thread: a failure on one session's thread must not
// colour an error raised on another.
thread_local uint32_t t_pending_os_error = 0;
thread_local uint32_t t_pending_socket_error = 0;

// The error context is process-wide; its lock is re-entrant so a routine that
// already holds it (LockErrorContext) may still raise. Both outlive every
// static destructor that might still raise while the process ends.
std::recursive_mutex& ContextLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
ErrorContext& ProcessContext() {
  static auto* c = new ErrorContext;
  return *c;
}

}  // namespace

std::string FormatErrorMessage(const ErrorContext& context) {
  const ErrorRow* row = FindRow(context.code);
  // A code without a row and a row with an empty template are treated alike.
  if (!row || !*row->message) return "An unknown error occurred";
  std::string out;
  auto item = row->items.begin();
  for (const char* p = row->message; *p; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'u')) {
      // Items are used strictly in order, and %s and %u are handled the same: with the items
      // kTable and kLine the first placeholder takes the table name and the second the line
      // number. A placeholder beyond the last item adds nothing.
      if (item != row->items.end()) out += ItemText(context, *item++);
      ++p;
    } else {
      out += *p;
    }
  }
  // The limit counts bytes of the filled text, not of the template.
  if (out.size() > 254) out.resize(254);
  return out;
}

const char* ErrorConstantName(uint16_t code) {
  // These two codes are answered before the table is consulted.
  if (code == KVDB_NONE) return "KVDB_NONE";
  if (code == KVDB_REMOTECALLBACK) return "KVDB_REMOTECALLBACK";
  const ErrorRow* row = FindRow(code);
  return row ? row->name : "";
}

EKVDBEngineError::EKVDBEngineError(const ErrorContext& context)
    : context_(context), engine_message_(FormatErrorMessage(context)) {
  // The longest head, with a five-digit code, has 26 characters and fits the buffer.
  char head[64];
  std::snprintf(head, sizeof head, "KVDB Engine Error # %u ", unsigned(context.code));
  message_ = head + engine_message_;
}

namespace {
// Context texts are the engine's short texts.
std::string Short(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }
// Copies member by member, so a new member of ErrorArgs must be added here too or it never reaches
// the context.
ErrorArgs ShortArgs(const ErrorArgs& a) {
  ErrorArgs r;
  r.table = Short(a.table);
  r.field = Short(a.field);
  r.index = Short(a.index);
  r.database = Short(a.database);
  r.user = Short(a.user);
  r.message = Short(a.message);
  r.server = Short(a.server);
  r.procedure = Short(a.procedure);
  r.event = Short(a.event);
  r.line = a.line;
  r.column = a.column;
  return r;
}
}  // namespace

[[noreturn]] void RaiseError(uint16_t code, const ErrorArgs& args) {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  ErrorContext& context = ProcessContext();
  // Starts from an empty context so that no text of an earlier error shows up in this one.
  context = ErrorContext{};
  context.code = code;
  context.args = ShortArgs(args);
  context.os_error = t_pending_os_error;
  context.socket_error = t_pending_socket_error;
  // The pending numbers are moved, not copied; otherwise a later, unrelated raise on this thread
  // would report them again.
  t_pending_os_error = 0;
  t_pending_socket_error = 0;
  // The exception copies the context while the lock is still held.
  throw EKVDBEngineError(context);
}

// Replaces only the code. Texts and system numbers stay as they were set, and the thread's pending
// numbers are neither used nor cleared.
[[noreturn]] void RaiseEngineError(uint16_t code) {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  ErrorContext& context = ProcessContext();
  context.code = code;
  throw EKVDBEngineError(context);
}

// Every lock needs an unlock by the same thread; until the last one, raises on other threads wait.
void LockErrorContext() { ContextLock().lock(); }
void UnlockErrorContext() { ContextLock().unlock(); }

void SetErrorContext(const ErrorContext& context) {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  ErrorContext& c = ProcessContext();
  c = context;
  // The second assignment replaces the full texts just copied with the shortened ones.
  c.args = ShortArgs(context.args);
}

void ClearErrorContext() {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  ProcessContext() = ErrorContext{};
}

// Returns a copy made under the lock, so later raises do not change it.
ErrorContext CurrentErrorContext() {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  return ProcessContext();
}

std::string CurrentErrorMessage(uint16_t code) {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  ErrorContext c = ProcessContext();
  // The code is changed in a local copy only; the shared context keeps its own.
  c.code = code;
  return FormatErrorMessage(c);
}

uint32_t PendingOSError() { return t_pending_os_error; }
uint32_t PendingSocketError() { return t_pending_socket_error; }
void SavePendingOSError(uint32_t error_number) { t_pending_os_error = error_number; }

bool IsKnownVersion(uint8_t version) { return version <= kCurrentTableVersion; }

std::string VersionText(uint8_t version) {
  // Indexed by version byte, 0 to 6. Raising kCurrentTableVersion needs a new text here, or a
  // known version would have an empty one.
  static const char* const kTexts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  return version < std::size(kTexts) ? kTexts[version] : "";
}

uint16_t SaveOSError() {
  // errno is read first, since later library calls may overwrite it.
  int err = errno;
  t_pending_os_error = uint32_t(err);
  return LastOSErrorToCode(err);
}

void SavePendingSocketError(uint32_t error_number) { t_pending_socket_error = error_number; }

uint16_t GetErrorCode(const std::exception_ptr& e) {
  try {
    // Rethrowing is the way to reach the stored exception's type. A null pointer must not be
    // rethrown; it falls through to KVDB_OSUNKNOWN, as does any exception that is not an engine
    // error, EAbort included.
    if (e) std::rethrow_exception(e);
  } catch (const EKVDBEngineError& err) {
    return err.ErrorCode();
  } catch (...) {
  }
  return KVDB_OSUNKNOWN;
}

}  // namespace kvdb
