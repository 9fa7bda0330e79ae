// Field type names and sets, the database error with its name prefix, abort.
#include "platform/db/db_common.h"

#include <cstdio>
#include <mutex>

#include "engine/core/data_engine.h"

namespace kvdb::db {

// Supplies the dataset framework's field type names and type groups, its ways of raising errors,
// and the last stop for exceptions that escaped an event handler. DatabaseErrorFmt fills its
// message through FormatText and passes it to DatabaseError, which throws. The exception handler
// is one process-wide function, set and read under a single mutex.
const char* FieldTypeName(TFieldType type) {
  // Indexed by the enum's ordinal, so the order must follow TFieldType: ftBlob is 15 and finds
  // "Blob" at index 15.
  static const char* const kNames[kFieldTypeCount] = {
      "Unknown",    "String",    "Smallint",  "Integer",    "Word",      "Boolean",     "Float",   "Currency",
      "BCD",        "Date",      "Time",      "DateTime",   "Bytes",     "VarBytes",    "AutoInc", "Blob",
      "Memo",       "Graphic",   "FmtMemo",   "ParadoxOle", "DBaseOle",  "TypedBinary", "Cursor",  "FixedChar",
      "WideString", "Largeint",  "ADT",       "Array",      "Reference", "DataSet",     "OraBlob", "OraClob",
      "Variant",    "Interface", "IDispatch", "Guid",       "TimeStamp", "FMTBcd"};
  return int(type) < kFieldTypeCount ? kNames[type] : "Unknown";
}

bool IsBlobType(TFieldType type) {
  // The range test needs ftBlob to ftTypedBinary (15 to 21) to stay adjacent in the enum; the two
  // Ora kinds lie apart at 30 and 31.
  return (type >= ftBlob && type <= ftTypedBinary) || type == ftOraBlob || type == ftOraClob;
}

bool IsTextType(TFieldType type) {
  return type == ftString || type == ftFixedChar || type == ftWideString || type == ftGuid;
}

void Abort() { throw EAbort(); }

std::string FormatText(std::string_view format, std::string_view arg) {
  std::string out(format);
  size_t at = out.find("%s");
  // "%d" is looked for only when there is no "%s"; a format with neither comes back unchanged.
  if (at == std::string::npos) at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

void DatabaseError(std::string_view message, const TComponent* component) {
  if (component && !component->Name().empty()) throw EDatabaseError(component->Name() + ": " + std::string(message));
  throw EDatabaseError(std::string(message));
}

void DatabaseErrorFmt(std::string_view message, std::string_view arg, const TComponent* component) {
  DatabaseError(FormatText(message, arg), component);
}

namespace {
std::mutex& HandlerLock() {
  static std::mutex m;
  return m;
}
ExceptionHandler& Handler() {
  static ExceptionHandler h;
  return h;
}
}  // namespace

void SetApplicationExceptionHandler(ExceptionHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerLock());
  Handler() = std::move(handler);
}

void HandleApplicationException(std::exception_ptr error) {
  if (!error) return;
  try {
    // Rethrowing is how the stored exception's type is found: EAbort ends here, anything else
    // falls through the empty catch to the handler.
    std::rethrow_exception(error);
  } catch (const EAbort&) {
    return;
  } catch (...) {
  }
  ExceptionHandler handler;
  {
    // Copied under the lock but called after its release, so a handler that installs another
    // handler does not deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(HandlerLock());
    handler = Handler();
  }
  if (handler) {
    handler(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "An unknown error occurred\n");
  }
}

bool SameName(std::string_view a, std::string_view b) { return SameTextIgnoringCase(a, b); }

}  // namespace kvdb::db
