// The item import: one item per record of a delimited text file, its source
// columns mapped to item fields, to the category, location, status and
// condition lists (found or added by their exact text) and to user fields.
// Each record is written whole or not at all.
#pragma once
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvdb {
class TKVDBTable;
namespace db {
class TField;
}
}  // namespace kvdb

namespace korvalo {

class TextSource;

struct ImportMapping {
  QString source;  // the source column's name
  QString target;  // one of ImportTargets()
  // The target's place in ImportTargets() when known. The texts of the item
  // fields are translated captions, and a caption missing from the language
  // table reads differently on its first use: the place keeps the mapping.
  int target_index = -1;
};

// The separator entry of the target list, which maps nothing.
inline constexpr const char* kTargetSeparator = "---------------";
inline constexpr const char* kUdfPrefix = "Korvalo.Udf.";

// Lines per commit. A commit flushes every file it wrote to the disk, which
// costs as much as a few thousand inserts: at one per thousand lines the
// flushes were most of an import's time. Ten thousand keeps them a small share
// and a transaction's changed pages well within memory.
inline constexpr int kImportLinesPerCommit = 10000;

// The target texts in their order: "Korvalo." with the translated captions of
// the item's fields, then, when the UDF table has a row, the separator entry
// and "Korvalo.Udf." with each user field's name.
QStringList ImportTargets();

class ItemImporter {
 public:
  ItemImporter();
  ~ItemImporter();

  // The key of the lookup row of `table` ("category", "location", "status",
  // "condition") whose text is exactly `text`, added when there is none.
  int FindOrAddLookup(const std::string& table, const QString& text);

  // Imports `source` from its first record. `progress(line, lines)` comes
  // before each record and answers false to stop. Empty on success (or when
  // stopped), else the failure, naming the line and the column; the records
  // before it stay imported.
  QString Run(TextSource& source, const std::vector<ImportMapping>& mappings,
              const std::function<bool(int, int)>& progress);
  int Imported() const { return imported_; }

 private:
  std::unique_ptr<kvdb::TKVDBTable> items_;
  std::unique_ptr<kvdb::TKVDBTable> udf_;
  // One lookup table, its keys by their stored text (read once, when the
  // table is first used) and its two fields.
  struct Lookup {
    std::unique_ptr<kvdb::TKVDBTable> table;
    std::unordered_map<std::string, int> keys;
    kvdb::db::TField* text = nullptr;
    kvdb::db::TField* key = nullptr;
  };
  Lookup& OpenLookup(const std::string& table);
  int FindOrAdd(Lookup& lookup, const std::string& stored);

  std::map<std::string, Lookup> lookups_;
  int imported_ = 0;
};

}  // namespace korvalo
