// Field and index definitions of the table component, and the descriptor
// records built from them and read back into them.
#include "engine/components/kvdb_definitions.h"

#include "engine/components/field_type_map.h"
#include "engine/core/data_types.h"
#include "platform/db/data_source.h"

namespace kvdb {

using namespace db;

namespace {

// Types whose size is a length. The size check and both descriptor conversions ask this one test,
// so a type added here changes all three together and a definition still survives the round trip.
bool SizedByLength(TFieldType t) {
  return t == ftString || t == ftFixedChar || t == ftWideString || t == ftBytes || t == ftVarBytes;
}

// Text no longer than n comes back whole, since substr stops at the end of the string; longer text
// loses its tail without an error.
std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// Field number of a name in an index field list.
int16_t IndexFieldNumber(const std::string& name, const TKVDBFieldDefs& defs) {
  // The two system names are tested before the definitions are searched, so they resolve to their
  // reserved numbers even though no field definition stands for them.
  if (SameName(name, "RecordID")) return kRecordIdFieldNumber;
  if (SameName(name, "RecordHash")) return kRecordHashFieldNumber;
  return defs.DescriptorNumber(*defs.Find(name));
}

// Reverse of IndexFieldNumber. An ordinary number is taken as a one-based position, so 3 gives the
// name of defs[2]. The result for a number outside 1 to Count is reported through known and an
// empty string, not by an exception, which lets the caller drop that field and go on.
std::string IndexFieldName(int16_t number, const TKVDBFieldDefs& defs, bool* known) {
  *known = true;
  if (number == kRecordIdFieldNumber) return "RecordID";
  if (number == kRecordHashFieldNumber) return "RecordHash";
  if (number < 1 || number > defs.Count()) {
    *known = false;
    return std::string();
  }
  return defs[number - 1]->Name();
}

}  // namespace

// ---------------------------------------------------------------------------
// Field definitions

void CheckFieldSize(TFieldType type, int32_t size) {
  // Raises unless the size suits the type: 1 to 512 for length types and ftGuid, 0 to 32 for
  // ftBCD, where the size is the number of decimals, and exactly 0 for the rest. An ftString of
  // 512 passes and one of 513 is refused.
  const uint16_t n = uint16_t(uint32_t(size));
  bool ok;
  if (SizedByLength(type) || type == ftGuid)
    ok = n >= 1 && n <= 512;
  else if (type == ftBCD)
    ok = n <= 32;
  else
    ok = n == 0;
  if (!ok) DatabaseError("Invalid field size");
}

// Sizes a definition gets from its type alone. The 38 for ftGuid is also written as a literal in
// DescriptorToFieldDef and BuildFieldDescriptor, so the three must stay equal.
int32_t DefaultFieldSize(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString: return 20;
    case ftBCD: return 4;
    case ftBytes:
    case ftVarBytes: return 16;
    case ftArray: return 10;
    case ftGuid: return 38;
    default: return 0;
  }
}

// Choosing a type discards the size held before, so a caller that wants its own size must set the
// type first. The default goes in through the base setter and does not pass CheckFieldSize.
void TKVDBFieldDef::SetDataType(TFieldType type) {
  TFieldDef::SetDataType(type);
  TFieldDef::SetSize(DefaultFieldSize(type));
}

void TKVDBFieldDef::SetSize(int32_t size) {
  TFieldDef::SetSize(size);
  // Size 0 and a definition whose type is still unknown are accepted without a check, as there is
  // no length to judge or no rule to judge it by.
  if (DataType() != ftUnknown && size != 0) CheckFieldSize(DataType(), size);
}

// Copies another definition as one collection update. BeginUpdate is matched by EndUpdate on the
// normal path and on the exception path; a path that missed it would leave the collection in its
// updating state. A definition outside a collection is allowed, hence the null tests.
void TKVDBFieldDef::Assign(const TFieldDef& source) {
  TCollection* c = Collection();
  if (c) c->BeginUpdate();
  try {
    SetFieldNo(source.FieldNo());
    SetName(source.Name());
    // The base setters are named explicitly because this class's SetDataType would put the default
    // size in and its SetSize would check the value. The source's type and size are to arrive just
    // as they are.
    TFieldDef::SetDataType(source.DataType());
    TFieldDef::SetSize(source.Size());
    SetAttributes(source.Attributes());
    // The extra properties exist only on this class, so a plain TFieldDef source has none to give.
    if (auto* k = dynamic_cast<const TKVDBFieldDef*>(&source)) {
      default_value_ = k->default_value_;
      min_value_ = k->min_value_;
      max_value_ = k->max_value_;
      description_ = k->description_;
      char_case_ = k->char_case_;
      compression_ = k->compression_;
      Changed();
    }
  } catch (...) {
    if (c) c->EndUpdate();
    throw;
  }
  if (c) c->EndUpdate();
}

