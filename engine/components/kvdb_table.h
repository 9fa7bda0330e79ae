// TKVDBTable: the dataset over one table of a database.
//
// It opens its own cursor on TableName, orders the records by an index named
// by IndexName or found by IndexFieldNames, follows a master dataset through
// a key range on that index, and offers the table-level operations that work
// without opening the table: whether it exists, create and restructure from
// FieldDefs and IndexDefs, delete, empty, rename, delimited-text import and
// export, and saving to and loading from a stream.
//
// Two lists of field definitions live side by side: the framework's (they
// make the dataset's fields) and the table's own FieldDefs, which carry what
// the engine stores besides (defaults, limits, description, character case,
// compression). Reading the structure fills both from the same descriptors.
//
// A detail table whose master row has a NULL link value (a new master row
// not yet posted) shows no rows, and refuses new rows until the master row is
// posted: such rows would carry a NULL link and be orphans for good.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/kvdb_db_data_set.h"
#include "engine/components/kvdb_definitions.h"
#include "platform/db/data_source.h"

namespace kvdb {

// What a table is created or restructured with besides its definitions.
struct TableCreateOptions {
  uint32_t locale_id = 0;
  uint16_t user_major = 0;
  uint16_t user_minor = 0;
  bool encrypted = false;
  std::string password;
  std::string description;
  uint32_t index_page_size = 4096;
  uint32_t blob_block_size = 512;
  int32_t last_autoinc = -1;                             // none
  std::string text_index_fields;                         // ";"-separated
  const std::vector<std::string>* stop_words = nullptr;  // none: the engine's
  std::string space_chars;
  std::string include_chars;
};

class TKVDBTable : public TKVDBDBDataSet {
 public:
  TKVDBTable();
  ~TKVDBTable() override;

  // ---- properties ----
  const std::string& TableName() const { return table_name_; }
  // A path sets DatabaseName to its folder and keeps the file name.
  void SetTableName(std::string_view name);
  // One stored text: setting either clears the other.
  std::string IndexName() const { return index_is_fields_ ? std::string() : index_text_; }
  void SetIndexName(std::string_view name) { SetIndex(name, false); }
  std::string IndexFieldNames() const { return index_is_fields_ ? index_text_ : std::string(); }
  void SetIndexFieldNames(std::string_view names) { SetIndex(names, !names.empty()); }
  db::TDataSource* MasterSource() const { return master_link_.DataSource(); }
  // A source that follows this table raises "Circular data links are not allowed".
  void SetMasterSource(db::TDataSource* source);
  const std::string& MasterFields() const { return master_link_.FieldNames(); }
  void SetMasterFields(std::string_view names);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool on);
  // The engine-level definitions the table is created and restructured from.
  TKVDBFieldDefs& FieldDefs() { return field_defs_; }
  TKVDBIndexDefs& IndexDefs() { return index_defs_; }
  bool StoreDefs() const { return store_defs_; }
  void SetStoreDefs(bool on) { store_defs_ = on; }
  static constexpr std::string_view kEngineVersion = "4.25 Build 5";
  std::string EngineVersion() const { return std::string(kEngineVersion); }
  void SetEngineVersion(std::string_view) {}

  // ---- table operations ----
  // True while open; false for an empty TableName.
  bool Exists();
  using CreateOptions = TableCreateOptions;
  // From FieldDefs and IndexDefs; the table must be closed.
  void CreateTable(const CreateOptions& options = {});
  // Restructures to FieldDefs and IndexDefs: a definition keeps the number of
  // the field whose values it takes; number 0 is a new field.
  void AlterTable(const CreateOptions& options = {}, bool suppress_backups = false);
  void DeleteTable();
  // Removes every record; needs the table to itself (Exclusive when open).
  void EmptyTable();
  // The table must be closed; TableName follows the new name.
  void RenameTable(std::string_view new_name);
  // Open or closed. `field_names` empty: every field in order.
  uint32_t ImportTable(std::string_view file_name, char delimiter = ',', bool read_headers = false,
                       const std::vector<std::string>& field_names = {}, std::string_view date_format = "yyyy-mm-dd",
                       std::string_view time_format = "hh:nn:ss.zzz", char decimal_separator = '.');
  uint32_t ExportTable(std::string_view file_name, char delimiter = ',', bool write_headers = false,
                       const std::vector<std::string>& field_names = {}, std::string_view date_format = "yyyy-mm-dd",
                       std::string_view time_format = "hh:nn:ss.zzz", char decimal_separator = '.');
  void LoadFromStream(db::TStream& stream) override;
  void SaveToStream(db::TStream& stream) override;

  // ---- structure ----
  // Both field definition lists from the table (open or not).
  void InitFieldDefs();
  // IndexDefs from the table unless they are up to date; the primary index
  // is always listed (the default one with an empty name on "RecordID").
  void UpdateIndexDefs();
  // The master's link fields and this table's fields of the link index.
  void GetDetailLinkFields(std::vector<db::TField*>& master_fields, std::vector<db::TField*>& detail_fields);

  db::TDataSource* GetDataSource() const override { return master_link_.DataSource(); }

  // Besides the filters, the master link is put aside: until RestoreFilter
  // the table does not follow its master and shows the records of no range;
  // afterwards it follows the master's current record again.
  void SaveAndClearFilter() override;
  void RestoreFilter() override;

 protected:
  TDataCursor* CreateCursorHandle(bool& owned) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool GetCanModify() override;
  void DoOnNewRecord() override;
  void DefinitionsChanged() override;
  // Persistent fields the program added find their table fields by name.
  void BindFields() override;

 private:
  void SetIndex(std::string_view text, bool is_field_names);
  // The index name the index text stands for (refreshing IndexDefs when an
  // index is named); empty for the primary index.
  std::string GetIndexParams();
  // A cursor on the bound database for TableName, opened when asked. Needs a
  // DB flag set.
  std::unique_ptr<TDataCursor> CreateTableCursor(bool open, bool exclusive);
  // Runs `work` on the open cursor, else on a temporary one (opened, not
  // exclusive), with the table-operation flag held.
  template <class F>
  auto WithTableCursor(F work);
  // Runs `fill` on the open cursor, else on a temporary one, while the
  // component itself fills the definitions (filling_defs_).
  template <class F>
  void FillDefinitions(F fill);
  void CheckTableName() const;
  // Builds the structure from the definitions (both lists made consistent).
  TableStructure PrepareStructure(const CreateOptions& options, bool alter, int32_t table_highest = 0);
  void PrepareFieldDefs();

  // ---- master/detail ----
  void MasterChanged();
  void MasterDisabled();
  // Applies the master's range to the cursor; false when the link is idle.
  bool CheckMasterRange();
  bool MasterKeyMissing() const;

  std::string table_name_;
  std::string index_text_;
  bool index_is_fields_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool store_defs_ = false;
  bool index_defs_updated_ = false;
  bool master_key_null_ = false;
  bool filling_defs_ = false;  // the component itself fills the definitions
  TKVDBFieldDefs field_defs_;
  TKVDBIndexDefs index_defs_;
  db::TMasterDataLink master_link_;
  TDataCursor* own_cursor_ = nullptr;
  // The master link put aside by SaveAndClearFilter.
  struct SavedMasterLink {
    bool saved = false;
    db::TDataSource* source = nullptr;
    std::string fields;
  };
  SavedMasterLink saved_master_;
  bool master_quiet_ = false;  // the link is being restored: no range work yet
};

}  // namespace kvdb
