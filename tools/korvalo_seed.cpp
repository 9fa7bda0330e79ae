// korvalo-seed [items] [--group FIELD]: fills the program's current database
// (the base folder's settings, as the program itself finds them) with
// generated items for trying the program out and for screenshots: lookup
// lists, items with prices, dates and serial numbers, a drawn JPEG picture
// for most items, and two user-defined fields. With --group, the main
// window's stored layout groups the item list by FIELD (Category, STATUS,
// LOCATION, MANUFACTURER or CONDITION).
//
// Runs without a display: the windows it needs for the layout are made on
// Qt's offscreen platform when no other is chosen.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/main_window.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/grid_view.h"
#include "platform/ui/text_codec.h"

namespace {

// Parses the arguments, opens the data module and writes rows that are tied together by their
// keys. FillLookup answers the keys of the lookup rows in the order of the lists below, and
// AddItems stores those keys in each item; the item's own key then ties its picture and its
// user-defined fields to it. One generator, passed by reference into DrawPicture, makes the random
// choices, so adding or moving a draw changes the data that follows. Seed keeps the order: data
// module, rows, layout window, teardown.
const std::vector<std::string> kCategories = {"Computers",     "Furniture", "Kitchen", "Tools",
                                              "Audio & Video", "Cameras",   "Garden",  "Sports"};
const std::vector<std::string> kLocations = {"Office",   "Living room", "Kitchen", "Garage",
                                             "Basement", "Attic",       "Bedroom"};
const std::vector<std::string> kStatuses = {"In use", "Stored", "Lent out", "For sale", "Broken"};
const std::vector<std::string> kConditions = {"New", "Good", "Fair", "Worn"};
const std::vector<std::string> kShops = {"Nordic Electronics", "City Hardware", "Home Depot North", "Online shop",
                                         "Flea market"};
const std::vector<std::string> kMethods = {"Cash", "Credit card", "Invoice"};

// One sort of item to generate. AddItems varies the price around this base value and hands the
// whole entry to DrawPicture, which uses the name and the colour.
struct Kind {
  const char* name;
  const char* manufacturer;
  int category;  // index into kCategories
  double price;
  // Written as 0xRRGGBB without alpha; QColor's QRgb constructor ignores the alpha byte and makes
  // the colour opaque.
  QRgb color;
};
// AddItems indexes the category keys with no range check, so each category must be a valid
// position in kCategories: 1 is "Furniture", 7 is "Sports". Reordering that list means renumbering
// these entries.
const Kind kKinds[] = {
    {"Laptop", "Lenara", 0, 899, 0x4A6FA5},
    {"Monitor", "Viewtek", 0, 259, 0x2F3B4C},
    {"Printer", "Printwell", 0, 149, 0xD0D4DA},
    {"Desk", "Nordform", 1, 320, 0xB07A44},
    {"Office chair", "Nordform", 1, 210, 0x3C3C3C},
    {"Bookshelf", "Woodline", 1, 140, 0xC89B62},
    {"Coffee machine", "Brewmaster", 2, 189, 0x8B1E1E},
    {"Blender", "Mixa", 2, 79, 0xE0E0E0},
    {"Drill", "Bosk", 3, 129, 0x2E7D32},
    {"Circular saw", "Bosk", 3, 179, 0x1565C0},
    {"Speaker", "Sonora", 4, 229, 0x212121},
    {"Television", "Viewtek", 4, 749, 0x111111},
    {"Camera", "Optika", 5, 649, 0x555555},
    {"Lens 50mm", "Optika", 5, 299, 0x777777},
    {"Lawn mower", "Greenline", 6, 389, 0x43A047},
    {"Bicycle", "Velo", 7, 540, 0xC62828},
};

// A simple drawing of an item: a shaded rounded shape in the item's colour
// on a light background, its name below.
QByteArray DrawPicture(const Kind& kind, int number, std::mt19937& random) {
  QImage image(320, 240, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, 240);
  sky.setColorAt(0, QColor(0xF5F8FC));
  sky.setColorAt(1, QColor(0xDCE4EE));
  p.fillRect(image.rect(), sky);
  const QColor base(kind.color);
  // Width 140 to 199 and height 90 to 139, which keeps the shape clear of the edges and of the
  // caption.
  const int w = 140 + int(random() % 60);
  const int h = 90 + int(random() % 50);
  // Centred on x = 160, y = 110. At the greatest height, 139, it spans y = 40.5 to 179.5 and its
  // shadow ends at 189.5, above the caption band that starts at 200.
  const QRectF body((320 - w) / 2.0, (200 - h) / 2.0 + 10, w, h);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 40));
  // The shadow is painted first, so that the body covers its upper part.
  p.drawEllipse(QRectF(body.left() + 8, body.bottom() - 6, body.width() - 16, 16));
  QLinearGradient shade(body.topLeft(), body.bottomRight());
  shade.setColorAt(0, base.lighter(140));
  shade.setColorAt(1, base.darker(130));
  p.setBrush(shade);
  p.setPen(QPen(base.darker(160), 2));
  p.drawRoundedRect(body, 14, 14);
  // A translucent white patch at the upper left serves as a highlight, so it has to be painted
  // after the body.
  p.setBrush(QColor(255, 255, 255, 70));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(body.left() + 12, body.top() + 10, body.width() * 0.45, body.height() * 0.3), 8, 8);
  p.setPen(QColor(0x2A3A4F));
  QFont font = p.font();
  font.setPixelSize(16);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRect(0, 200, 320, 36), Qt::AlignCenter, QString("%1 #%2").arg(kind.name).arg(number));
  // Painting must be over before the image is encoded.
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", 85);
  return bytes;
}

