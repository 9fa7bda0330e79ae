// The inventory program's item list against SQLite running the same query.
//
// One database of 10,000 items (1,000 with --quick): every lookup list
// filled, half the items with a picture of 8 KiB, a UDF row with three user
// fields for every other item. The engine side opens the program's data
// module on it and the item list query `qryMain` shown in the windows' table
// model (DataSetTableModel, filled by the same walk of the dataset as the
// main window's grouping grid), reads every cell of the model, then
// refreshes (close and open, as the main window's refresh does) and reads
// every cell again. The SQLite side holds the same tables
// and rows and runs the same SQL text, fills a table model of the same kind
// with the rows (a vector of QVariant per row) and reads every cell, then
// runs the statement again for the refresh.
//
// Each side of each repetition runs in a process of its own, warm, the two
// sides alternating which goes first. Both report the rows and an
// order-insensitive checksum of each row's ID, item name and category text;
// the run stops when they differ.
//
//   bench_korvalo [--quick] [--reps N]
#include <sqlite3.h>

#include <QAbstractTableModel>
#include <QCoreApplication>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/korvalo/data_module.h"
#include "app/korvalo/schema.h"
#include "bench/support/harness.h"
#include "bench/support/sqlite_db.h"
#include "engine/components/kvdb_engine.h"
#include "engine/core/engine_error.h"
#include "platform/ui/data_set_model.h"

