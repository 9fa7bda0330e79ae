// Field type <-> engine type and subtype.
#include "engine/components/field_type_map.h"

#include "engine/core/data_types.h"

namespace kvdb {

using namespace db;

// The table is indexed by the numeric value of the field type. Several types share one pair, so a
// round trip can change the type: ftFmtMemo gives dtBlob with dstMemo, which reads back as ftMemo.
EngineFieldType FieldTypeToEngine(TFieldType type) {
  // A row's position is its key and the names beside the rows are only comments: a row inserted or
  // moved shifts the result of each type after it, and the compiler notices only when there are
  // too many rows.
  static constexpr EngineFieldType kTable[kFieldTypeCount] = {
      {0, 0},                    // ftUnknown
      {dtString, 0},             // ftString
      {dtSmallInt, 0},           // ftSmallint
      {dtInteger, 0},            // ftInteger
      {dtWord, 0},               // ftWord
      {dtBoolean, 0},            // ftBoolean
      {dtFloat, 0},              // ftFloat
      {dtFloat, dstMoney},       // ftCurrency
      {dtBcd, 0},                // ftBCD
      {dtDate, 0},               // ftDate
      {dtTime, 0},               // ftTime
      {dtTimeStamp, 0},          // ftDateTime
      {dtBytes, 0},              // ftBytes
      {dtVarBytes, 0},           // ftVarBytes
      {dtInteger, dstAutoInc},   // ftAutoInc
      {dtBlob, 0},               // ftBlob
      {dtBlob, dstMemo},         // ftMemo
      {dtBlob, dstGraphic},      // ftGraphic
      {dtBlob, dstMemo},         // ftFmtMemo
      {dtBlob, 0},               // ftParadoxOle
      {dtBlob, 0},               // ftDBaseOle
      {dtBlob, 0},               // ftTypedBinary
      {17, 0},                   // ftCursor
      {dtString, dstFixedChar},  // ftFixedChar
      {dtString, dstWideChar},   // ftWideString
      {dtLargeInt, 0},           // ftLargeint
      {20, 0},                   // ftADT
      {21, 0},                   // ftArray
      {22, 0},                   // ftReference
      {23, 0},                   // ftDataSet
      {dtBlob, 0},               // ftOraBlob
      {dtBlob, 0},               // ftOraClob
      {0, 0},                    // ftVariant
      {0, 0},                    // ftInterface
      {0, 0},                    // ftIDispatch
      {dtString, dstGuid},       // ftGuid
      {0, 0},                    // ftTimeStamp
      {0, 0},                    // ftFMTBcd
  };
  // A type at or past the end of the table gives the pair 0, 0, just as ftUnknown does, and raises
  // nothing.
  return int(type) < kFieldTypeCount ? kTable[type] : EngineFieldType{};
}

TFieldType EngineToFieldType(uint8_t type, uint8_t sub_type) {
  switch (type) {
    case dtString:
      // Subtype 0 and any subtype not listed here read as a plain ftString.
      switch (sub_type) {
        case dstFixedChar: return ftFixedChar;
        case dstWideChar: return ftWideString;
        case dstGuid: return ftGuid;
        default: return ftString;
      }
    case dtSmallInt: return ftSmallint;
    case dtInteger: return sub_type == dstAutoInc ? ftAutoInc : ftInteger;
    // FieldTypeToEngine never gives 13, so a field read with this code and written back through
    // the table becomes dtInteger.
    case 13: return ftInteger;
    case dtWord: return ftWord;
    case dtBoolean: return ftBoolean;
    case dtFloat: return sub_type == dstMoney ? ftCurrency : ftFloat;
    case dtBcd: return ftBCD;
    case dtDate: return ftDate;
    case dtTime: return ftTime;
    case dtTimeStamp: return ftDateTime;
    case dtBytes: return ftBytes;
    case dtVarBytes: return ftVarBytes;
    case dtBlob:
      // Three subtypes fold into ftMemo, which writes back as dstMemo whichever of them was read.
      if (sub_type == dstMemo || sub_type == 24 || sub_type == 33) return ftMemo;
      if (sub_type == dstGraphic) return ftGraphic;
      return ftBlob;
    // Code 19 reads like dtLargeInt, but ftLargeint is written back as dtLargeInt.
    case dtLargeInt:
    case 19: return ftLargeint;
    // An unlisted code is no error here; the caller has to deal with ftUnknown.
    default: return ftUnknown;
  }
}

}  // namespace kvdb
