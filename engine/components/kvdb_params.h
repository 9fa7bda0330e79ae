// TKVDBParams / TKVDBParam: the parameter list of queries, of
// TKVDBDatabase.ExecuteSQL, of custom function calls and of server
// procedures.
//
// A parameter holds a name, a field type and a value. Parameters of one list
// that share a name (ignoring case) share one type and value: each resolves,
// on first use, the first parameter of its list with its name (ParamRef) and
// reads and writes through it. Any change to the list drops those links.
//
// Each parameter converts itself to the engine's value formats: the native
// value of its field type (GetData / SetData), and the engine type, subtype
// and size it travels with. The list converts itself to and from the
// engine's parameter descriptors and value record (ParamValues), and reads
// one statement of an SQL text at a time, replacing ":name" markers by "?"
// (ParseSQL).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/param_values.h"
#include "platform/db/db_common.h"
#include "platform/db/field.h"
#include "platform/db/stream.h"
#include "platform/db/value.h"

namespace kvdb {

class TKVDBParams;
class TKVDBDataSet;

// An object that can write itself to a stream (a picture): a parameter takes
// its saved bytes as a graphic.
class TStreamPersist {
 public:
  virtual ~TStreamPersist() = default;
  virtual void SaveToStream(db::TStream& stream) const = 0;
};

class TKVDBParam {
 public:
  explicit TKVDBParam(TKVDBParams* collection = nullptr, std::string_view name = {},
                      db::TFieldType type = db::ftUnknown);
  TKVDBParam(const TKVDBParam&) = delete;
  TKVDBParam& operator=(const TKVDBParam&) = delete;

  TKVDBParams* Collection() const { return collection_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);
  // Its Name, or the default a nameless item shows.
  std::string DisplayName() const;

  // ---- through ParamRef ----
  db::TFieldType DataType() const { return Ref().data_type_; }
  // Stores the type and clears the value.
  void SetDataType(db::TFieldType type);
  const db::Value& Value() const { return Ref().value_; }
  // Bound := the value is assigned; an ftUnknown type is derived from the
  // value's kind.
  void SetValue(const db::Value& value);
  bool Bound() const { return Ref().bound_; }
  void SetBound(bool on) { Ref().bound_ = on; }
  // The null flag is set, or the value is NULL or unassigned.
  bool IsNull() const;
  // NULL and unassigned; Bound stays.
  void Clear();
  // The parameter that holds this one's type and value.
  TKVDBParam& Ref() const;

  // ---- typed access (each setter sets the type first) ----
  void SetAsBoolean(bool v);
  void SetAsFloat(double v);
  void SetAsCurrency(double v);
  void SetAsBCD(double v);
  void SetAsInteger(int32_t v);
  void SetAsLargeInt(int64_t v);
  void SetAsWord(uint16_t v);
  void SetAsSmallInt(int16_t v);
  void SetAsDate(double days);  // days since 30 December 1899
  void SetAsTime(double days);
  void SetAsDateTime(double days);
  void SetAsString(std::string_view text);      // ftString
  void SetAsWideString(std::string_view text);  // ftWideString, from Windows-1252 text
  // ftWideString holding UTF-16 text whole (characters beyond Windows-1252
  // included); GetAsString gives its Windows-1252 form ("?" for the others).
  void SetAsWideText(std::u16string_view text);
  // The text as UTF-16: a wide text as it was given, any other text widened;
  // empty for NULL.
  std::u16string GetAsWideText() const;
  void SetAsMemo(std::string_view text);
  void SetAsBlob(std::string_view bytes);
  void SetBlobData(const uint8_t* bytes, size_t length);
  void SetAsBytes(const std::vector<uint8_t>& bytes);  // ftBytes
  // Getters answer False, 0 or the empty text for NULL.
  bool GetAsBoolean() const;
  double GetAsFloat() const;
  double GetAsCurrency() const;
  int32_t GetAsInteger() const;
  int64_t GetAsLargeInt() const;
  double GetAsDateTime() const;
  std::string GetAsString() const;

  // The whole stream becomes the value, of `blob_type`.
  void LoadFromStream(db::TStream& stream, db::TFieldType blob_type);
  // Writes GetAsString at position 0.
  void SaveToStream(db::TStream& stream) const;

  // ---- native value ----
  // Size of the native value of DataType; an unknown type raises "Field '%s'
  // is of an unknown type", a type without native form "Field '%s' is of an
  // unsupported type".
  uint32_t GetDataSize() const;
  // Writes the native value (GetDataSize bytes).
  void GetData(uint8_t* buffer) const;
  // Reads a native value of DataType (`size` bytes available) and sets it
  // through the typed setter of that type.
  void SetData(const uint8_t* buffer, uint32_t size);