namespace {

using namespace kvbench;
using kvdb::db::TFieldType;

// The limit holds for one child process at a time: the build and each side of each repetition get
// the full span anew.
constexpr int kTimeoutSeconds = 1800;
constexpr int kPictureBytes = 8 * 1024;
const char* const kUserColumns[] = {"COLOUR", "ROOM", "NOTE"};

// ---- the data, the same for both sides ----

struct Item {
  // The first six are 1-based row numbers in the lookup tables, while quantity is a plain count.
  // They join correctly only while those tables are filled from empty, so that their rows are
  // numbered 1, 2, 3 and so on.
  int category, location, warranty, status, condition, purchase_from, quantity;
  std::string name, serial, manufacturer, model, barcode, website, description;
  double price, current;
  bool insured;
  bool picture;
  bool udf;
};

// The seed is fixed and the output of mt19937 is set by the C++ standard, so the same count gives
// the same items on each run. All fields draw from one generator: an added, dropped or moved draw
// changes the values that come after it.
std::vector<Item> MakeItems(int count) {
  std::mt19937 rng(20241213);
  // Gives 1 to n: for n = 20 the remainder is 0 to 19, and one is added. The limits used below
  // must not exceed the row counts of the lookup tables, or an item would point at a row that does
  // not exist.
  auto pick = [&](int n) { return int(rng() % uint32_t(n)) + 1; };
  static const char* const kMakers[] = {"Acme", "Bosch", "Canon", "Dell", "Epson", "Fluke", "Garmin", "HP"};
  std::vector<Item> items;
  items.reserve(size_t(count));
  for (int i = 1; i <= count; ++i) {
    Item it;
    it.category = pick(20);
    it.location = pick(10);
    it.warranty = pick(3);
    it.status = pick(4);
    it.condition = pick(4);
    it.purchase_from = pick(10);
    it.quantity = pick(5);
    it.name = "Item " + std::to_string(i) + " " + std::to_string(rng() % 100000);
    it.serial = "SN" + std::to_string(rng());
    it.manufacturer = kMakers[rng() % 8];
    it.model = "M-" + std::to_string(rng() % 1000);
    // The generator yields at most 4294967295, so the sum stays between 1000000000 and 5294967295
    // and has ten digits throughout. The ull suffix keeps the addition in 64 bits, where it cannot
    // wrap.
    it.barcode = std::to_string(1000000000ull + rng());
    it.website = "www.example.com/" + std::to_string(i);
    it.description = "Bought for the office, room " + std::to_string(pick(40));
    // Drawn in cents, 0 to 199999, which gives prices from 0.00 to 1999.99.
    it.price = double(rng() % 200000) / 100.0;
    it.current = it.price * 0.8;
    it.insured = (i % 3) == 0;
    // Even items get a picture and odd ones a UDF row, so an item has one or the other and not
    // both. Item 6 is insured with a picture, item 9 insured with user fields.
    it.picture = (i % 2) == 0;
    it.udf = (i % 2) == 1;
    items.push_back(std::move(it));
  }
  return items;
}

// The item number is the seed, so both builders get identical bytes for an item without the
// pictures being held in memory together; 5,000 of them would take about 40 MB.
std::vector<uint8_t> PictureBytes(int item) {
  std::vector<uint8_t> bytes(kPictureBytes);
  std::mt19937 rng{static_cast<uint32_t>(item)};
  for (auto& b : bytes) b = uint8_t(rng());
  bytes[0] = 0xFF, bytes[1] = 0xD8;  // looks like a JPEG
  return bytes;
}

// In these tables the text column bears the name of the table, so one string serves as both for
// the two builders.
struct LookupList {
  const char* table;
  int rows;
};
// The counts go with the limits in MakeItems: 20 categories for pick(20), 4 states for pick(4).
// PURCHASEMETHOD is filled as well, although the items made here are given no purchase method.
const LookupList kLookups[] = {
    {"CATEGORY", 20}, {"PURCHASEFROM", 10}, {"STATUS", 4}, {"CONDITION", 4}, {"PURCHASEMETHOD", 3}};

// ---- engine side ----

void UseHome(const std::string& dir) { setenv("KORVALO_HOME", (dir + "/home").c_str(), 1); }

// Fills the engine's database through the program's own table objects, in the same row order as
// BuildSqlite. The home folder is set and created before the engine and the data module come up,
// and RunEngine later points at the same folder.
void BuildEngine(const std::string& dir, const std::vector<Item>& items) {
  UseHome(dir);
  std::filesystem::create_directories(dir + "/home");
  kvdb::GetEngineComponent();
  korvalo::CreateDataModule();
  kvdb::TKVDBDatabase& db = korvalo::dm->KVDBDatabase1;
  // The user columns must exist before the UDF table is opened further down, since its rows are
  // written to them by name. BuildSqlite appends the same three to its own table, and the two
  // lists have to stay alike.
  for (const char* column : {"COLOUR varchar(20)", "ROOM integer", "NOTE varchar(40)"})
    db.ExecuteSQL(std::string("alter table udf add column ") + column);
  for (const LookupList& l : kLookups) {
    auto t = korvalo::NewTable(l.table);
    for (int i = 1; i <= l.rows; ++i) {
      t->Append();
      // Gives texts such as "CATEGORY 7". The category text goes into the checksum, so BuildSqlite
      // has to spell it in exactly the same way.
      t->FieldByName(l.table)->SetAsString(std::string(l.table) + " " + std::to_string(i));
      t->Post();
    }
  }
  {
    // LOCATION and WARRANTY stand apart from the list above because their texts do not follow its
    // pattern: "Room 3", or 730 days with the caption "2 year".
    auto t = korvalo::NewTable("LOCATION");
    for (int i = 1; i <= 10; ++i) {
      t->Append();
      t->FieldByName("LOCATION")->SetAsString("Room " + std::to_string(i));
      t->Post();
    }
    auto w = korvalo::NewTable("WARRANTY");
    for (int i = 1; i <= 3; ++i) {
      w->Append();
      w->FieldByName("DAYS")->SetAsInteger(365 * i);
      w->FieldByName("CAPTION")->SetAsString(std::to_string(i) + " year");
      w->Post();
    }
  }
  auto item = korvalo::NewTable("ITEM");
  auto images = korvalo::NewTable("IMAGES");
  auto udf = korvalo::NewTable("UDF");
  // Counts along with the key that ITEM gives its rows, the first being 1, so that pictures and
  // user rows can name their item without reading the key back. This holds only while ITEM starts
  // out empty and no item is skipped.
  int id = 0;
  for (const Item& it : items) {
    ++id;
    item->Append();
    item->FieldByName("ICATEGORY")->SetAsInteger(it.category);
    item->FieldByName("ILOCATION")->SetAsInteger(it.location);
    item->FieldByName("IWARRANTY")->SetAsInteger(it.warranty);
    item->FieldByName("ISTATUS")->SetAsInteger(it.status);
    item->FieldByName("ICONDITION")->SetAsInteger(it.condition);
    item->FieldByName("IPURCHASEFROM")->SetAsInteger(it.purchase_from);
    item->FieldByName("QUANTITY")->SetAsInteger(it.quantity);
    item->FieldByName("ITEMNAME")->SetAsString(it.name);
    item->FieldByName("SERIALNUMBER")->SetAsString(it.serial);
    item->FieldByName("MANUFACTURER")->SetAsString(it.manufacturer);
    item->FieldByName("MODEL")->SetAsString(it.model);
    item->FieldByName("BARCODE")->SetAsString(it.barcode);
    item->FieldByName("WEBSITE")->SetAsString(it.website);
    item->FieldByName("DESCRIPTION")->SetAsString(it.description);
    item->FieldByName("PURCHASEPRICE")->SetAsCurrency(it.price);
    item->FieldByName("CURRENTPRICE")->SetAsCurrency(it.current);
    item->FieldByName("INSURED")->SetAsBoolean(it.insured);
    item->Post();
    if (it.picture) {
      images->Append();
      images->FieldByName("IITEM")->SetAsInteger(id);
      images->FieldByName("CAPTION")->SetAsString("front");
      images->FieldByName("IMAGE")->SetAsBytes(PictureBytes(id));
      images->Post();
    }
    if (it.udf) {
      udf->Append();
      udf->FieldByName("IITEM")->SetAsInteger(id);
      // Only odd numbers come here, so the remainder is 1 or 3: items 1, 5 and 9 are red, items 3,
      // 7 and 11 blue.
      udf->FieldByName("COLOUR")->SetAsString(id % 4 == 1 ? "red" : "blue");
      udf->FieldByName("ROOM")->SetAsInteger(id % 40);
      udf->FieldByName("NOTE")->SetAsString("checked");
      udf->Post();
    }
  }
  // The tables are let go before the data module and the engine are taken down, the reverse of the
  // order in which they came up.
  item.reset();
  images.reset();
  udf.reset();
  korvalo::FreeDataModule();
  kvdb::FinalizeEngineComponent();
}

// ---- SQLite side ----

std::string SqliteType(const korvalo::FieldDefinition& f) {
  switch (f.type) {
    // In SQLite this makes the column another name for the rowid, so inserts that leave it out
    // number the rows from 1. The item numbers in IMAGES and UDF and the lookup numbers in ITEM
    // rest on that.
    case kvdb::db::ftAutoInc: return "integer primary key";
    case kvdb::db::ftString: return "varchar(" + std::to_string(f.size) + ")";
    case kvdb::db::ftMemo: return "text";
    case kvdb::db::ftBlob: return "blob";
    case kvdb::db::ftCurrency:
    case kvdb::db::ftDate: return "real";
    default: return "integer";
  }
}

sqlite3* OpenSqlite(const std::string& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/items.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open SQLite");
  // A negative cache size is counted in KiB, so this is 2 MiB. The setting belongs to the
  // connection and is not stored in the file, so it has to be made at each opening.
  SqliteExec(db, "pragma cache_size=-2048");
  return db;
}

void BuildSqlite(const std::string& dir, const std::vector<Item>& items) {
  sqlite3* db = OpenSqlite(dir);
  // One transaction spans the tables and all the rows. Without it each insert would commit on its
  // own, and the build would wait for the disk thousands of times.
  SqliteExec(db, "begin");
  for (const korvalo::TableDefinition& table_def : korvalo::SchemaTables()) {
    std::string sql = "create table \"" + table_def.name + "\" (";
    for (size_t i = 0; i < table_def.fields.size(); ++i)
      sql += (i ? ", \"" : "\"") + table_def.fields[i].name + "\" " + SqliteType(table_def.fields[i]);
    // The user columns are not part of the schema definition, so they are added by hand, as
    // BuildEngine does with its alter table statements.
    if (table_def.name == "UDF") sql += ", COLOUR varchar(20), ROOM integer, NOTE varchar(40)";
    SqliteExec(db, sql + ")");
    // The primary index is left out because the integer primary key already serves as one. Index
    // names are shared across a whole SQLite database, hence the table name in front. The quotes
    // go round the entire fields string, so it has to name a single column.
    for (const korvalo::IndexDefinition& x : table_def.indexes)
      if (!(x.options & kvdb::db::ixPrimary))
        SqliteExec(db, "create index \"" + table_def.name + "_" + x.name + "\" on \"" + table_def.name + "\" (\"" +
                           x.fields + "\")");
  }
  // No ID is given in the lookup inserts, so the rows are numbered in the order of the loop and
  // match the numbers drawn in MakeItems.
  for (const LookupList& l : kLookups)
    for (int i = 1; i <= l.rows; ++i)
      SqliteExec(db, std::string("insert into ") + l.table + " (" + l.table + ") values ('" + l.table + " " +
                         std::to_string(i) + "')");
  for (int i = 1; i <= 10; ++i)
    SqliteExec(db, "insert into LOCATION (LOCATION) values ('Room " + std::to_string(i) + "')");
  for (int i = 1; i <= 3; ++i)
    SqliteExec(db, "insert into WARRANTY (DAYS, CAPTION) values (" + std::to_string(365 * i) + ", '" +
                       std::to_string(i) + " year')");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into ITEM (ICATEGORY, ILOCATION, IWARRANTY, ISTATUS, ICONDITION, IPURCHASEFROM, "
                     "QUANTITY, "
                     "ITEMNAME, SERIALNUMBER, MANUFACTURER, MODEL, BARCODE, WEBSITE, DESCRIPTION, PURCHASEPRICE, "
                     "CURRENTPRICE, INSURED) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &ins, nullptr);
  sqlite3_stmt* img = nullptr;
  sqlite3_prepare_v2(db, "insert into IMAGES (IITEM, CAPTION, IMAGE) values (?, 'front', ?)", -1, &img, nullptr);
  sqlite3_stmt* udf = nullptr;
  sqlite3_prepare_v2(db, "insert into UDF (IITEM, COLOUR, ROOM, NOTE) values (?, ?, ?, 'checked')", -1, &udf, nullptr);
  int id = 0;
  for (const Item& it : items) {
    ++id;
    // SQLite numbers parameters from 1. The seven integers take 1 to 7, the seven texts 8 to 14,
    // the prices 15 and 16 and the insured flag 17, so the order here must follow the column list
    // of the statement.
    int k = 1;
    for (int v : {it.category, it.location, it.warranty, it.status, it.condition, it.purchase_from, it.quantity})
      sqlite3_bind_int(ins, k++, v);
    for (const std::string* s :
         {&it.name, &it.serial, &it.manufacturer, &it.model, &it.barcode, &it.website, &it.description})
      sqlite3_bind_text(ins, k++, s->c_str(), int(s->size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, k++, it.price);
    sqlite3_bind_double(ins, k++, it.current);
    sqlite3_bind_int(ins, k++, it.insured);
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("SQLite insert failed");
    // A statement that has been stepped must be reset before new values can be bound to it for the
    // next item.
    sqlite3_reset(ins);
    if (it.picture) {
      const std::vector<uint8_t> bytes = PictureBytes(id);
      sqlite3_bind_int(img, 1, id);
      // The bytes are gone at the end of this block while the binding outlives it, so SQLite is
      // told to take its own copy.
      sqlite3_bind_blob(img, 2, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_step(img);
      sqlite3_reset(img);
    }
    if (it.udf) {
      sqlite3_bind_int(udf, 1, id);
      // These literals live as long as the program, so no copy is needed; the length of -1 makes
      // SQLite read up to the closing zero.
      sqlite3_bind_text(udf, 2, id % 4 == 1 ? "red" : "blue", -1, SQLITE_STATIC);
      sqlite3_bind_int(udf, 3, id % 40);
      sqlite3_step(udf);
      sqlite3_reset(udf);
    }
  }
  // The statements go before the connection, as sqlite3_close refuses to close one that still has
  // open statements.
  sqlite3_finalize(ins);
  sqlite3_finalize(img);
  sqlite3_finalize(udf);
  SqliteExec(db, "commit");
  sqlite3_close(db);
}

// A table model over rows of values, as a program on SQLite would fill one.
class RowsModel : public QAbstractTableModel {
 public:
  std::vector<QString> headers;
  std::vector<std::vector<QVariant>> rows;
  // Clears the rows and lets `fill` append the new ones between the two reset signals, so attached
  // views drop their old indexes. The headers are kept from one fill to the next.
  void Reset(std::function<void()> fill) {
    beginResetModel();
    rows.clear();
    fill();
    endResetModel();
  }
  int rowCount(const QModelIndex& = QModelIndex()) const override { return int(rows.size()); }
  // The width comes from the headers alone, and data() indexes the rows without a check. A fill
  // must therefore give each row as many values as there are headers.
  int columnCount(const QModelIndex& = QModelIndex()) const override { return int(headers.size()); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    return rows[size_t(index.row())][size_t(index.column())];
  }
};

// ---- the measured work ----

struct Result {
  double open_ms = 0, refresh_ms = 0;
  // Processor time and minor page faults over the same spans.
  double open_cpu_ms = 0, refresh_cpu_ms = 0;
  long open_faults = 0, refresh_faults = 0;
  long rows = 0;
  uint64_t sum = 0;
};

// Reads every cell as a view would; the checksum takes ID, item name and
// category text of each row, summed so that the order does not count.
uint64_t ReadModel(const QAbstractItemModel& model, long& rows) {
  uint64_t sum = 0;
  rows = model.rowCount();
  for (int r = 0; r < model.rowCount(); ++r) {
    // Each row has its own checksum, so the order of cells inside a row counts, while adding the
    // row values together (wrapping at 64 bits) makes the order of rows irrelevant.
    Checksum row;
    for (int c = 0; c < model.columnCount(); ++c) {
      const QVariant v = model.data(model.index(r, c), Qt::DisplayRole);
      Keep(v);
      // Relies on the query giving ID, item name and category text as its first three columns.
      // Later cells add nothing to the sum but are still fetched, because the time of a full read
      // is what is measured.
      if (c < 3) {
        // Going through text makes the sides comparable even where their variants hold different
        // number types: an ID of 42 is "42" either way, and a null gives an empty text.
        const QByteArray text = v.toString().toUtf8();
        row.AddBytes(text.constData(), size_t(text.size()));
        // The length marks where a cell ends. Without it "ab" followed by "c" would add the same
        // bytes as "a" followed by "bc"; with it the lengths 2, 1 and 1, 2 tell them apart.
        row.Add(uint64_t(text.size()));
      }
    }
    sum += row.Value();
  }
  return sum;
}

// Times the opening (`open_rows`, then every cell read) and a refresh
// (`refresh_rows`, then every cell read again) of the model into `r`; a
// refresh that reads other rows than the opening is a fault.
template <class Open, class Refresh>
void TimeOpenAndRefresh(const QAbstractItemModel& model, Result& r, Open open_rows, Refresh refresh_rows) {
  Stopwatch open;
  // Processor time and faults are sampled before the stopwatch starts and after it stops, so
  // taking the samples does not count towards the wall time.
  double c0 = CpuMs();
  long f0 = MinorFaults();
  open.Start();
  open_rows();
  // The checksum work lies inside the timed span, in the opening and the refresh and on both sides
  // alike.
  r.sum = ReadModel(model, r.rows);
  open.Stop();
  r.open_cpu_ms = CpuMs() - c0;
  r.open_faults = MinorFaults() - f0;
  Stopwatch refresh;
  c0 = CpuMs();
  f0 = MinorFaults();
  refresh.Start();
  refresh_rows();
  long rows = 0;
  const uint64_t again = ReadModel(model, rows);
  refresh.Stop();
  r.refresh_cpu_ms = CpuMs() - c0;
  r.refresh_faults = MinorFaults() - f0;
  if (again != r.sum || rows != r.rows) throw std::runtime_error("the refresh gave other rows");
  r.open_ms = open.Ms();
  r.refresh_ms = refresh.Ms();
}

Result RunEngine(const std::string& dir) {
  UseHome(dir);
  kvdb::GetEngineComponent();
  korvalo::CreateDataModule();
  Result r;
  {
    // The model is tied to the data source while the query is still closed, so filling it is part
    // of the timed opening. The inner block destroys it before the data module it points into is
    // freed.
    kvdb::ui::DataSetTableModel model(&korvalo::dm->dsMain);
    TimeOpenAndRefresh(
        model, r, [] { korvalo::dm->qryMain.Open(); },
        [] {
          korvalo::dm->qryMain.Close();
          korvalo::dm->qryMain.Open();
        });
    korvalo::dm->qryMain.Close();
  }
  korvalo::FreeDataModule();
  kvdb::FinalizeEngineComponent();
  return r;
}

// Expects a statement that is freshly prepared or reset, and leaves it reset, so calling it again
// runs the query from the start. That is all the SQLite side needs for a refresh.
void FillFromSqlite(sqlite3_stmt* stmt, RowsModel& model) {
  model.Reset([&] {
    const int columns = sqlite3_column_count(stmt);
    // Taken on the first fill only; the refresh runs the same statement and keeps these names.
    if (model.headers.empty())
      for (int c = 0; c < columns; ++c) model.headers.push_back(QString::fromUtf8(sqlite3_column_name(stmt, c)));
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<QVariant> row;
      row.reserve(size_t(columns));
      for (int c = 0; c < columns; ++c) {
        // SQLite types belong to values rather than columns, so the type is asked for each cell;
        // one column may give numbers in some rows and nulls in others.
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: row.emplace_back(qlonglong(sqlite3_column_int64(stmt, c))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
          case SQLITE_TEXT:
            row.emplace_back(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                               sqlite3_column_bytes(stmt, c)));
            break;
          // Nulls land here, and so would blobs: the cell stays an invalid QVariant and the row
          // keeps its width.
          default: row.emplace_back(); break;
        }
      }
      model.rows.push_back(std::move(row));
    }
    // The loop ends on any code other than a row, so a failure halfway must be told from the
    // normal end, or a short result would pass for a full one.
    if (step != SQLITE_DONE) throw std::runtime_error("SQLite step failed");
    sqlite3_reset(stmt);
  });
}

Result RunSqlite(const std::string& dir) {
  sqlite3* db = OpenSqlite(dir);
  Result r;
  RowsModel model;
  sqlite3_stmt* stmt = nullptr;
  TimeOpenAndRefresh(
      model, r,
      [&] {
        // Preparing the statement counts towards the opening. The refresh reuses it, so it pays
        // for running the query and filling the model but not for parsing the SQL again.
        if (sqlite3_prepare_v2(db, korvalo::ItemListSql().c_str(), -1, &stmt, nullptr) != SQLITE_OK)
          throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db));
        FillFromSqlite(stmt, model);
      },
      [&] { FillFromSqlite(stmt, model); });
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return r;
}