// Mirror of Assign for a target of any field definition class; here it is the target's collection
// that is held in update, not this one's.
void TKVDBFieldDef::AssignTo(TFieldDef& target) const {
  TCollection* c = target.Collection();
  if (c) c->BeginUpdate();
  try {
    target.SetFieldNo(FieldNo());
    target.SetName(Name());
    // The qualified calls reach the base versions even when the target is a TKVDBFieldDef, so its
    // default size and size check stay out of the copy.
    target.TFieldDef::SetDataType(DataType());
    target.TFieldDef::SetSize(Size());
    target.SetPrecision(0);
    target.SetAttributes(Attributes());
    target.SetInternalCalcField(false);
  } catch (...) {
    if (c) c->EndUpdate();
    throw;
  }
  if (c) c->EndUpdate();
}

// Turns a stored descriptor into plain values that AddValues can make a definition from. Which
// descriptor member supplies the size depends on the type: a length type reads size, ftBCD reads
// decimals, ftGuid is fixed at 38, and other types keep the initial size of FieldDefValues.
FieldDefValues DescriptorToFieldDef(const FieldDescriptor& d) {
  FieldDefValues v;
  v.field_no = d.number;
  v.name = Cut(d.name, kMaxFieldNameLength);
  v.data_type = EngineToFieldType(d.data_type, d.sub_type);
  if (SizedByLength(v.data_type))
    v.size = d.size;
  else if (v.data_type == ftGuid)
    v.size = 38;
  else if (v.data_type == ftBCD)
    v.size = d.decimals;
  v.required = d.required != 0;
  v.default_value = Cut(d.default_value, kMaxTextLength);
  v.min_value = Cut(d.min_value, kMaxTextLength);
  v.max_value = Cut(d.max_value, kMaxTextLength);
  v.description = Cut(d.description, kMaxTextLength);
  // A stored number above fcUpperCase names no known case rule and is read as no change, instead
  // of being cast to an enum value that does not exist.
  v.char_case = d.char_case <= fcUpperCase ? TFieldCharCase(d.char_case) : fcNoChange;
  v.compression = d.blob_compression;
  return v;
}

// Every way of adding a field ends here, so the order of the setters below holds for all of them.
TKVDBFieldDef* TKVDBFieldDefs::Make(int index, int32_t field_no, const FieldDefValues& v, bool set_size) {
  // Tested before InsertNew runs, so a missing name never leaves a half-filled definition in the
  // collection.
  if (v.name.empty()) DatabaseError("Field name missing", ErrorComponent());
  return AddFilled([&] { return static_cast<TKVDBFieldDef*>(InsertNew(index)); },
                   [&](TKVDBFieldDef& def) {
                     def.SetFieldNo(field_no);
                     def.SetName(v.name);
                     // Must come before SetSize, because it resets the size and because SetSize
                     // checks against the current type. For an ftString of 50 it stores 20, then
                     // SetSize replaces that with 50; in the other order the definition would end
                     // up with 20.
                     def.SetDataType(v.data_type);
                     // Size 0 keeps the type's default size.
                     if (set_size && v.size != 0) def.SetSize(v.size);
                     def.SetRequired(v.required);
                     def.SetDefaultValue(v.default_value);
                     def.SetMinValue(v.min_value);
                     def.SetMaxValue(v.max_value);
                     def.SetDescription(v.description);
                     def.SetCharCase(v.char_case);
                     def.SetCompression(v.compression);
                   });
}

TKVDBFieldDef* TKVDBFieldDefs::Add(std::string_view name, TFieldType type, int32_t size, bool required,
                                   std::string_view default_value, std::string_view min_value,
                                   std::string_view max_value, std::string_view description, TFieldCharCase char_case,
                                   uint8_t compression) {
  // Field number 0 means none was assigned; DescriptorNumber then derives one from the position.
  return AddNumbered(0, name, type, size, required, default_value, min_value, max_value, description, char_case,
                     compression);
}