// Appends the texts to a lookup table (column `column`, key "I" + column)
// and answers their keys.
std::vector<int32_t> FillLookup(const char* table_name, const char* column, const std::vector<std::string>& texts) {
  // Rows are appended without looking for the same text, so each run points its items at the
  // lookup rows it added itself.
  auto table = korvalo::NewTable(table_name);
  std::vector<int32_t> keys;
  const std::string key_field = std::string("I") + column;
  for (const std::string& text : texts) {
    table->Append();
    table->FieldByName(column)->SetAsString(kvdb::ui::ToEngineText(QString::fromUtf8(text.c_str())));
    table->Post();
    // The key is never set here. It is read back after Post, which relies on the new row still
    // being the current one.
    keys.push_back(table->FieldByName(key_field)->AsInteger());
  }
  return keys;
}

void AddItems(korvalo::Tdm& data, int items) {
  // The fixed seed makes a rerun with the same item count repeat the same choices.
  std::mt19937 random(20261213);
  const auto categories = FillLookup("CATEGORY", "CATEGORY", kCategories);
  const auto locations = FillLookup("LOCATION", "LOCATION", kLocations);
  const auto statuses = FillLookup("STATUS", "STATUS", kStatuses);
  const auto conditions = FillLookup("CONDITION", "CONDITION", kConditions);
  const auto shops = FillLookup("PURCHASEFROM", "PURCHASEFROM", kShops);
  const auto methods = FillLookup("PURCHASEMETHOD", "PURCHASEMETHOD", kMethods);

  // Two user-defined fields, unless an earlier run added them.
  {
    // ROOMNUMBER stands for both fields, since one statement adds them together. This handle is
    // closed before ALTER TABLE runs, and the one that takes the rows is opened afterwards, so
    // that it knows the new fields.
    auto udf = korvalo::NewTable("UDF");
    const bool has = udf->FindField("ROOMNUMBER") != nullptr;
    udf->Close();
    if (!has) data.KVDBDatabase1.ExecuteSQL("ALTER TABLE UDF ADD ROOMNUMBER VARCHAR(20), ADD INVENTORYTAG VARCHAR(30)");
  }

  auto item = korvalo::NewTable("ITEM");
  auto images = korvalo::NewTable("IMAGES");
  auto udf = korvalo::NewTable("UDF");
  for (int i = 0; i < items; ++i) {
    const Kind& kind = kKinds[random() % std::size(kKinds)];
    const int number = 1000 + i;
    item->Append();
    item->FieldByName("ITEMNAME")->SetAsString(kind.name + std::string(" ") + std::to_string(number));
    // The category follows from the kind and is not drawn: a Desk has category 1 and so gets the
    // key of "Furniture". The other lookups are picked at random.
    item->FieldByName("ICATEGORY")->SetAsInteger(categories[size_t(kind.category)]);
    item->FieldByName("ILOCATION")->SetAsInteger(locations[random() % locations.size()]);
    item->FieldByName("ISTATUS")->SetAsInteger(statuses[random() % statuses.size()]);
    item->FieldByName("ICONDITION")->SetAsInteger(conditions[random() % conditions.size()]);
    item->FieldByName("IPURCHASEFROM")->SetAsInteger(shops[random() % shops.size()]);
    item->FieldByName("IPURCHASEMETHOD")->SetAsInteger(methods[random() % methods.size()]);
    item->FieldByName("MANUFACTURER")->SetAsString(kind.manufacturer);
    item->FieldByName("MODEL")->SetAsString(std::string(1, char('A' + random() % 26)) + "-" +
                                            std::to_string(100 + random() % 900));
    // The number runs from 10000000 to 99999998, so it has eight digits whatever is drawn.
    item->FieldByName("SERIALNUMBER")->SetAsString("SN" + std::to_string(10000000 + random() % 89999999));
    item->FieldByName("QUANTITY")->SetAsInteger(1 + int(random() % 3));
    item->FieldByName("INSURED")->SetAsBoolean(random() % 2 != 0);
    // The factor runs from 0.80 to 1.19 in steps of 0.01; a Laptop at 899 costs between 719.20 and
    // 1069.81.
    const double price = kind.price * (0.8 + double(random() % 40) / 100.0);
    item->FieldByName("PURCHASEPRICE")->SetAsFloat(price);
    item->FieldByName("CURRENTPRICE")->SetAsFloat(price * 0.7);
    item->FieldByName("PURCHASEDATE")->SetAsFloat(43000.0 + double(random() % 2000));
    // Consecutive within a run. The LL constant makes the sum 64 bits wide, which a 13-digit
    // number needs.
    item->FieldByName("BARCODE")->SetAsString(std::to_string(5700000000000LL + i));
    item->FieldByName("WEBSITE")->SetAsString("www.example.com/" + std::to_string(number));
    item->Post();
    // Read after Post and before the next Append; the picture and the user-defined fields below
    // are linked to the item by this key.
    const int32_t id = item->FieldByName("IITEM")->AsInteger();
    // Most items have a picture; a few have none, as in real lists.
    if (i == 0 || random() % 10 != 0) {
      // The first item has a picture in any run; each later one goes without about one time in
      // ten. Drawing takes two more random numbers, so skipping a picture also shifts the later
      // choices.
      const QByteArray jpeg = DrawPicture(kind, number, random);
      images->Append();
      images->FieldByName("IITEM")->SetAsInteger(id);
      images->FieldByName("CAPTION")->SetAsString(kind.name + std::string(".jpg"));
      images->FieldByName("IMAGE")->SetAsBytes(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
      images->Post();
    }
    // Written for items with and without a picture alike.
    udf->Append();
    udf->FieldByName("IITEM")->SetAsInteger(id);
    udf->FieldByName("ROOMNUMBER")->SetAsString(std::to_string(100 + random() % 40));
    udf->FieldByName("INVENTORYTAG")->SetAsString("INV-" + std::to_string(number));
    udf->Post();
  }
  item->Close();
  images->Close();
  udf->Close();
}

int Seed(int items, const std::string& group_field) {
  // The language table and help pages the windows need, as the program's
  // first start installs them.
  korvalo::InstallShippedFiles(korvalo::GetProgramFileDir(), korvalo::GetAppDir());
  korvalo::CreateDataModule();
  korvalo::Tdm& data = *korvalo::dm;
  // With a count of 0 only the layout is touched, so "0 --group STATUS" regroups the list without
  // adding items.
  if (items > 0) AddItems(data, items);
  if (!group_field.empty()) {
    korvalo::TfrmMain window;
    // A negative answer means that the grid has no such column. The items have been written by
    // then; the exception goes to main, which prints it and returns 1.
    const int column = window.Grid()->ColumnOfField(group_field);
    if (column < 0) throw std::runtime_error("The item list has no column " + group_field);
    window.Grid()->GroupBy(column, 0);
    // Destroying the window stores its layout for the database.
  }
  // Must come before FreeDataModule, because data refers to the object behind korvalo::dm.
  std::printf("%d items added to %s\n", items, data.CurrentDatabase().c_str());
  // The layout window went out of scope above, so it is gone before the data module it works with;
  // the engine is shut down last.
  korvalo::FreeDataModule();
  korvalo::UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must run before QApplication is constructed, because Qt picks its platform plugin there. A
  // platform or display that the user has set is left alone.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // Qt derives its default settings and data locations from these names, so they are set before
  // Seed looks for anything.
  QApplication::setOrganizationName("Korvalo");
  QApplication::setApplicationName("korvalo");
  int items = 300;
  std::string group;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--group" && i + 1 < argc) {
      // Takes the next argument as the field and steps over it. A "--group" at the very end has no
      // value and gets the usage text instead.
      group = argv[++i];
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      // Only plain digits reach this line; "-5", "12x" and an empty argument end in the usage
      // text. If several counts are given, the last one counts.
      items = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr, "usage: korvalo-seed [items] [--group FIELD]\n");
      return 2;
    }
  }
  try {
    return Seed(items, group);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvalo-seed: %s\n", e.what());
    return 1;
  }
}
