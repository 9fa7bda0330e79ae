// The item import.
#include "app/korvalo/item_import.h"

#include <algorithm>
#include <cstring>

#include "app/common/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/text_source.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_table.h"
#include "platform/ui/text_codec.h"

namespace korvalo {

namespace {

// A text longer than its field holds is refused, naming the field, rather
// than cut to fit.
void RefuseTooLong(const kvdb::db::TField& field, const std::string& stored) {
  if (field.DataType() != kvdb::db::ftString || field.Size() <= 0 || stored.size() <= size_t(field.Size())) return;
  throw std::runtime_error("the value is " + std::to_string(stored.size()) + " characters long, and the field " +
                           field.FieldName() + " holds at most " + std::to_string(field.Size()));
}

}  // namespace

namespace {

using kvdb::ui::FromEngineText;
using kvdb::ui::ToEngineText;

// The item fields in the order of the target list; a lookup names its table.
struct TargetField {
  const char* caption;
  const char* field;
  const char* lookup;
};
constexpr TargetField kTargets[] = {
    {".lblCategory", "ICATEGORY", "category"}, {".lblLocation", "ILOCATION", "location"},
    {".lblStatus", "ISTATUS", "status"},       {".lblCondition", "ICONDITION", "condition"},
    {".lblBarcode", "BARCODE", nullptr},       {".lblName", "ITEMNAME", nullptr},
    {".lblWebsite", "WEBSITE", nullptr},       {".lblCurrentValue", "CURRENTPRICE", nullptr},
    {".lblModel", "MODEL", nullptr},           {".lblQuantity", "QUANTITY", nullptr},
    {".lblDate", "PURCHASEDATE", nullptr},     {".lblManufacturer", "MANUFACTURER", nullptr},
};

QString TargetText(const TargetField& t) {
  return QStringLiteral("Korvalo.") + TranslateText(QString::fromLatin1(t.caption));
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Whether the stored text is plain ASCII without "?": then it reads back as
// the text it came from (a character that cannot be stored becomes "?"), and
// the usual value needs no second conversion to prove it.
bool PlainAscii(const std::string& stored) {
  for (const char c : stored)
    if (uint8_t(c) >= 0x80 || c == '?') return false;
  return true;
}

// Puts ASCII text into `stored` as it stands, in the room it has (ASCII is
// stored alike in every code page and reads back as it was); false, with
// `stored` undefined, when the text holds any other character.
bool StoreAscii(const QString& value, std::string& stored) {
  const qsizetype n = value.size();
  stored.resize(size_t(n));
  const char16_t* units = reinterpret_cast<const char16_t*>(value.constData());
  for (qsizetype i = 0; i < n; ++i) {
    if (units[i] >= 0x80) return false;
    stored[size_t(i)] = char(units[i]);
  }
  return true;
}

// Lines read ahead of the one being imported. An item's record digest is
// most of its insert's work, and the digests of many records are computed
// together several times faster than one by one: the item records of the
// lines ahead are put together first and their digests worked out at once.
constexpr size_t kReadAhead = 32;

}  // namespace

QStringList ImportTargets() {
  QStringList targets;
  for (const TargetField& t : kTargets) targets.append(TargetText(t));
  std::unique_ptr<kvdb::TKVDBTable> udf = NewTable("UDF");
  if (!udf->IsEmpty()) {
    targets.append(QString::fromLatin1(kTargetSeparator));
    for (int i = 0; i < udf->FieldCount(); ++i) {
      const std::string name = udf->Fields(i)->FieldName();
      const std::string upper = UpperAscii(name);
      if (upper == "IUDF" || upper == "IITEM") continue;
      targets.append(QString::fromLatin1(kUdfPrefix) + FromEngineText(name));
    }
  }
  return targets;
}

ItemImporter::ItemImporter() = default;
ItemImporter::~ItemImporter() = default;

ItemImporter::Lookup& ItemImporter::OpenLookup(const std::string& table) {
  Lookup& lookup = lookups_[table];
  if (lookup.table == nullptr) {
    lookup.table = NewTable(table);
    lookup.text = lookup.table->FieldByName(UpperAscii(table));
    lookup.key = lookup.table->FieldByName("I" + UpperAscii(table));
    for (lookup.table->First(); !lookup.table->Eof(); lookup.table->Next())
      lookup.keys.emplace(lookup.text->AsString(), lookup.key->AsInteger());  // the first row of a text wins
  }
  return lookup;
}

int ItemImporter::FindOrAdd(Lookup& lookup, const std::string& stored) {
  if (auto found = lookup.keys.find(stored); found != lookup.keys.end()) return found->second;
  RefuseTooLong(*lookup.text, stored);
  lookup.table->Append();
  try {
    lookup.text->SetAsString(stored);
    lookup.table->Post();
  } catch (...) {
    lookup.table->Cancel();
    throw;
  }
  const int key = lookup.key->AsInteger();
  lookup.keys.emplace(stored, key);
  return key;
}

int ItemImporter::FindOrAddLookup(const std::string& table, const QString& text) {
  return FindOrAdd(OpenLookup(table), ToEngineText(text));
}

QString ItemImporter::Run(TextSource& source, const std::vector<ImportMapping>& mappings,
                          const std::function<bool(int, int)>& progress) {
  imported_ = 0;
  // One resolved mapping of the current import.
  struct Step {
    int column = -1;  // in the source
    QString column_name;
    const TargetField* item = nullptr;
    std::string udf_field;  // when a user field
    // The field written, found once per run rather than by name per line (a
    // user field missing from the table is named when a line reaches it).
    kvdb::db::TField* item_field = nullptr;
    kvdb::db::TField* udf_target = nullptr;
    kvdb::db::TField* ahead_field = nullptr;  // the item field of the records put together ahead
    Lookup* lookup = nullptr;                 // opened at the first line that needs it
  };
  std::vector<Step> steps;
  const QString udf_prefix = QString::fromLatin1(kUdfPrefix);
  for (const ImportMapping& m : mappings) {
    Step step;
    step.column = int(source.ColumnNames().indexOf(m.source));
    step.column_name = m.source;
    if (step.column < 0) return QStringLiteral("The file has no column \"%1\".").arg(m.source);
    if (m.target_index >= 0 && m.target_index < int(std::size(kTargets))) {
      step.item = &kTargets[m.target_index];
    } else if (m.target.contains(udf_prefix, Qt::CaseInsensitive)) {
      QString name = m.target;
      name.remove(udf_prefix, Qt::CaseInsensitive);
      step.udf_field = ToEngineText(name);
    } else {
      for (const TargetField& t : kTargets)
        if (TargetText(t) == m.target) step.item = &t;
      if (step.item == nullptr) continue;  // the separator entry
    }
    steps.push_back(std::move(step));
  }

  if (items_ == nullptr) items_ = NewTable("ITEM");
  if (udf_ == nullptr) udf_ = NewTable("UDF");
  for (Step& step : steps) {
    if (step.item != nullptr)
      step.item_field = items_->FieldByName(step.item->field);
    else
      step.udf_target = udf_->FindField(step.udf_field);
  }
  kvdb::db::TField* const item_key = items_->FieldByName("IITEM");
  kvdb::db::TField* udf_item = udf_->FindField("IITEM");
  std::vector<std::string> values(steps.size());
  const int lines = source.RecordCount();
  QString error;
  if (!source.First(&error)) return error;

  // The lines read ahead, with their mapped values (ASCII ones already as
  // stored, the others as read); a line whose reading on failed carries the
  // failure, reported once the line is imported. A ring, reused line after
  // line.
  struct AheadValue {
    bool ascii = false;
    std::string stored;  // when ascii
    QString text;        // when not
  };
  struct AheadLine {
    int line = 0;
    int value_count = 0;
    std::vector<AheadValue> values;  // by step
    QString next_error;
  };
  std::vector<AheadLine> ring(kReadAhead);
  for (AheadLine& a : ring) a.values.resize(steps.size());
  size_t ring_first = 0, ring_count = 0;
  const auto ahead = [&](size_t i) -> AheadLine& { return ring[(ring_first + i) % kReadAhead]; };
  bool reading_stopped = false;
  size_t hinted = 0;         // lines at the front of the ring whose item records are prepared
  size_t next_prepared = 0;  // the front line's record among them
  // The item records of the lines ahead are put together in a second item
  // dataset that never posts, its fields set as the import sets the real
  // ones; a line it cannot put together (a lookup text not yet stored, a
  // value the import will refuse) ends the run of prepared records there.
  // Without it (a table that refuses the append) the lines go in one by one
  // and fail as they always did.
  std::unique_ptr<kvdb::TKVDBTable> ahead_items;
  // The new record before any field is set: each line starts from it, as
  // each of the import's own appends does.
  std::vector<uint8_t> new_record;
  try {
    ahead_items = NewTable("ITEM");
    for (Step& step : steps)
      if (step.item != nullptr) step.ahead_field = ahead_items->FieldByName(step.item->field);
    ahead_items->Append();
    new_record.assign(ahead_items->ActiveRecordBytes(),
                      ahead_items->ActiveRecordBytes() + ahead_items->RecordBytesSize());
  } catch (...) {
    ahead_items.reset();
  }
  struct CancelAhead {
    std::unique_ptr<kvdb::TKVDBTable>& table;
    ~CancelAhead() {
      try {
        if (table) table->Cancel();
      } catch (...) {
      }
    }
  } cancel_ahead{ahead_items};
  std::vector<std::vector<uint8_t>> ahead_records(kReadAhead);
  std::string converted;
  const auto put_together = [&](const AheadLine& a) {
    ahead_items->SetActiveRecordBytes(new_record.data());
    for (size_t i = 0; i < steps.size(); ++i) {
      Step& step = steps[i];
      if (step.column >= a.value_count) throw std::runtime_error("short line");
      const AheadValue& value = a.values[i];
      const std::string* stored = &value.stored;
      if (!value.ascii) {
        converted = ToEngineText(value.text);
        if (!PlainAscii(converted) && FromEngineText(converted) != value.text) throw std::runtime_error("not storable");
        stored = &converted;
      }
      if (step.item == nullptr) continue;
      kvdb::db::TField* field = step.ahead_field;
      if (step.item->lookup == nullptr) {
        if (stored->empty()) {
          field->Clear();
        } else {
          RefuseTooLong(*field, *stored);
          field->SetAsString(*stored);
        }
      } else if (!stored->empty()) {
        if (step.lookup == nullptr) step.lookup = &OpenLookup(step.item->lookup);
        const auto found = step.lookup->keys.find(*stored);
        if (found == step.lookup->keys.end()) throw std::runtime_error("new lookup text");
        field->SetAsInteger(found->second);
      }
    }
  };
  const auto read_ahead = [&] {
    while (ring_count < kReadAhead && !reading_stopped && !source.Eof()) {
      AheadLine& a = ahead(ring_count);
      a.line = source.RecNo();
      a.value_count = source.ValueCount();
      for (size_t i = 0; i < steps.size(); ++i) {
        AheadValue& value = a.values[i];
        value.text.clear();
        if (steps[i].column >= a.value_count) continue;
        const QString text = source.Value(steps[i].column);
        value.ascii = StoreAscii(text, value.stored);
        if (!value.ascii) value.text = text;
      }
      a.next_error.clear();
      QString next_error;
      if (!source.Next(&next_error) && !next_error.isEmpty()) {
        a.next_error = next_error;
        reading_stopped = true;
      }
      ++ring_count;
    }
    hinted = 0;
    if (ahead_items == nullptr) return;
    const uint32_t size = ahead_items->RecordBytesSize();
    std::vector<const uint8_t*> records;
    try {
      for (size_t i = 0; i < ring_count; ++i) {
        try {
          put_together(ahead(i));
        } catch (...) {
          break;
        }
        std::vector<uint8_t>& record = ahead_records[i];
        const uint8_t* bytes = ahead_items->ActiveRecordBytes();
        record.assign(bytes, bytes + size);
        records.push_back(record.data());
      }
      items_->PrepareAppends(records);
      hinted = records.size();
    } catch (...) {
      // Only the time it saves is lost: each line goes in by its fields.
    }
  };
  // Rows are committed in batches rather than one flush per row; whatever
  // ends the run, the lines imported so far are committed.
  kvdb::TKVDBDatabase& db = dm->KVDBDatabase1;
  const bool own_transaction = !db.InTransaction();
  // The transaction takes the tables this import can write: a lookup table
  // it names but never uses would be opened at every start and closed again
  // at every commit.
  std::vector<std::string> written_tables = {"ITEM", "UDF"};
  for (const Step& step : steps) {
    if (step.item == nullptr || step.item->lookup == nullptr) continue;
    const std::string table = UpperAscii(step.item->lookup);
    if (std::find(written_tables.begin(), written_tables.end(), table) == written_tables.end())
      written_tables.push_back(table);
  }
  struct Batch {
    kvdb::TKVDBDatabase& db;
    bool own;
    const std::vector<std::string>& tables;
    void Start() {
      if (own) db.StartTransaction(tables);
    }
    void Commit() {
      if (own && db.InTransaction()) db.Commit();
    }
    ~Batch() {
      try {
        Commit();
      } catch (...) {
        if (db.InTransaction()) db.Rollback();
      }
    }
  } batch{db, own_transaction, written_tables};
  batch.Start();
  int in_batch = 0;
  while (ring_count > 0 || (!reading_stopped && !source.Eof())) {
    if (hinted == 0) {
      read_ahead();
      next_prepared = 0;
    }
    const AheadLine& a = ahead(0);
    // A line put together ahead passed every check the first two passes
    // make: its record is taken whole rather than field by field.
    const uint8_t* prepared = hinted > 0 ? ahead_records[next_prepared].data() : nullptr;
    if (++in_batch > kImportLinesPerCommit) {
      batch.Commit();
      batch.Start();
      in_batch = 1;
    }
    const int line = a.line;
    if (progress && !progress(line, lines)) return QString();
    const Step* current = nullptr;
    bool item_open = false;
    bool udf_open = false;
    try {
      items_->Append();
      item_open = true;
      // The new record the line was put together from, or it is set field by
      // field after all.
      if (prepared != nullptr && std::memcmp(items_->ActiveRecordBytes(), new_record.data(), new_record.size()) != 0)
        prepared = nullptr;
      // Item fields first, then the lookups, then the user fields: a value
      // that a field refuses stops the line before anything of it is stored.
      // Each value is read and converted once, in the first pass.
      for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        current = &step;
        // A line with fewer fields than are mapped is refused like any
        // other bad line, not imported half empty.
        if (step.column >= a.value_count)
          throw std::runtime_error("the line has " + std::to_string(a.value_count) +
                                   " fields, fewer than the mapping reads");
        const AheadValue& value = a.values[i];
        std::string& stored = values[i];
        if (value.ascii) {
          stored = value.stored;
        } else {
          stored = ToEngineText(value.text);
          if (!PlainAscii(stored) && FromEngineText(stored) != value.text)
            throw std::runtime_error("the text holds characters that cannot be stored");
        }
        if (step.item != nullptr && step.item->lookup == nullptr && prepared == nullptr) {
          kvdb::db::TField* field = step.item_field;
          if (stored.empty()) {
            field->Clear();
          } else {
            RefuseTooLong(*field, stored);
            field->SetAsString(stored);
          }
        }
      }
      if (prepared != nullptr) items_->SetActiveRecordBytes(prepared);
      for (size_t i = 0; i < steps.size() && prepared == nullptr; ++i) {
        Step& step = steps[i];
        current = &step;
        if (step.item != nullptr && step.item->lookup != nullptr && !values[i].empty()) {
          if (step.lookup == nullptr) step.lookup = &OpenLookup(step.item->lookup);
          step.item_field->SetAsInteger(FindOrAdd(*step.lookup, values[i]));
        }
      }
      for (size_t i = 0; i < steps.size(); ++i) {
        Step& step = steps[i];
        current = &step;
        if (step.item != nullptr || values[i].empty()) continue;
        if (!udf_open) {
          udf_->Append();
          udf_open = true;
        }
        if (step.udf_target == nullptr) step.udf_target = udf_->FieldByName(step.udf_field);
        RefuseTooLong(*step.udf_target, values[i]);
        step.udf_target->SetAsString(values[i]);
      }
      current = nullptr;
      items_->Post();
      item_open = false;
      if (udf_open) {
        if (udf_item == nullptr) udf_item = udf_->FieldByName("IITEM");
        udf_item->SetAsInteger(item_key->AsInteger());
        try {
          udf_->Post();
        } catch (...) {
          items_->Delete();  // keep the line whole
          throw;
        }
        udf_open = false;
      }
    } catch (const std::exception& e) {
      if (item_open) items_->Cancel();
      if (udf_open) udf_->Cancel();
      QString where = QStringLiteral("Line %1").arg(line);
      if (current != nullptr)
        where += QStringLiteral(", column %1 (%2)").arg(current->column + 1).arg(current->column_name);
      return where + QStringLiteral(": ") + QString::fromUtf8(e.what());
    }
    ++imported_;
    if (!a.next_error.isEmpty()) return a.next_error;
    ring_first = (ring_first + 1) % kReadAhead;
    --ring_count;
    if (hinted > 0) {
      --hinted;
      ++next_prepared;
    }
  }
  return QString();
}

}  // namespace korvalo