TKVDBFieldDef* TKVDBFieldDefs::AddNumbered(int32_t field_no, std::string_view name, TFieldType type, int32_t size,
                                           bool required, std::string_view default_value, std::string_view min_value,
                                           std::string_view max_value, std::string_view description,
                                           TFieldCharCase char_case, uint8_t compression) {
  return Insert(-1, field_no, name, type, size, required, default_value, min_value, max_value, description, char_case,
                compression);
}

TKVDBFieldDef* TKVDBFieldDefs::Insert(int index, int32_t field_no, std::string_view name, TFieldType type, int32_t size,
                                      bool required, std::string_view default_value, std::string_view min_value,
                                      std::string_view max_value, std::string_view description,
                                      TFieldCharCase char_case, uint8_t compression) {
  FieldDefValues v{field_no,
                   std::string(name),
                   type,
                   size,
                   required,
                   std::string(default_value),
                   std::string(min_value),
                   std::string(max_value),
                   std::string(description),
                   char_case,
                   compression};
  return Make(index, field_no, v, true);
}

TKVDBFieldDef* TKVDBFieldDefs::AddValues(const FieldDefValues& v) { return Make(-1, v.field_no, v, true); }

// The static cast relies on the collection holding nothing but TKVDBFieldDef items, as Make does
// when it casts the result of InsertNew.
TKVDBFieldDef* TKVDBFieldDefs::Find(std::string_view name) const {
  return static_cast<TKVDBFieldDef*>(TFieldDefs::Find(name));
}

// An explicit field number wins; without one the one-based position is used, so the third
// definition with FieldNo 0 gets 3. Index descriptors refer to fields by this same number, which
// is why BuildTableStructure and IndexFieldNumber both take it from here.
int16_t TKVDBFieldDefs::DescriptorNumber(const TKVDBFieldDef& def) const {
  return int16_t(def.FieldNo() != 0 ? def.FieldNo() : def.Index() + 1);
}

// ---------------------------------------------------------------------------
// Index definitions

std::string TKVDBIndexDef::Fields() const { return (options_ & ixExpression) ? std::string() : fields_; }

// Setting a field list turns an expression index back into an ordinary one. Equal text is
// therefore not enough to return early: with ixExpression still set, the flag has to be cleared.
void TKVDBIndexDef::SetFields(std::string_view fields) {
  if (fields == fields_ && !(options_ & ixExpression)) return;
  options_ &= TIndexOptions(~ixExpression);
  fields_ = std::string(fields);
  Changed();
}

// A non-empty list also switches ixDescending on, while an empty one leaves the option as it was.
void TKVDBIndexDef::SetDescFields(std::string_view fields) {
  if (fields == desc_fields_) return;
  if (!fields.empty()) options_ |= ixDescending;
  desc_fields_ = std::string(fields);
  Changed();
}

void TKVDBIndexDef::SetOptions(TIndexOptions options) {
  if (options == options_) return;
  options_ = options;
  // Descending without a list means every key field descends, so the whole field list is copied.
  // This uses the fields known at this moment, so SetFields has to be called before SetOptions for
  // it to work.
  if ((options_ & ixDescending) && desc_fields_.empty()) desc_fields_ = fields_;
  Changed();
}

std::string TKVDBIndexDef::DisplayName() const {
  if (Name().empty() && (options_ & ixPrimary)) return "<Primary>";
  return Name();
}

// Writes the members directly, because the setters would alter one another: SetFields clears
// ixExpression and SetDescFields adds ixDescending.
void TKVDBIndexDef::Assign(const TIndexDef& source) {
  SetName(source.Name());
  fields_ = source.Fields();
  desc_fields_ = source.DescFields();
  options_ = source.Options();
  if (auto* k = dynamic_cast<const TKVDBIndexDef*>(&source)) {
    // Fields() returns an empty string for an expression index, so the raw text is taken from the
    // member to keep the expression.
    fields_ = k->fields_;
    compression_ = k->compression_;
  } else {
    compression_ = icNone;
  }
  Changed();
}

// Options go last, after the field lists, so that what a setter does to the flags on the way is
// overwritten by the real options. An expression index hands over an empty field list here.
void TKVDBIndexDef::AssignTo(TIndexDef& target) const {
  target.SetName(Name());
  target.SetFields(Fields());
  target.SetDescFields(DescFields());
  target.SetOptions(Options());
}

