// Preparation of CREATE TABLE, CREATE INDEX and ALTER TABLE: the complete
// field and index descriptor lists the cursor's create and restructure
// operations take, built the way the table component builds them (every
// byte not set is zero), so a table made through SQL is stored exactly as
// the same table made through the cursor.
//
// Field numbers: CREATE TABLE numbers its fields 1, 2, ... in order; ALTER
// TABLE keeps every present field's number and gives a new field the
// largest number so far plus one, because the restructure matches old and
// new fields by number.
#include <algorithm>

#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/verifier.h"
#include "engine/sql/change_internal.h"
#include "engine/sql/data_query.h"
#include "engine/storage/data_directory.h"

namespace kvdb {

using namespace change_internal;

namespace {

constexpr char kColumnCountMismatch[] = "The number of columns must match match the number of values";

FieldDescriptor NewFieldDescriptor(const TCreateField& c, int16_t number) {
  FieldDescriptor f;
  f.number = number;
  f.name = c.Name.substr(0, kMaxFieldNameLength);
  f.description = c.Description.value_or("").substr(0, kMaxTextLength);
  f.data_type = c.DataType;
  f.sub_type = c.SubType;
  if (c.DataType == dtString || c.DataType == dtBytes || c.DataType == dtVarBytes) f.size = c.Size;
  if (c.DataType == dtBcd) f.decimals = c.Scale;
  f.required = c.Required.value_or(false) ? 1 : 0;
  f.char_case = c.CharCase.value_or(0);
  f.min_value = c.MinValue.value_or("").substr(0, kMaxTextLength);
  f.max_value = c.MaxValue.value_or("").substr(0, kMaxTextLength);
  f.default_value = c.DefaultValue.value_or("").substr(0, kMaxTextLength);
  f.blob_compression = c.Compression.value_or(0);
  return f;
}

// A present field as a builder would hand it over: what the cursor keeps in
// the room (origin, position) is not part of a definition.
FieldDescriptor CleanCopy(const FieldDescriptor& present) {
  FieldDescriptor f = present;
  f.room.fill(0);
  f.expression = nullptr;
  f.computed = 0;
  f.hidden = 0;
  return f;
}

int16_t LookupIndexField(TDataQuery& q, const TCreateIndexField& field, const std::vector<FieldDescriptor>& fields) {
  for (const FieldDescriptor& f : fields)
    if (SameTextIgnoringCase(f.name, field.Name)) return f.number;
  if (SameTextIgnoringCase(field.Name, "RecordID")) return kRecordIdFieldNumber;
  if (SameTextIgnoringCase(field.Name, "RecordHash")) return kRecordHashFieldNumber;
  if (field.Column) q.Verifier().RaiseExpectedKind(*field.Column, {ekColumn});
  q.Verifier().RaiseErrorAt(0, 0, "Expected column name but found " + field.Name);
}

IndexDescriptor NewIndexDescriptor(TDataQuery& q, const TCreateIndex& x, const std::vector<FieldDescriptor>& fields) {
  IndexDescriptor d;
  d.name = x.Name.substr(0, kMaxFieldNameLength);
  d.unique = x.Unique ? 1 : 0;
  d.case_insensitive = x.NoCase ? 1 : 0;
  d.compression = x.Compression;
  d.field_count = uint8_t(std::min<size_t>(x.Fields.size(), kMaxIndexFields));
  for (size_t i = 0; i < d.field_count; ++i) {
    const TCreateIndexField& f = *x.Fields[i];
    d.fields[i] = LookupIndexField(q, f, fields);
    if (f.Descending) {
      d.field_descending[i] = 1;
      d.descending = 1;
    }
  }
  return d;
}

IndexDescriptor DefaultPrimary() {
  IndexDescriptor d;
  d.field_count = 1;
  d.fields[0] = kRecordIdFieldNumber;
  return d;
}

IndexDescriptor NewTextIndexDescriptor(TDataQuery& q, const TCreateIndex* text,
                                       const std::vector<FieldDescriptor>& fields) {
  IndexDescriptor d;
  d.name = kFullTextIndexName;
  d.compression = kcFull;
  d.no_subtree_counts = 1;
  if (!text) return d;
  d.field_count = uint8_t(std::min<size_t>(text->Fields.size(), kMaxIndexFields));
  for (size_t i = 0; i < d.field_count; ++i) d.fields[i] = LookupIndexField(q, *text->Fields[i], fields);
  return d;
}

// A PRIMARY KEY (column or table level) carries no name; UNIQUE columns and
// named keys are secondary.
bool IsPrimaryKey(const TCreateIndex& x) { return x.Name.empty(); }

void RaiseAtIndex(TDataQuery& q, const TCreateIndex& x, std::string_view message) {
  q.Verifier().RaiseErrorAt(x.Line, x.Column, message);
}

}  // namespace

void TDataQuery::PrepareCreateTable() {
  ClearFieldDescriptors();
  ClearIndexDescriptors();
  OpenTargetTable(*this);
  int16_t n = 0;
  for (auto& c : CreateFields) {
    ++n;
    FieldDescriptors.push_back(NewFieldDescriptor(*c, n));
  }
  IndexDescriptors.assign(kIndexSlots, IndexDescriptor());
  // The PRIMARY KEY takes slot 0 wherever it is written; the UNIQUE columns
  // fill the secondary slots in order. A table without a primary key gets
  // the default one on RecordID.
  const TCreateIndex* primary = nullptr;
  size_t secondary = 0;
  for (auto& x : CreateIndexes) {
    if (IsPrimaryKey(*x)) {
      if (primary) RaiseAtIndex(*this, *x, "Only one PRIMARY KEY can be defined for a table");
      primary = x.get();
      IndexDescriptors[0] = NewIndexDescriptor(*this, *x, FieldDescriptors);
      continue;
    }
    if (secondary >= kMaxSecondaryIndexes) RaiseAtIndex(*this, *x, "Too many indexes defined for the table");
    IndexDescriptors[1 + secondary++] = NewIndexDescriptor(*this, *x, FieldDescriptors);
  }
  if (!primary) IndexDescriptors[0] = DefaultPrimary();
  IndexDescriptors[kTextIndexSlot] = NewTextIndexDescriptor(*this, TextIndex.get(), FieldDescriptors);
  (void)kColumnCountMismatch;
}

namespace {

// Opens the target exclusively to read its structure and closes it again on
// every path.
template <typename F>
void WithStructureOpen(TDataQuery& q, F&& read) {
  TDataCursor& c = *q.ResultCursor;
  c.SetExclusive(true);
  c.SetTemporaryFiles(false);
  c.SetRestructureOpen(false);
  c.OpenCursor();
  try {
    read(c);
  } catch (...) {
    try {
      c.CloseCursor();
    } catch (...) {
    }
    throw;
  }
  c.CloseCursor();
}

}  // namespace

namespace change_internal {

std::vector<uint8_t> EncodeTableStructure(TDataCursor& c) {
  std::vector<uint8_t> out;
  auto append = [&out](const auto& d) {
    const size_t at = out.size();
    out.resize(at + d.kEncodedLength);
    d.EncodeTo(out.data() + at);
  };
  for (uint32_t p = 1; p <= c.GetFieldCount(); ++p)
    if (const FieldDescriptor* f = c.GetTableFieldDescriptorByPosition(p)) append(*f);
  for (uint8_t slot = 0; slot < kIndexSlots; ++slot) append(c.GetIndexDef(slot));
  return out;
}

void BuildCreateIndexDescriptor(TDataQuery& q, TDataCursor& c) {
  q.ClearIndexDescriptors();
  std::vector<FieldDescriptor> fields;
  for (uint32_t p = 1; p <= c.GetFieldCount(); ++p)
    if (const FieldDescriptor* f = c.GetTableFieldDescriptorByPosition(p)) fields.push_back(*f);
  if (q.CreateIndexes.empty()) return;
  q.IndexDescriptors.push_back(NewIndexDescriptor(q, *q.CreateIndexes.front(), fields));
}

void BuildAlterDescriptors(TDataQuery& q, TDataCursor& c) {
  q.ClearFieldDescriptors();
  q.ClearIndexDescriptors();
  q.AlterNeeded = false;
  TExpressionVerifier& v = q.Verifier();

  // Table options not written in the statement come from the table.
  const bool options_given = q.Password || q.TableLocale || q.IndexPageSize || q.BlobBlockSize || q.Description ||
                             q.UserMajorVersion || q.UserMinorVersion || q.LastAutoInc || q.StopWords || q.SpaceChars ||
                             q.IncludeChars;
  if (!q.Password) q.Password = c.GetEncrypted() ? c.GetPassword() : std::string();
  if (!q.TableLocale) q.TableLocale = int32_t(c.GetLocaleID());
  q.LocaleId = *q.TableLocale;
  if (!q.IndexPageSize) q.IndexPageSize = int32_t(c.GetIndexPageSize());
  if (!q.BlobBlockSize) q.BlobBlockSize = int32_t(c.GetBlobBlockSize());
  if (!q.Description) q.Description = c.GetDescription();
  if (!q.UserMajorVersion) q.UserMajorVersion = c.GetUserMajorVersion();
  if (!q.UserMinorVersion) q.UserMinorVersion = c.GetUserMinorVersion();
  if (options_given) q.AlterNeeded = true;

  std::vector<FieldDescriptor>& fields = q.FieldDescriptors;
  int16_t largest = 0;
  for (uint32_t p = 1; p <= c.GetFieldCount(); ++p) {
    const FieldDescriptor* f = c.GetTableFieldDescriptorByPosition(p);
    if (!f) continue;
    fields.push_back(CleanCopy(*f));
    largest = std::max(largest, f->number);
  }
  auto find = [&fields](const std::string& name) -> int {
    for (size_t i = 0; i < fields.size(); ++i)
      if (SameTextIgnoringCase(fields[i].name, name)) return int(i);
    return -1;
  };

  for (auto& cf : q.CreateFields) {
    TCreateField& x = *cf;
    const int at = find(x.Name);
    if (x.AddColumn) {
      if (at >= 0) {
        if (x.IfNotExists) continue;
        v.RaiseErrorAtNode(*x.NameToken, "Duplicate " + x.Name + " column not allowed");
      }
      if (largest == INT16_MAX) v.RaiseErrorAtNode(*x.NameToken, "Too many columns defined for the table");
      q.AlterNeeded = true;
      FieldDescriptor f = NewFieldDescriptor(x, ++largest);
      if (x.Position > 0 && x.Position <= fields.size() + 1) {
        fields.insert(fields.begin() + (x.Position - 1), std::move(f));
      } else {
        fields.push_back(std::move(f));
      }
      continue;
    }
    if (at < 0) {
      if (x.IfExists) continue;
      v.RaiseExpectedKind(*x.NameToken, {ekColumn});
    }
    if (x.DropColumn) {
      fields.erase(fields.begin() + at);
      q.AlterNeeded = true;
      continue;
    }
    // REDEFINE: the field keeps its number; a position moves it.
    int index = at;
    if (x.Position > 0) {
      FieldDescriptor moved = fields[size_t(index)];
      fields.erase(fields.begin() + index);
      index = x.Position <= fields.size() + 1 ? int(x.Position - 1) : int(fields.size());
      fields.insert(fields.begin() + index, std::move(moved));
      q.AlterNeeded = true;
    }
    FieldDescriptor& f = fields[size_t(index)];
    if (x.DataType != 0) {
      f.data_type = x.DataType;
      f.sub_type = x.SubType;
      f.size = (x.DataType == dtString || x.DataType == dtBytes || x.DataType == dtVarBytes) ? x.Size : 0;
      f.decimals = x.DataType == dtBcd ? x.Scale : 0;
      q.AlterNeeded = true;
    }
    if (!x.NewName.empty()) {
      f.name = x.NewName.substr(0, kMaxFieldNameLength);
      q.AlterNeeded = true;
    }
    if (x.Description) f.description = x.Description->substr(0, kMaxTextLength);
    if (x.CharCase) f.char_case = *x.CharCase;
    if (x.Required) f.required = *x.Required ? 1 : 0;
    if (x.DefaultValue) f.default_value = x.DefaultValue->substr(0, kMaxTextLength);
    if (x.MinValue) f.min_value = x.MinValue->substr(0, kMaxTextLength);
    if (x.MaxValue) f.max_value = x.MaxValue->substr(0, kMaxTextLength);
    if (x.Compression) f.blob_compression = *x.Compression;
    if (x.Description || x.CharCase || x.Required || x.DefaultValue || x.MinValue || x.MaxValue || x.Compression)
      q.AlterNeeded = true;
    f.computed = 0;
  }

  // Indexes: the present ones, then the statement's key actions.
  q.IndexDescriptors.assign(kIndexSlots, IndexDescriptor());
  const uint32_t present_secondary = std::min<uint32_t>(c.GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  for (uint32_t n = 0; n <= present_secondary; ++n) q.IndexDescriptors[n] = c.GetIndexDef(uint8_t(n));
  for (auto& d : q.IndexDescriptors) d.removal_mark = 0;
  size_t secondary = present_secondary;
  bool user_primary = !c.IsDefaultPrimaryIndex();
  for (auto& xi : q.CreateIndexes) {
    TCreateIndex& x = *xi;
    q.AlterNeeded = true;
    if (x.DropKey) {
      q.IndexDescriptors[0] = DefaultPrimary();
      user_primary = false;
      continue;
    }
    if (x.AddKey || x.RedefineKey || IsPrimaryKey(x)) {
      // A column's PRIMARY KEY in ADD or REDEFINE acts as ADD PRIMARY KEY.
      if (!x.RedefineKey && user_primary)
        RaiseAtIndex(q, x, "Cannot REDEFINE an existing primary index using the ADD keyword");
      q.IndexDescriptors[0] = NewIndexDescriptor(q, x, fields);
      user_primary = true;
      continue;
    }
    // A column's UNIQUE in ADD or REDEFINE: a unique secondary index on it.
    bool replaced = false;
    for (size_t s = 1; s <= secondary; ++s) {
      if (SameTextIgnoringCase(q.IndexDescriptors[s].name, x.Name)) {
        q.IndexDescriptors[s] = NewIndexDescriptor(q, x, fields);
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (secondary >= kMaxSecondaryIndexes) RaiseAtIndex(q, x, "Too many indexes defined for the table");
    q.IndexDescriptors[1 + secondary++] = NewIndexDescriptor(q, x, fields);
  }
  // Index fields of a dropped column name no field any more; the cursor
  // refuses such a list with its own error.
  q.IndexDescriptors[kTextIndexSlot] = c.GetIndexDef(kTextIndexSlot);
  if (q.TextIndex) {
    q.AlterNeeded = true;
    q.IndexDescriptors[kTextIndexSlot] = NewTextIndexDescriptor(q, q.TextIndex.get(), fields);
  }
}

TableStructure StructureFromDescriptors(const TDataQuery& q, bool alter) {
  TableStructure s;
  s.locale_id = uint32_t(q.LocaleId);
  s.user_major = q.UserMajorVersion.value_or(1);
  s.user_minor = q.UserMinorVersion.value_or(0);
  s.description = q.Description.value_or(std::string());
  s.password = q.Password.value_or(std::string());
  s.encrypted = !s.password.empty();
  s.index_page_size = uint32_t(q.IndexPageSize.value_or(4096));
  s.blob_block_size = uint32_t(q.BlobBlockSize.value_or(512));
  s.last_autoinc = q.LastAutoInc.value_or(alter ? -1 : 0);
  s.fields = q.FieldDescriptors;
  if (!q.IndexDescriptors.empty()) {
    const IndexDescriptor& primary = q.IndexDescriptors[0];
    // RecordID alone is the default primary index, stored as zeros.
    const bool is_default =
        primary.field_count == 0 || (primary.field_count == 1 && primary.fields[0] == kRecordIdFieldNumber &&
                                     primary.descending == 0 && primary.compression == 0);
    if (!is_default) s.primary_index = primary;
    for (size_t n = 1; n < kTextIndexSlot && n < q.IndexDescriptors.size(); ++n) {
      if (q.IndexDescriptors[n].field_count == 0 && q.IndexDescriptors[n].name.empty()) break;
      s.secondary_indexes.push_back(q.IndexDescriptors[n]);
    }
    if (q.IndexDescriptors.size() > kTextIndexSlot) s.text_index = q.IndexDescriptors[kTextIndexSlot];
  }
  if (q.StopWords || q.SpaceChars || q.IncludeChars) {
    s.stop_words = q.StopWords.value_or(std::vector<std::string>{});
    for (int ch = 1; ch < 256; ++ch) {
      if (q.SpaceChars && q.SpaceChars->test(size_t(ch))) s.space_chars.Add(uint8_t(ch));
      if (q.IncludeChars && q.IncludeChars->test(size_t(ch))) s.include_chars.Add(uint8_t(ch));
    }
  }
  return s;
}

}  // namespace change_internal

void TDataQuery::PrepareCreateIndex() {
  ClearFieldDescriptors();
  ClearIndexDescriptors();
  OpenTargetTable(*this);
  WithStructureOpen(*this, [this](TDataCursor& c) {
    PreparedStructure = EncodeTableStructure(c);
    BuildCreateIndexDescriptor(*this, c);
  });
}

void TDataQuery::PrepareAlterTable() {
  ClearFieldDescriptors();
  ClearIndexDescriptors();
  AlterNeeded = false;
  OpenTargetTable(*this);
  if (IfExists && !ResultDatabase->TableExists(ResultCursor->GetTableName(), false, false)) return;
  WithStructureOpen(*this, [this](TDataCursor& c) {
    PreparedStructure = EncodeTableStructure(c);
    BuildAlterDescriptors(*this, c);
  });
}

}  // namespace kvdb
