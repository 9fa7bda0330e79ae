// Field and index definition collections.
#include "platform/db/definitions.h"

#include "platform/db/data_set.h"

namespace kvdb::db {

TFieldDef* TFieldDefs::Add(std::string_view name, TFieldType type, int32_t size, bool required) {
  if (name.empty()) DatabaseError("Field name missing", ErrorComponent());
  BeginUpdate();
  TFieldDef* def = InsertNew(-1);
  try {
    def->SetFieldNo(Count());
    def->SetName(name);
    def->SetDataType(type);
    def->SetSize(size);
    def->SetRequired(required);
  } catch (...) {
    Discard(def);
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TFieldDef* TFieldDefs::AddFieldDef() { return InsertNew(-1); }

TFieldDef* TFieldDefs::Find(std::string_view name) const {
  auto* def = static_cast<TFieldDef*>(TDefCollection::Find(name));
  if (!def) DatabaseErrorFmt("Field '%s' not found", name, ErrorComponent());
  return def;
}

TIndexDef* TIndexDefs::Add(std::string_view name, std::string_view fields, TIndexOptions options) {
  BeginUpdate();
  TIndexDef* def = InsertNew(-1);
  try {
    def->SetName(name);
    def->SetFields(fields);
    def->SetOptions(options);
  } catch (...) {
    Discard(def);
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TIndexDef* TIndexDefs::AddIndexDef() { return InsertNew(-1); }

TIndexDef* TIndexDefs::Find(std::string_view name) const {
  auto* def = static_cast<TIndexDef*>(TDefCollection::Find(name));
  if (!def) DatabaseErrorFmt("Index '%s' not found", name, ErrorComponent());
  return def;
}

}  // namespace kvdb::db
