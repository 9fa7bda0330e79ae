// Field and index definitions: what a dataset knows of its structure before
// it has fields (FieldDefs) and which indexes its table offers (IndexDefs).
#pragma once
#include <string>
#include <string_view>

#include "platform/db/collection.h"

namespace kvdb::db {

class TFieldDef : public TNamedItem {
 public:
  using TNamedItem::TNamedItem;
  int32_t FieldNo() const { return field_no_; }
  void SetFieldNo(int32_t n) {
    field_no_ = n;
    Changed();
  }
  TFieldType DataType() const { return data_type_; }
  virtual void SetDataType(TFieldType type) {
    data_type_ = type;
    Changed();
  }
  int32_t Size() const { return size_; }
  virtual void SetSize(int32_t size) {
    size_ = size;
    Changed();
  }
  int32_t Precision() const { return precision_; }
  void SetPrecision(int32_t p) {
    precision_ = p;
    Changed();
  }
  TFieldAttributes Attributes() const { return attributes_; }
  virtual void SetAttributes(TFieldAttributes a) {
    attributes_ = a;
    Changed();
  }
  bool Required() const { return (attributes_ & faRequired) != 0; }
  void SetRequired(bool on) { SetAttributes(on ? (attributes_ | faRequired) : (attributes_ & ~faRequired)); }
  bool InternalCalcField() const { return internal_calc_; }
  void SetInternalCalcField(bool on) {
    internal_calc_ = on;
    Changed();
  }

 private:
  int32_t field_no_ = 0;
  TFieldType data_type_ = ftUnknown;
  int32_t size_ = 0;
  int32_t precision_ = 0;
  TFieldAttributes attributes_ = 0;
  bool internal_calc_ = false;
};

class TFieldDefs : public TDefCollection {
 public:
  using TDefCollection::TDefCollection;
  TFieldDef* operator[](int index) const { return static_cast<TFieldDef*>(ItemAt(index)); }
  // Appends a definition numbered after the last one.
  TFieldDef* Add(std::string_view name, TFieldType type, int32_t size = 0, bool required = false);
  TFieldDef* AddFieldDef();
  // A missing name raises "Field '%s' not found" (with the dataset's name).
  TFieldDef* Find(std::string_view name) const;

 protected:
  // The item kind a collection makes (derived definition collections make theirs).
  virtual std::unique_ptr<TFieldDef> NewItem() { return std::make_unique<TFieldDef>(this); }
  TFieldDef* InsertNew(int index) { return static_cast<TFieldDef*>(Insert(NewItem(), index)); }
};

class TIndexDef : public TNamedItem {
 public:
  using TNamedItem::TNamedItem;
  virtual std::string Fields() const { return fields_; }
  virtual void SetFields(std::string_view fields) {
    fields_ = std::string(fields);
    Changed();
  }
  const std::string& DescFields() const { return desc_fields_; }
  virtual void SetDescFields(std::string_view fields) {
    desc_fields_ = std::string(fields);
    Changed();
  }
  TIndexOptions Options() const { return options_; }
  virtual void SetOptions(TIndexOptions options) {
    options_ = options;
    Changed();
  }

 protected:
  std::string fields_;
  std::string desc_fields_;
  TIndexOptions options_ = 0;
};

class TIndexDefs : public TDefCollection {
 public:
  using TDefCollection::TDefCollection;
  TIndexDef* operator[](int index) const { return static_cast<TIndexDef*>(ItemAt(index)); }
  TIndexDef* Add(std::string_view name, std::string_view fields, TIndexOptions options);
  TIndexDef* AddIndexDef();
  // A missing name raises "Index '%s' not found" (with the dataset's name).
  TIndexDef* Find(std::string_view name) const;

 protected:
  virtual std::unique_ptr<TIndexDef> NewItem() { return std::make_unique<TIndexDef>(this); }
  TIndexDef* InsertNew(int index) { return static_cast<TIndexDef*>(Insert(NewItem(), index)); }
};

}  // namespace kvdb::db
