// What every part of the dataset framework shares: field types, dataset
// states and data events, the named component base, and the two ways a
// dataset operation fails: the database error (EDatabaseError, with the
// component's name in front when it has one) and the silent abort (EAbort),
// which a handler raises to stop an operation without a message.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/engine_error.h"

namespace kvdb::db {

using kvdb::EDatabaseError;

// The framework's field types, in their ordinal order (stored forms and the
// parameter records carry the ordinal).
enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd
};
constexpr int kFieldTypeCount = int(ftFMTBcd) + 1;
const char* FieldTypeName(TFieldType type);
bool IsBlobType(TFieldType type);  // ftBlob .. ftTypedBinary, ftOraBlob, ftOraClob
bool IsTextType(TFieldType type);  // string, fixed char, wide string, GUID

enum TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening
};

enum TDataEvent : uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deReconcileError,
  deDisabledStateChange
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };

// Field attributes and index options are small sets: one bit per member.
enum TFieldAttribute : uint8_t {
  faHiddenCol = 1,
  faReadonly = 2,
  faRequired = 4,
  faLink = 8,
  faUnNamed = 16,
  faFixed = 32
};
using TFieldAttributes = uint8_t;
enum TIndexOption : uint8_t {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
  ixExpression = 16,
  ixNonMaintained = 32
};
using TIndexOptions = uint8_t;
enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint8_t;

// The silent exception: an operation stops and nobody shows a message.
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};
[[noreturn]] void Abort();

// Base of every framework object that a program names (datasets, sources,
// connections, definitions' owners): errors about it carry its name.
class TComponent {
 public:
  virtual ~TComponent() = default;
  const std::string& Name() const { return name_; }
  virtual void SetName(std::string_view name) { name_ = std::string(name); }

 private:
  std::string name_;
};

// Raises EDatabaseError with `message`, behind "Name: " when `component` has a name.
[[noreturn]] void DatabaseError(std::string_view message, const TComponent* component = nullptr);
// The same with one "%s" (or "%d") of `message` filled with `arg`.
[[noreturn]] void DatabaseErrorFmt(std::string_view message, std::string_view arg,
                                   const TComponent* component = nullptr);
// `format` with its first "%s" or "%d" replaced by `arg`.
std::string FormatText(std::string_view format, std::string_view arg);

// The program's handler of exceptions that an event handler let escape where
// no caller can take them (a filter callback asked by the engine, for one):
// the program shows them in its error box. Without a handler the message
// goes to the standard error stream. EAbort is never handed on: it is silent.
using ExceptionHandler = std::function<void(std::exception_ptr)>;
void SetApplicationExceptionHandler(ExceptionHandler handler);
void HandleApplicationException(std::exception_ptr error);

// Case-insensitive comparison of names (Windows-1252, as the engine compares).
bool SameName(std::string_view a, std::string_view b);

}  // namespace kvdb::db
