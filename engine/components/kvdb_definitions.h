// TKVDBFieldDefs and TKVDBIndexDefs: the field and index definitions of a
// table component, with what the engine stores beyond the framework's
// definitions (default, minimum and maximum texts, description, character
// case and BLOB compression per field; key compression per index), and the
// builders and readers of the engine's 768-byte descriptor records.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/table_structure.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "platform/db/definitions.h"

namespace kvdb {

enum TFieldCharCase : uint8_t { fcNoChange = 0, fcLowerCase = 1, fcUpperCase = 2 };
enum TIndexCompression : uint8_t { icNone = 0, icDuplicateByte = 1, icTrailingByte = 2, icFull = 3 };

// Raises "Invalid field size" when `size` (taken as an unsigned 16-bit
// number) does not suit the type: 1..512 for text and byte types, 0..32 for
// BCD (its decimals), 0 for every other type.
void CheckFieldSize(db::TFieldType type, int32_t size);
// The size a definition gets when its type is set.
int32_t DefaultFieldSize(db::TFieldType type);

class TKVDBFieldDef : public db::TFieldDef {
 public:
  using TFieldDef::TFieldDef;
  // Also sets the type's default size.
  void SetDataType(db::TFieldType type) override;
  // Stored first, then checked: a refused size stays stored.
  void SetSize(int32_t size) override;
  const std::string& DefaultValue() const { return default_value_; }
  void SetDefaultValue(std::string_view v) {
    default_value_ = std::string(v);
    Changed();
  }
  const std::string& MinValue() const { return min_value_; }
  void SetMinValue(std::string_view v) {
    min_value_ = std::string(v);
    Changed();
  }
  const std::string& MaxValue() const { return max_value_; }
  void SetMaxValue(std::string_view v) {
    max_value_ = std::string(v);
    Changed();
  }
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view v) {
    description_ = std::string(v);
    Changed();
  }
  TFieldCharCase CharCase() const { return char_case_; }
  void SetCharCase(TFieldCharCase c) {
    char_case_ = c;
    Changed();
  }
  uint8_t Compression() const { return compression_; }
  void SetCompression(uint8_t c) {
    compression_ = c;
    Changed();
  }
  // From another definition (all values) or a framework definition (number,
  // name, type, size, attributes), inside the collection's update bracket.
  void Assign(const db::TFieldDef& source);
  void AssignTo(db::TFieldDef& target) const;

 private:
  std::string default_value_, min_value_, max_value_, description_;
  TFieldCharCase char_case_ = fcNoChange;
  uint8_t compression_ = 0;
};

// What one field descriptor says as definition values.
struct FieldDefValues {
  int32_t field_no = 0;
  std::string name;
  db::TFieldType data_type = db::ftUnknown;
  int32_t size = 0;
  bool required = false;
  std::string default_value, min_value, max_value, description;
  TFieldCharCase char_case = fcNoChange;
  uint8_t compression = 0;
  bool operator==(const FieldDefValues&) const = default;
};
FieldDefValues DescriptorToFieldDef(const FieldDescriptor& descriptor);

class TKVDBFieldDefs : public db::TFieldDefs {
 public:
  // `owner` is the table: errors carry its name.
  TKVDBFieldDefs(db::TDataSet* data_set, db::TComponent* owner) : TFieldDefs(data_set, owner) {}
  TKVDBFieldDef* operator[](int index) const { return static_cast<TKVDBFieldDef*>(ItemAt(index)); }
  TKVDBFieldDef* GetItem(int index) const { return (*this)[index]; }
  TKVDBFieldDef* Add(std::string_view name, db::TFieldType type, int32_t size = 0, bool required = false,
                     std::string_view default_value = {}, std::string_view min_value = {},
                     std::string_view max_value = {}, std::string_view description = {},
                     TFieldCharCase char_case = fcNoChange, uint8_t compression = 0);
  TKVDBFieldDef* AddNumbered(int32_t field_no, std::string_view name, db::TFieldType type, int32_t size = 0,
                             bool required = false, std::string_view default_value = {},
                             std::string_view min_value = {}, std::string_view max_value = {},
                             std::string_view description = {}, TFieldCharCase char_case = fcNoChange,
                             uint8_t compression = 0);
  TKVDBFieldDef* Insert(int index, int32_t field_no, std::string_view name, db::TFieldType type, int32_t size = 0,
                        bool required = false, std::string_view default_value = {}, std::string_view min_value = {},
                        std::string_view max_value = {}, std::string_view description = {},
                        TFieldCharCase char_case = fcNoChange, uint8_t compression = 0);
  TKVDBFieldDef* AddValues(const FieldDefValues& v);
  TKVDBFieldDef* AddFieldDef() { return static_cast<TKVDBFieldDef*>(TFieldDefs::AddFieldDef()); }
  TKVDBFieldDef* InsertFieldDef(int index) { return static_cast<TKVDBFieldDef*>(InsertNew(index)); }
  // A missing name raises "Field '%s' not found" with the table's name.
  TKVDBFieldDef* Find(std::string_view name) const;
  // The number a field of this list carries in descriptors: its own number,
  // or its position (1-based) when it has none yet.
  int16_t DescriptorNumber(const TKVDBFieldDef& def) const;

