// Field and index definition collections.
#include "platform/db/definitions.h"

#include "platform/db/data_set.h"

namespace kvdb::db {

// Builds field and index definitions and looks them up by name. Both Add methods give AddFilled
// two steps, one that appends an empty item and one that sets its properties, while the lookups
// turn the base collection's null answer into a database error, so their callers get a usable
// pointer or an exception.
TFieldDef* TFieldDefs::Add(std::string_view name, TFieldType type, int32_t size, bool required) {
  if (name.empty()) DatabaseError("Field name missing", ErrorComponent());
  return AddFilled([&] { return InsertNew(-1); },
                   [&](TFieldDef& def) {
                     // Count() is read when the filling step runs, not when Add is entered.
                     def.SetFieldNo(Count());
                     def.SetName(name);
                     def.SetDataType(type);
                     def.SetSize(size);
                     // Goes through SetAttributes and touches only the faRequired bit.
                     def.SetRequired(required);
                   });
}

TFieldDef* TFieldDefs::AddFieldDef() { return InsertNew(-1); }

TFieldDef* TFieldDefs::Find(std::string_view name) const {
  auto* def = static_cast<TFieldDef*>(TDefCollection::Find(name));
  if (!def) DatabaseErrorFmt("Field '%s' not found", name, ErrorComponent());
  return def;
}

TIndexDef* TIndexDefs::Add(std::string_view name, std::string_view fields, TIndexOptions options) {
  // Unlike the field version, an empty name is not refused here.
  return AddFilled([&] { return InsertNew(-1); },
                   [&](TIndexDef& def) {
                     def.SetName(name);
                     def.SetFields(fields);
                     def.SetOptions(options);
                   });
}

TIndexDef* TIndexDefs::AddIndexDef() { return InsertNew(-1); }

TIndexDef* TIndexDefs::Find(std::string_view name) const {
  auto* def = static_cast<TIndexDef*>(TDefCollection::Find(name));
  if (!def) DatabaseErrorFmt("Index '%s' not found", name, ErrorComponent());
  return def;
}

}  // namespace kvdb::db