// The work of a child process. `build` makes both databases from one list of items, and the other
// calls measure one side and print a single line of name=value tokens. The item count matters to
// the build only.
int ChildMain(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string what, dir;
  int count = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--child" && i + 1 < argc)
      what = argv[++i];
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--items" && i + 1 < argc)
      count = std::atoi(argv[++i]);
  }
  if (what == "build") {
    const std::vector<Item> items = MakeItems(count);
    BuildEngine(dir, items);
    BuildSqlite(dir, items);
    std::printf("ok=1\n");
    return 0;
  }
  // Whatever is neither "build" nor "engine" runs the SQLite side.
  const Result r = what == "engine" ? RunEngine(dir) : RunSqlite(dir);
  // RunSide looks the values up by these names, so a renamed token has to be changed there too.
  // Times cross over with three decimals, the checksum as a full decimal number.
  std::printf(
      "open=%.3f refresh=%.3f open_cpu=%.3f refresh_cpu=%.3f open_faults=%ld refresh_faults=%ld rows=%ld sum=%llu "
      "peak=%ld\n",
      r.open_ms, r.refresh_ms, r.open_cpu_ms, r.refresh_cpu_ms, r.open_faults, r.refresh_faults, r.rows,
      (unsigned long long)r.sum, PeakRssKib());
  return 0;
}