TKVDBIndexDef* TKVDBIndexDefs::Add(std::string_view name, std::string_view fields, TIndexOptions options,
                                   std::string_view desc_fields, TIndexCompression compression) {
  // Checked before an item is made. An empty name gets no exemption and is compared like any
  // other.
  for (int i = 0; i < Count(); ++i)
    if (SameName((*this)[i]->Name(), name)) DatabaseErrorFmt("Duplicate index name '%s'", name, ErrorComponent());
  return AddFilled([&] { return static_cast<TKVDBIndexDef*>(InsertNew(-1)); },
                   [&](TKVDBIndexDef& def) {
                     def.SetName(name);
                     def.SetFields(fields);
                     def.SetDescFields(desc_fields);
                     // SetDescFields may just have set ixDescending, and SetOptions replaces the
                     // whole set, so the bit is carried over. With fields "A;B", descending list
                     // "B" and options 0, the index stays descending on B; with an empty list and
                     // ixDescending passed in, SetOptions fills the list with "A;B".
                     def.SetOptions(options | (def.Options() & ixDescending));
                     def.SetCompression(compression);
                   });
}

TKVDBIndexDef* TKVDBIndexDefs::Find(std::string_view name) const {
  return static_cast<TKVDBIndexDef*>(TIndexDefs::Find(name));
}

// Looks for an index that can serve the given fields, in two passes, so that an exact match
// anywhere in the list beats a longer index defined earlier. Returns null when neither pass finds
// one.
TKVDBIndexDef* TKVDBIndexDefs::GetIndexForFields(std::string_view fields, bool case_insensitive) {
  Update();
  // Descending and expression indexes never qualify. Case-insensitivity is demanded only when
  // asked for; with false, an index of either sort is accepted.
  auto candidate = [&](const TKVDBIndexDef* d) {
    if (d->Options() & (ixDescending | ixExpression)) return false;
    return !case_insensitive || (d->Options() & ixCaseInsensitive);
  };
  for (int i = 0; i < Count(); ++i) {
    TKVDBIndexDef* d = (*this)[i];
    if (candidate(d) && SameName(d->Fields(), fields)) return d;
  }
  // Second pass: the fields may be the leading part of a longer index.
  for (int i = 0; i < Count(); ++i) {
    TKVDBIndexDef* d = (*this)[i];
    const std::string f = d->Fields();
    if (!candidate(d) || f.size() < fields.size() || !SameName(std::string_view(f).substr(0, fields.size()), fields))
      continue;
    // The match must end at a field boundary. "Name" accepts an index on "Name;City" but not one
    // on "NameExt", where the next character is not a separator.
    if (f.size() == fields.size() || f[fields.size()] == ';') return d;
  }
  return nullptr;
}

// Raising counterpart of GetIndexForFields, so callers need no null test. It passes false, so the
// index returned may be case-insensitive.
TKVDBIndexDef* TKVDBIndexDefs::FindIndexForFields(std::string_view fields) {
  TKVDBIndexDef* d = GetIndexForFields(fields, false);
  if (!d) DatabaseErrorFmt("No index for fields '%s'", fields, ErrorComponent());
  return d;
}

// ---------------------------------------------------------------------------
// Descriptor records

FieldDescriptor BuildFieldDescriptor(const TKVDBFieldDef& def, int16_t field_no) {
  // Inverse of DescriptorToFieldDef. The number comes from the caller, and the size goes into the
  // member that the type uses: an ftBCD of size 4 stores decimals 4 and leaves size at its initial
  // value.
  FieldDescriptor d;
  d.number = field_no;
  d.name = Cut(def.Name(), kMaxFieldNameLength);
  const EngineFieldType t = FieldTypeToEngine(def.DataType());
  d.data_type = t.type;
  d.sub_type = t.sub_type;
  if (SizedByLength(def.DataType()))
    d.size = uint16_t(def.Size());
  else if (def.DataType() == ftGuid)
    d.size = 38;
  else if (def.DataType() == ftBCD)
    d.decimals = uint8_t(def.Size());
  d.required = def.Required() ? 1 : 0;
  d.char_case = def.CharCase();
  d.blob_compression = def.Compression();
  d.default_value = Cut(def.DefaultValue(), kMaxTextLength);
  d.min_value = Cut(def.MinValue(), kMaxTextLength);
  d.max_value = Cut(def.MaxValue(), kMaxTextLength);
  d.description = Cut(def.Description(), kMaxTextLength);
  return d;
}