  // ---- engine form ----
  uint8_t GetEngineType() const;
  uint8_t GetEngineSubType() const;
  uint32_t GetEngineSize() const;
  void SetEngineType(uint8_t type, uint8_t sub_type);

  void Assign(const TKVDBParam& source);
  // From a field: its type (a memo longer than 512 characters as a string),
  // its value or NULL, Bound, and the field's name.
  void AssignField(const db::TField& field);
  // The field's value becomes this parameter's (NULL clears it).
  void AssignToField(db::TField& field) const;
  // Lines of text become a memo, each line ended by CR LF.
  void Assign(const std::vector<std::string>& lines);
  // A table's or query's records, saved as a table stream, become a BLOB.
  void Assign(TKVDBDataSet& data_set);
  // An object's saved bytes become a graphic.
  void Assign(const TStreamPersist& object);
  // Loads the table stream this parameter holds into a table or query.
  void AssignTo(TKVDBDataSet& data_set) const;
  bool IsEqual(const TKVDBParam& other) const;

 private:
  friend class TKVDBParams;
  // Texts and byte arrays that exceed a value slot travel as BLOBs.
  bool TravelsAsBlob() const;
  [[noreturn]] void TypeError(const char* message) const;

  TKVDBParams* collection_;
  std::string name_;
  db::TFieldType data_type_;
  db::Value value_;
  // The UTF-16 text of a wide value set by SetAsWideText (value_ then holds
  // its Windows-1252 form); any other change of the value drops it.
  std::u16string wide_;
  bool has_wide_ = false;
  bool null_ = true;
  bool bound_ = false;
  mutable TKVDBParam* ref_ = nullptr;
};

class TKVDBParams {
 public:
  // `owner`: the component named in error messages; none for a list made for
  // one call.
  explicit TKVDBParams(const db::TComponent* owner = nullptr) : owner_(owner) {}
  TKVDBParams(const TKVDBParams&) = delete;
  TKVDBParams& operator=(const TKVDBParams&) = delete;

  const db::TComponent* Owner() const { return owner_; }
  int Count() const { return int(items_.size()); }
  // The item's ParamRef.
  TKVDBParam& Items(int index) const;
  TKVDBParam& operator[](int index) const { return Items(index); }
  // The item itself, without ParamRef.
  TKVDBParam& RawItem(int index) const { return *items_.at(size_t(index)); }
  TKVDBParam& Add(std::string_view name = {}, db::TFieldType type = db::ftUnknown);
  void Clear();
  void Delete(int index);

  // The first parameter whose name equals `name` ignoring case, or null.
  TKVDBParam* FindParam(std::string_view name) const;
  // As FindParam; a missing name raises "Parameter '%s' not found".
  TKVDBParam& ParamByName(std::string_view name) const;
  // Each own parameter takes over the value of the source's of its name.
  void AssignValues(const TKVDBParams& source);
  // Copies the list item by item.
  void Assign(const TKVDBParams& source);
  bool IsEqual(const TKVDBParams& other) const;

  // Reads one statement of `sql` from `position` (1-based), moving it past
  // the statement, and answers the statement with every ":name" marker
  // replaced by "?". `line` and `column` follow the text; the statement's
  // own start is put in `statement_line` and `statement_column`. With
  // `create` the list is cleared first and gains a parameter per named
  // marker.
  std::string ParseSQL(std::string_view sql, size_t& position, int32_t& line, int32_t& column, int32_t& statement_line,
                       int32_t& statement_column, bool create);

  // The engine's form: a descriptor per parameter, the value record and the
  // BLOB list. Answers the parameter count; more than 1023 parameters are
  // refused ("Too many parameters").
  int WriteEngineValues(ParamValues& out) const;
  // Clears the list and fills it from the engine's form, checking every
  // descriptor against the record first (a bad one raises the engine's
  // corruption error for parameters, nothing is added).
  void ReadEngineValues(const ParamValues& values);

  // Reads the list from the stored form older programs kept ("Data"): a
  // signed count, then per parameter the name (32-bit length and bytes), the
  // field type ordinal, unless the type is unknown the native value (32-bit
  // length and bytes; BLOB types their raw bytes), a null byte and a bound
  // byte, all little-endian. A count, length or type the bytes do not hold
  // raises "Stream read error" and leaves the list as it was.
  void ReadStoredData(const uint8_t* bytes, size_t size);

  // Drops every item's cached ParamRef (after any change to the list).
  void Changed();

 private:
  const db::TComponent* owner_;
  std::vector<std::unique_ptr<TKVDBParam>> items_;
};

}  // namespace kvdb
