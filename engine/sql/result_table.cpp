// Where a SELECT's rows go: the driver's own cursor (a live result, whose
// changes change the table) or a canned table, normally a temporary table in
// the session's private folder, that generation fills row by row. Also the
// target table of the statements that name one (INTO, definitions,
// maintenance), which is located the same way.
#include <algorithm>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/sql/data_query.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

constexpr size_t kMaxOrderByKeyFields = 127;  // and RecordID makes the index's 128
constexpr size_t kMaxGroupByKeyFields = 128;

bool IsComputed(const TResultField& f) { return f.IsExpression || f.Aggregate != agNone; }

std::string CutName(std::string_view name, size_t length) {
  return std::string(name.substr(0, std::min(name.size(), length)));
}

// A descriptor for a column the select list computes.
FieldDescriptor ComputedDescriptor(uint8_t type, uint8_t sub_type, uint16_t size, uint8_t scale) {
  FieldDescriptor d;
  d.data_type = type;
  d.sub_type = sub_type;
  if (type == dtString && sub_type == dstWideChar) {
    // A wide value's size counts two bytes a unit and one terminating byte.
    d.size = uint16_t(std::clamp<uint32_t>(size > 0 ? (size - 1u) / 2u : 0u, 1u, 256u));
  } else if (type == dtString) {
    d.size = uint16_t(size > 0 ? size - 1 : 0);
  } else if (type == dtBytes || type == dtVarBytes) {
    d.size = size;
  }
  if (type == dtBcd) d.decimals = scale;
  return d;
}

// The plain column's origin: "table.column" and the folder it came from.
void SetOrigin(FieldDescriptor& d, const TSourceTable& table, const FieldDescriptor& source) {
  d.SetOrigin(CutName(table.TableName + "." + source.name, kMaxTextLength));
  d.SetOriginFieldNumber(source.number);
  TDataSession* session = table.Database ? table.Database->Session() : nullptr;
  if (table.Database) {
    d.SetOriginDatabase(session && session->IsServerSession() ? table.Database->DatabaseName()
                                                              : table.Database->Path());
  }
}

FieldDescriptor HiddenColumn(std::string_view name, uint8_t type, int16_t number) {
  FieldDescriptor d;
  d.number = number;
  d.name = std::string(name) + std::to_string(number);
  d.data_type = type;
  d.SetHidden(true);
  return d;
}

void AddKeyField(IndexDescriptor& index, int16_t field, bool descending) {
  if (index.field_count >= kMaxIndexFields) return;
  index.fields[index.field_count] = field;
  index.field_descending[index.field_count] = descending ? 1 : 0;
  ++index.field_count;
}

}  // namespace

bool TDataQuery::CanBeLive() const {
  if (!RequestLive || !TargetTable.empty()) return false;
  if (Distinct || Joined || SourceTables.size() != 1 || !JoinExpressions.empty()) return false;
  if (HasGroupBy || HasHaving) return false;
  if (HasOrderBy && (!Plan.OrderByIndex || std::any_of(OrderByFields.begin(), OrderByFields.end(), [&](const auto& o) {
        return o->ResultFieldNumber == 0 || o->ResultFieldNumber > ResultFields.size() ||
               IsComputed(*ResultFields[o->ResultFieldNumber - 1]);
      }))) {
    return false;
  }
  for (const auto& f : ResultFields)
    if (f->IsExpression && f->ValueType == dtBlob) return false;
  if (TopCount != -1 || !SetOperands.empty() || !SubQueries.empty()) return false;
  switch (SubQueryRole) {
    case sqrStatement: return SetOperation == soNone;
    case sqrInSubQuery: return !HasExpressionItems;
    case sqrInsertSelect: {
      const TSourceTable* written = Parent ? Parent->FirstSourceTable() : nullptr;
      return written && !ReadsTable(*written);
    }
    default: return false;
  }
}

bool TDataQuery::IsIndexAggregate() {
  if (!SubQueries.empty() || SourceTables.size() != 1 || ResultFields.size() != 1) return false;
  const TResultField& r = *ResultFields.front();
  TSourceTable* driver = FirstSourceTable();
  if (!driver || !driver->Cursor) return false;
  if (r.Aggregate == agCount && r.CountRows) {
    Plan.AggregateIndexNumber = 0;
    return true;
  }
  if ((r.Aggregate != agMin && r.Aggregate != agMax) || r.IsExpression || r.SourceFieldNumber == 0) return false;
  const int16_t field = int16_t(r.SourceFieldNumber);
  uint8_t index_no = 0;
  // A string column needs an index that compares as MIN and MAX do, with case.
  if (!driver->Cursor->FindIndexForFields(1, &field, index_no, true, false)) {
    if (r.ValueType == dtString || !driver->Cursor->FindIndexForFields(1, &field, index_no, true, true)) return false;
  }
  Plan.AggregateIndexNumber = index_no;
  return true;
}