IndexDescriptor BuildIndexDescriptor(std::string_view name, bool full_text, TIndexCompression compression,
                                     std::string_view desc_fields, TIndexOptions options, std::string_view fields,
                                     const TKVDBFieldDefs& field_defs) {
  // Resolves field names to numbers and options to flags. Primary has no flag in the descriptor:
  // BuildTableStructure expresses it by where the descriptor is placed, and DescriptorToIndexDef
  // by index number 0.
  IndexDescriptor d;
  d.name = Cut(name, kMaxFieldNameLength);
  d.descending = (options & ixDescending) ? 1 : 0;
  d.case_insensitive = (options & ixCaseInsensitive) ? 1 : 0;
  d.unique = (options & ixUnique) ? 1 : 0;
  for (const std::string& f : SplitFieldNames(fields)) {
    // Fields beyond the limit are dropped without an error; the test also keeps the write inside
    // the fixed array.
    if (d.field_count >= kMaxIndexFields) break;
    d.fields[d.field_count++] = IndexFieldNumber(f, field_defs);
  }
  size_t walked = 0;
  for (const std::string& f : SplitFieldNames(desc_fields)) {
    if (walked++ >= kMaxIndexFields) break;
    const int16_t number = IndexFieldNumber(f, field_defs);
    // Direction is stored per key position, matched by field number. Fields "A;B;C" numbered 1, 2,
    // 3 with descending list "C" give the marks 0, 0, 1; a descending field that is not in the key
    // marks nothing.
    for (uint32_t i = 0; i < d.field_count; ++i)
      if (d.fields[i] == number) d.field_descending[i] = 1;
  }
  d.compression = compression;
  // The full-text descriptor carries its flag where the index file keeps it.
  d.no_subtree_counts = full_text ? 1 : 0;
  return d;
}

IndexDefValues DescriptorToIndexDef(const IndexDescriptor& d, uint32_t index_no, const TKVDBFieldDefs& defs) {
  IndexDefValues v;
  v.name = d.name;
  // Index number 0 is the primary index, so callers must number the secondary ones from 1.
  if (index_no == 0) v.options |= ixPrimary;
  if (d.descending) v.options |= ixDescending;
  if (d.case_insensitive) v.options |= ixCaseInsensitive;
  if (d.unique) v.options |= ixUnique;
  // The stored count is limited to the array size before it drives the loop.
  const uint32_t count = std::min<uint32_t>(d.field_count, kMaxIndexFields);
  for (uint32_t i = 0; i < count; ++i) {
    bool known = false;
    const std::string name = IndexFieldName(d.fields[i], defs, &known);
    // A number that matches no definition is left out along with its direction, so the two lists
    // stay consistent. With definitions Id, Name, City, the numbers 1 and 3 and marks 0 and 1 give
    // fields "Id;City" and descending list "City".
    if (!known) continue;
    v.fields += (v.fields.empty() ? "" : ";") + name;
    if (d.field_descending[i]) v.desc_fields += (v.desc_fields.empty() ? "" : ";") + name;
  }
  // An unknown compression value is read as none.
  v.compression = d.compression <= icFull ? TIndexCompression(d.compression) : icNone;
  return v;
}

// Gathers all definitions into the form that describes a whole table. The field definitions are
// passed to each index as well, since index descriptors hold field numbers, not names.
TableStructure BuildTableStructure(const TKVDBFieldDefs& field_defs, const TKVDBIndexDefs& index_defs,
                                   std::string_view text_index_fields) {
  TableStructure s;
  for (int i = 0; i < field_defs.Count(); ++i)
    s.fields.push_back(BuildFieldDescriptor(*field_defs[i], field_defs.DescriptorNumber(*field_defs[i])));
  bool primary_seen = false;
  for (int i = 0; i < index_defs.Count(); ++i) {
    const TKVDBIndexDef& def = *index_defs[i];
    IndexDescriptor d = BuildIndexDescriptor(def.Name(), false, def.Compression(), def.DescFields(), def.Options(),
                                             def.Fields(), field_defs);
    if (def.Options() & ixPrimary) {
      // The primary index may stand anywhere in the list, but a second one is refused. With none
      // defined, primary_index keeps its initial state.
      if (primary_seen) DatabaseError("Only one primary index allowed per table", index_defs.ErrorComponent());
      primary_seen = true;
      s.primary_index = d;
    } else {
      // Secondary indexes keep the order of their definitions, with the primary one left out.
      s.secondary_indexes.push_back(d);
    }
  }
  // The full-text index is built whatever the index definitions hold, with a fixed name, full
  // compression, no options and no descending fields.
  s.text_index = BuildIndexDescriptor(kFullTextIndexName, true, icFull, {}, 0, text_index_fields, field_defs);
  return s;
}

}  // namespace kvdb