  // Fills the collection from the table; the table component installs it.
  std::function<void(TKVDBFieldDefs&)> OnUpdate;
  void Update() {
    if (OnUpdate) OnUpdate(*this);
  }

 protected:
  using TFieldDefs::Update;  // the collection's change notification
  std::unique_ptr<db::TFieldDef> NewItem() override { return std::make_unique<TKVDBFieldDef>(this); }

 private:
  TKVDBFieldDef* Make(int index, int32_t field_no, const FieldDefValues& v, bool set_size);
};

class TKVDBIndexDef : public db::TIndexDef {
 public:
  using TIndexDef::TIndexDef;
  // Empty while the definition is an expression index.
  std::string Fields() const override;
  void SetFields(std::string_view fields) override;
  // A non-empty list makes the index descending.
  void SetDescFields(std::string_view fields) override;
  // ixDescending without descending fields makes every field descending.
  void SetOptions(db::TIndexOptions options) override;
  TIndexCompression Compression() const { return compression_; }
  void SetCompression(TIndexCompression c) {
    compression_ = c;
    Changed();
  }
  // The name, or "<Primary>" for the unnamed primary index.
  std::string DisplayName() const override;
  void Assign(const db::TIndexDef& source);
  void AssignTo(db::TIndexDef& target) const;

 private:
  TIndexCompression compression_ = icNone;
};

// What one index descriptor says as definition values.
struct IndexDefValues {
  std::string name;
  std::string fields;
  std::string desc_fields;
  db::TIndexOptions options = 0;
  TIndexCompression compression = icNone;
  bool operator==(const IndexDefValues&) const = default;
};

class TKVDBIndexDefs : public db::TIndexDefs {
 public:
  TKVDBIndexDefs(db::TDataSet* data_set, db::TComponent* owner) : TIndexDefs(data_set, owner) {}
  TKVDBIndexDef* operator[](int index) const { return static_cast<TKVDBIndexDef*>(ItemAt(index)); }
  TKVDBIndexDef* GetItem(int index) const { return (*this)[index]; }
  // A name the collection holds (ignoring case, the empty name too) raises
  // "Duplicate index name '%s'".
  TKVDBIndexDef* Add(std::string_view name, std::string_view fields, db::TIndexOptions options,
                     std::string_view desc_fields = {}, TIndexCompression compression = icNone);
  TKVDBIndexDef* AddValues(const IndexDefValues& v) {
    return Add(v.name, v.fields, v.options, v.desc_fields, v.compression);
  }
  TKVDBIndexDef* AddIndexDef() { return static_cast<TKVDBIndexDef*>(TIndexDefs::AddIndexDef()); }
  TKVDBIndexDef* Find(std::string_view name) const;
  // The first ascending, non-expression index on `fields` (exactly, else as
  // the start of its field list); null when none.
  TKVDBIndexDef* GetIndexForFields(std::string_view fields, bool case_insensitive);
  // As GetIndexForFields; none raises "No index for fields '%s'".
  TKVDBIndexDef* FindIndexForFields(std::string_view fields);

  std::function<void(TKVDBIndexDefs&)> OnUpdate;
  void Update() {
    if (OnUpdate) OnUpdate(*this);
  }

 protected:
  using TIndexDefs::Update;  // the collection's change notification
  std::unique_ptr<db::TIndexDef> NewItem() override { return std::make_unique<TKVDBIndexDef>(this); }
};

// ---- descriptor records ----

// One field descriptor from a definition: name, number, type and subtype,
// size or decimals, required, character case, compression, the texts.
FieldDescriptor BuildFieldDescriptor(const TKVDBFieldDef& def, int16_t field_no);
// One index descriptor. Field names are looked up in `field_defs` ("RecordID"
// and "RecordHash" are the system fields); a missing one raises "Field '%s'
// not found". At most 128 names count.
IndexDescriptor BuildIndexDescriptor(std::string_view name, bool full_text, TIndexCompression compression,
                                     std::string_view desc_fields, db::TIndexOptions options, std::string_view fields,
                                     const TKVDBFieldDefs& field_defs);
// The definition values of the descriptor in slot `index_no`.
IndexDefValues DescriptorToIndexDef(const IndexDescriptor& descriptor, uint32_t index_no,
                                    const TKVDBFieldDefs& field_defs);
// The structure a table is created or restructured with: a field descriptor
// per definition, the primary index (the ixPrimary definition, else the
// default one) in slot 0, the others as secondary indexes, and the full-text
// index over `text_index_fields` (";"-separated, may be empty).
TableStructure BuildTableStructure(const TKVDBFieldDefs& field_defs, const TKVDBIndexDefs& index_defs,
                                   std::string_view text_index_fields = {});

}  // namespace kvdb