void TDataQuery::AllocRecordBuffers() {
  for (auto& t : SourceTables) t->AllocRecordBuffer();
}

namespace {
// Appended to the private folder's path: the folder of canned results in the
// in-memory registry (never a folder on disk).
constexpr const char* kResultFolderInMemory = "<canned results>/";
// The rights (numbers of the server's right set) a SELECT ... INTO needs on
// its target's database: create for a new table, drop as well for one that
// it replaces.
constexpr uint8_t kIntoCreateRight = 4;
constexpr uint8_t kIntoDropRight = 6;
}  // namespace

void TDataQuery::OpenResultTable() {
  TDataSession* session = GetSession();
  TDataDirectory* own = GetDirectory();
  if (!session || !own) RaiseError("The statement has no database");
  CloseResult();
  const std::string& ext = GetEngine()->Settings().TableDataExtension;
  const std::string target = NormalizePathDelimiters(TargetTable);
  std::string table_name;
  bool temporary = false;
  if (target.empty()) {
    // A canned result lives in memory while it is small (the table's
    // memory budget moves a large one to scratch files on disk), under a
    // folder name of its own in the in-memory registry, so the tables of
    // the in-memory database never show it; a remote session's results stay
    // where its server keeps them.
    if (session->IsRemote()) {
      ResultDatabase = session->OpenDirectory("", session->GetPrivateDir(), false, false, own->KeepTablesOpen());
    } else {
      ResultDatabase = session->OpenDirectory("Memory", session->GetPrivateDir() + kResultFolderInMemory, true, false,
                                              own->KeepTablesOpen());
    }
    table_name = ResultDatabase->GetUniqueTableName(true);
    ResultReservedName = table_name;
    temporary = true;
  } else if (IsDirectoryName(target)) {
    const size_t delim = target.find_last_of("/:");
    const std::string folder = target.substr(0, delim == std::string::npos ? 0 : delim + 1);
    if (session->IsServerSession()) {
      const std::string name = TrimDelimiters(folder);
      ResultDatabase =
          session->OpenDirectory(name, session->ResolveDatabasePath(name), true, false, own->KeepTablesOpen());
    } else if (IsMemoryDatabase(folder)) {
      ResultDatabase =
          session->OpenDirectory("Memory", session->ResolveDatabasePath("Memory"), false, false, own->KeepTablesOpen());
    } else {
      ResultDatabase =
          session->OpenDirectory("", ExcludeTrailingDelimiter(folder), false, false, own->KeepTablesOpen());
    }
    table_name = ExtractTableName(target, ext);
  } else {
    if (session->IsServerSession()) {
      ResultDatabase = session->OpenDirectory(own->DatabaseName(), own->Path(), true, false, own->KeepTablesOpen());
    } else {
      ResultDatabase = session->OpenDirectory(own->DatabaseName(), own->Path(), false, false, own->KeepTablesOpen());
    }
    table_name = StripFileExt(target, ext);
  }
  // INTO makes a table, and empties one that is there: reading the source is
  // not enough for either. A session without a server behind it holds every
  // right and is asked nothing.
  if (!temporary) {
    TDataSession* rights = ResultDatabase->Session();
    if (rights != nullptr) {
      rights->CheckDatabaseRight(ResultDatabase->DatabaseName(), kIntoCreateRight);
      if (ResultDatabase->TableExists(table_name))
        rights->CheckDatabaseRight(ResultDatabase->DatabaseName(), kIntoDropRight);
    }
  }
  auto* cursor = new TDataCursor(ResultDatabase, false);
  ResultCursor = cursor;
  cursor->SetTableName(table_name);
  if (temporary) {
    cursor->SetTemporaryFiles(true);
    cursor->SetDisplayTableName("query (" + table_name + ")");
  }
}