Result RunSide(const std::string& side, const std::string& dir) {
  const ChildRun child = RunChild({"--child", side, "--dir", dir}, kTimeoutSeconds);
  if (!child.ok) throw std::runtime_error(side + " failed: " + child.failure);
  auto t = ParseTokens(child.output);
  // Only these two tokens are insisted on. Another one missing would read as an empty text and
  // turn into zero.
  if (!t.count("open") || !t.count("sum")) throw std::runtime_error(side + " gave no result: " + child.output);
  // Processor times, faults and peak memory are not carried over, so those fields remain zero in
  // the parent.
  Result r;
  r.open_ms = std::atof(t["open"].c_str());
  r.refresh_ms = std::atof(t["refresh"].c_str());
  r.rows = std::atol(t["rows"].c_str());
  r.sum = std::strtoull(t["sum"].c_str(), nullptr, 10);
  return r;
}

int ParentMain(bool quick, int reps) {
  const int count = quick ? 1000 : 10000;
  // Zero is what main passes when no count was given; it becomes one repetition with --quick and
  // three otherwise.
  if (reps <= 0) reps = quick ? 1 : 3;
  const std::string dir = MakeTempDir(TempParent(), "korvalo");
  try {
    const ChildRun build =
        RunChild({"--child", "build", "--dir", dir, "--items", std::to_string(count)}, kTimeoutSeconds);
    if (!build.ok) throw std::runtime_error("building the databases failed: " + build.failure);
    std::printf(
        "The item list of %d items (half with a %d KiB picture, user fields on every other "
        "item),\n",
        count, kPictureBytes / 1024);
    std::printf(
        "  opened and shown in a table model with every cell read, then refreshed; SQLite runs the "
        "same\n");
    std::printf(
        "  SQL text into a model of its own. Each side in its own process, warm, %d "
        "repetition%s.\n",
        reps, reps == 1 ? "" : "s");
    PrintTimesLegend();
    std::vector<double> eo, er, so, sr;
    for (int rep = 0; rep < reps; ++rep) {
      // Both folders are warmed before either side starts, in each repetition, so the side that
      // goes first does not pay for cold files.
      WarmFolder(dir + "/home/DATA/Default");
      WarmFolder(dir);
      Result e, s;
      // The engine goes first in repetitions 1 and 3, SQLite in repetition 2, so that an advantage
      // of running second does not always fall to the same side.
      if (rep % 2 == 0) {
        e = RunSide("engine", dir);
        s = RunSide("sqlite", dir);
      } else {
        s = RunSide("sqlite", dir);
        e = RunSide("engine", dir);
      }
      // Checked before the times are stored, so results that differ end the run without reaching
      // the summary.
      if (e.rows != s.rows || e.sum != s.sum)
        throw std::runtime_error(Format("the sides differ: engine %ld rows (sum %llu), SQLite %ld rows (sum %llu)",
                                        e.rows, (unsigned long long)e.sum, s.rows, (unsigned long long)s.sum));
      std::printf(
          "  [%d/%d] open: engine %8.2f ms  SQLite %8.2f ms   refresh: engine %8.2f ms  SQLite "
          "%8.2f ms  %ld rows\n",
          rep + 1, reps, e.open_ms, s.open_ms, e.refresh_ms, s.refresh_ms, e.rows);
      // The four lists grow together: the same position in each belongs to the same repetition.
      eo.push_back(e.open_ms), er.push_back(e.refresh_ms), so.push_back(s.open_ms), sr.push_back(s.refresh_ms);
    }
    PrintSummary({{"item_list_open", "item list opened and shown", &eo, &so},
                  {"item_list_refresh", "item list refreshed", &er, &sr}},
                 40);
  } catch (...) {
    // The databases are removed on failure as well, and the error then goes on to main, which
    // prints it and returns 1.
    RemoveTree(dir);
    throw;
  }
  RemoveTree(dir);
  return 0;
}

}  // namespace

// Returns 0 on success, 1 on a failure and 2 on wrong usage. The test for a child run comes first,
// since the options of a child are parsed in ChildMain and not in the loop below.
int main(int argc, char** argv) {
  try {
    if (IsChildRun(argc, argv)) return ChildMain(argc, argv);
    bool quick = false;
    int reps = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (ReadCommonOption(argc, argv, i, quick, reps)) {
      } else if ((a == "--mode" || a == "--only") && i + 1 < argc) {
        ++i;  // the item list has one mode and two lines
      } else if (a == "--shared" || a == "--exclusive") {
      } else {
        // An unknown option ends here, and so does --mode or --only as the last argument with no
        // value after it.
        std::fprintf(stderr, "usage: bench_korvalo [--quick] [--reps N]\n");
        return 2;
      }
    }
    return ParentMain(quick, reps);
  } catch (const kvdb::EKVDBEngineError& e) {
    // This handler stands ahead of the general one so that the engine's error code is printed
    // along with the text.
    std::fprintf(stderr, "bench_korvalo: engine error %u: %s\n", unsigned(e.ErrorCode()), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_korvalo: FAILED: %s\n", e.what());
  }
  return 1;
}