void TDataQuery::CreateResultTable() {
  if (!ResultCursor) OpenResultTable();
  TDataCursor& cursor = *ResultCursor;
  TableStructure s;
  s.locale_id = uint32_t(LocaleId);
  s.user_major = UserMajorVersion.value_or(1);
  s.user_minor = UserMinorVersion.value_or(0);
  s.description = Description.value_or(std::string());
  s.password = Password.value_or(std::string());
  s.encrypted = !s.password.empty();
  s.blob_block_size = uint32_t(std::max(BlobBlockSize.value_or(512), 512));
  const int16_t record_id = kRecordIdFieldNumber;

  if (SelectIdentity) {
    FieldDescriptor d;
    d.number = 1;
    d.name = "Identity";
    d.data_type = dtInteger;
    s.fields.push_back(d);
    AddKeyField(s.primary_index, record_id, false);
    s.primary_index.unique = 1;
  } else {
    for (const auto& rf : ResultFields) {
      const TResultField& r = *rf;
      FieldDescriptor d;
      const FieldDescriptor* source = nullptr;
      if (!IsComputed(r) && r.SourceTable && r.SourceTable->Cursor)
        source = r.SourceTable->Cursor->GetTableFieldDescriptor(r.SourceFieldNumber);
      if (source) {
        d = *source;
        SetOrigin(d, *r.SourceTable, *source);
        if (r.SourceTable->Cursor->GetBlobBlockSize() > s.blob_block_size)
          s.blob_block_size = r.SourceTable->Cursor->GetBlobBlockSize();
      } else {
        d = ComputedDescriptor(r.ResultType, r.ResultSubType, r.ResultSize, r.ResultScale);
        if (!IsComputed(r)) RaiseError("Internal error: result column " + r.ResultName + " has no source column");
      }
      d.number = int16_t(r.ResultFieldNumber);
      d.name = CutName(r.ResultName, kMaxFieldNameLength);
      d.required = 0;
      d.char_case = 0;
      d.min_value.clear();
      d.max_value.clear();
      d.default_value.clear();
      d.blob_compression = 0;
      d.computed = 0;
      d.expression = nullptr;
      d.SetHidden(r.HiddenAggregate);
      s.fields.push_back(std::move(d));
    }
    int16_t next = int16_t(ResultFields.size() + 1);
    if (HasAvg || HasStdDev) {
      for (const auto& rf : ResultFields) {
        if (rf->Aggregate != agAvg) continue;
        rf->CountFieldNumber = uint16_t(next);
        s.fields.push_back(HiddenColumn("Sys__Avg__Count", dtInteger, next++));
      }
      for (const auto& rf : ResultFields) {
        if (rf->Aggregate != agStdDev) continue;
        rf->CountFieldNumber = uint16_t(next);
        s.fields.push_back(HiddenColumn("Sys__StdDev__Count", dtInteger, next++));
        rf->SumFieldNumber = uint16_t(next);
        s.fields.push_back(HiddenColumn("Sys__StdDev__Sum", dtFloat, next++));
      }
    }
    if (std::any_of(SetOperands.begin(), SetOperands.end(), [](const auto& o) {
          return o->SetOperation == soIntersect || o->SetOperation == soIntersectAll;
        })) {
      s.fields.push_back(HiddenColumn("Sys__Intersect__Mark", dtBoolean, next++));
    }

    // The grouping index, also the primary index's order without ORDER BY.
    IndexDescriptor group_by;
    const bool grouped = HasGroupBy && !SingleGroupRow;
    if (grouped) {
      if (GroupByFields.size() > kMaxGroupByKeyFields)
        RaiseError("Maximum number of GROUP BY columns (" + std::to_string(kMaxGroupByKeyFields) + ") exceeded");
      group_by.name = "GroupBy";
      group_by.compression = kcFull;
      for (const auto& g : GroupByFields) AddKeyField(group_by, int16_t(g->ResultFieldNumber), false);
    }
    IndexDescriptor& primary = s.primary_index;
    primary.unique = 1;
    primary.compression = kcFull;
    if (HasOrderBy && !OrderByFields.empty()) {
      if (OrderByFields.size() > kMaxOrderByKeyFields)
        RaiseError("Maximum number of ORDER BY columns (" + std::to_string(kMaxOrderByKeyFields) + ") exceeded");
      bool all_descending = true;
      for (const auto& o : OrderByFields) {
        AddKeyField(primary, int16_t(o->ResultFieldNumber), o->Descending);
        all_descending = all_descending && o->Descending;
      }
      primary.descending = all_descending ? 1 : 0;
      primary.case_insensitive = OrderByNoCase ? 1 : 0;
    } else if (grouped) {
      for (uint32_t i = 0; i < group_by.field_count; ++i) AddKeyField(primary, group_by.fields[i], false);
    } else if (TSourceTable* driver = FirstSourceTable(); driver && driver->Cursor && driver->Cursor->GetTable()) {
      const IndexDescriptor& key = driver->Cursor->GetTable()->GetIndexDescriptor(0);
      for (uint32_t i = 0; i < key.field_count && i < kMaxIndexFields; ++i) {
        for (const auto& rf : ResultFields) {
          if (rf->SourceTable == driver && !IsComputed(*rf) && int16_t(rf->SourceFieldNumber) == key.fields[i] &&
              key.fields[i] > 0) {
            AddKeyField(primary, int16_t(rf->ResultFieldNumber), key.field_descending[i] != 0 || key.descending);
          }
        }
      }
    }
    // A copy of the grouping key is unique by itself: with every key field
    // taken it needs no RecordID to keep equal keys apart.
    const bool full_group_copy =
        grouped && !(HasOrderBy && !OrderByFields.empty()) && primary.field_count == kMaxIndexFields;
    if (primary.field_count >= kMaxIndexFields && !full_group_copy)
      RaiseError("Too many columns in the result's ordering index");
    if (!full_group_copy) AddKeyField(primary, record_id, false);
    if (grouped) {
      s.secondary_indexes.push_back(group_by);
    } else if (Distinct) {
      IndexDescriptor d;
      d.name = "Distinct";
      d.compression = kcDupByte;
      AddKeyField(d, kRecordHashFieldNumber, false);
      s.secondary_indexes.push_back(d);
    }
  }
  s.index_page_size = CalcIndexPageSize(s.fields, s.primary_index, s.secondary_indexes);

  // The password of an encrypted result is known to the session only while
  // the table is created.
  TDataSession* session = GetSession();
  const bool add_password = s.encrypted && session && !session->HasPassword(s.password);
  if (add_password) session->AddPassword(s.password);
  try {
    cursor.SetExclusive(true);
    cursor.CreateTable(s, true);
    cursor.OpenCursor();
    cursor.SetReadOnly(true);
    // The rows the statement writes into its result table are no record
    // changes of the program's: they run no triggers.
    cursor.SetNoTriggers(true);
    // A canned result stores no record hash unless an index keys on it:
    // the rows of a sub-query or a set operand are read by this statement
    // alone (rows that go on to the statement's result or an INSERT's table
    // get their hash there), and a reader of the statement's own result
    // that asks for a row's hash has it computed then. A server's client
    // reads the record bytes it is sent, so the results a server hands out
    // keep their hash stored.
    const bool hash_keyed = !SelectIdentity && Distinct && !(HasGroupBy && !SingleGroupRow);
    const bool own_result = SubQueryRole == sqrStatement && SetOperation == soNone;
    const bool sent_to_client = session && session->IsServerSession();
    cursor.SetRecordHashUnused(TargetTable.empty() && !hash_keyed && !(own_result && sent_to_client));
  } catch (...) {
    if (add_password) session->RemovePassword(s.password);
    throw;
  }
  if (add_password) session->RemovePassword(s.password);
  // Made just now, opened exclusively and read-only: nothing else can write
  // into a temporary result before the statement's first execution.
  ResultMayHoldRows = !TargetTable.empty();
}

void TDataQuery::SetLiveResultFields() {
  TSourceTable* driver = FirstSourceTable();
  if (!driver || !driver->Cursor) RaiseError("Internal error: a live result needs its table");
  TDataCursor& cursor = *driver->Cursor;
  std::vector<FieldDescriptor> fields;
  for (const auto& rf : ResultFields) {
    const TResultField& r = *rf;
    FieldDescriptor d;
    const FieldDescriptor* source =
        r.IsExpression ? nullptr : cursor.GetTableFieldDescriptor(int32_t(int16_t(r.SourceFieldNumber)));
    if (source) {
      d = *source;
      SetOrigin(d, *driver, *source);
    } else {
      d = ComputedDescriptor(r.ValueType, r.ValueSubType, r.ValueSize, r.ValueScale);
      d.computed = 1;
      d.expression = r.Expression;
    }
    d.name = CutName(r.ResultName, kMaxFieldNameLength);
    if (!source || source->number > 0) d.number = int16_t(r.ResultFieldNumber);
    d.SetHidden(false);
    fields.push_back(std::move(d));
  }
  cursor.SetFieldDescriptors(fields, true);
  ResultLive = true;
  ResultIsSourceCursor = true;
  ResultCursor = &cursor;
  const bool unordered = SubQueryRole == sqrInSubQuery || SetOperation != soNone;
  cursor.SelectIndex(unordered ? kPhysicalOrder : (HasOrderBy && Plan.OrderByIndex ? Plan.OrderIndexNumber : 0));
}

}  // namespace kvdb
