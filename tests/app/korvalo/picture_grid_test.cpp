// Metafile pictures drawn by the player, the checks of a picture file, the
// pictures page's grid over a table of pictures, file icons, and the preview
// panel's description.
#include "app/korvalo/picture_grid.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QContextMenuEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>
#include <random>

#include "app/korvalo/file_icons.h"
#include "app/korvalo/preview_panel.h"
#include "platform/db/data_source.h"
#include "platform/ui/metafile_painter.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"
#include "tests/support/wmf_builder.h"

namespace korvalo {
namespace {

using kvdb::test::MakeDib24;
using kvdb::test::WmfBuilder;
using test::Encoded;

QByteArray ToBytes(const std::vector<uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

// COLORREF values are 0x00BBGGRR.
constexpr uint32_t kRed = 0x000000FF;
constexpr uint32_t kBlue = 0x00FF0000;
constexpr uint32_t kGreen = 0x0000FF00;
constexpr uint32_t kBlack = 0;

// A 1000 x 800 drawing (one inch = 1000 units): a red rectangle with a black
// frame, a blue ellipse, a green polygon, a bitmap, and text.
QByteArray Drawing() {
  WmfBuilder b(0, 0, 1000, 800, 1000, 8);
  b.WindowOrg(0, 0)
      .WindowExt(1000, 800)
      .Pen(0, 10, kBlack)  // object 0
      .Brush(0, kRed)      // object 1
      .Select(0)
      .Select(1)
      .Rectangle(100, 100, 400, 400)
      .Brush(0, kBlue)  // object 2
      .Select(2)
      .Pen(5, 0, kBlack)  // object 3: the null pen
      .Select(3)
      .Ellipse(500, 100, 900, 400)
      .Delete(1)
      .Brush(0, kGreen)  // takes the freed object 1
      .Select(1)
      .Polygon({{100, 700}, {400, 700}, {250, 500}})
      .StretchDib(600, 500, 300, 200, 2, 1, MakeDib24(2, 1, [](int x, int) { return x ? 0x00FF00u : 0xFF00FFu; }))
      .TextColor(kBlue)
      .BkMode(1)
      .Font(-120, 700, "DejaVu Sans")
      .Select(4)
      .TextOut(420, 430, "Hi");
  return ToBytes(b.Bytes());
}

QRgb At(const QImage& image, double fx, double fy) {
  return image.pixel(int(fx * image.width()), int(fy * image.height())) & 0xFFFFFF;
}

TEST(MetafilePlayer, DrawsShapesBitmapsAndText) {
  const QImage image = kvdb::ui::RenderMetafileBytes(Drawing(), QSize(500, 400));
  ASSERT_FALSE(image.isNull());
  ASSERT_EQ(image.size(), QSize(500, 400));
  EXPECT_EQ(At(image, 0.25, 0.30), 0xFF0000u);   // inside the rectangle
  EXPECT_EQ(At(image, 0.101, 0.30), 0x000000u);  // its 10-unit frame
  EXPECT_EQ(At(image, 0.70, 0.30), 0x0000FFu);   // inside the ellipse
  EXPECT_EQ(At(image, 0.51, 0.13), 0xFFFFFFu);   // outside the ellipse, inside its box
  EXPECT_EQ(At(image, 0.25, 0.80), 0x00FF00u);   // the polygon, in the re-used object's brush
  EXPECT_EQ(At(image, 0.65, 0.75), 0xFF00FFu);   // left half of the bitmap
  EXPECT_EQ(At(image, 0.85, 0.75), 0x00FF00u);   // right half
  EXPECT_EQ(At(image, 0.05, 0.95), 0xFFFFFFu);   // background
  // The text: blue pixels below its reference point, none above.
  int blue = 0, above = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 205; x < 248; ++x) {
      const QRgb c = image.pixel(x, y) & 0xFFFFFF;
      if (qBlue(c) > 200 && qRed(c) < 80 && qGreen(c) < 80) (y >= 215 ? blue : above)++;
    }
  EXPECT_GT(blue, 30);
  EXPECT_EQ(above, 0);
}

TEST(MetafilePlayer, WindowMapsOntoTheTargetInEitherDirection) {
  // y pointing up: the window's origin at the bottom, a negative extent.
  WmfBuilder b(0, 0, 100, 100, 100);
  b.WindowOrg(0, 100).WindowExt(100, -100).Brush(0, kRed).Select(0).Pen(5, 0, 0).Select(1).Rectangle(0, 0, 50, 20);
  const QImage image = kvdb::ui::RenderMetafileBytes(ToBytes(b.Bytes()), QSize(100, 100));
  EXPECT_EQ(At(image, 0.25, 0.90), 0xFF0000u);  // drawn at the bottom
  EXPECT_EQ(At(image, 0.25, 0.10), 0xFFFFFFu);
  EXPECT_EQ(At(image, 0.75, 0.90), 0xFFFFFFu);
}

TEST(MetafilePlayer, SavedStatesAndClippingAreRestored) {
  WmfBuilder b(0, 0, 100, 100, 100);
  b.Brush(0, kRed)
      .Select(0)
      .Pen(5, 0, 0)
      .Select(1)
      .SaveDC()
      .IntersectClip(0, 0, 50, 100)
      .Brush(0, kBlue)
      .Select(2)
      .Rectangle(0, 0, 100, 50)  // only its left half shows
      .RestoreDC(-1)
      .Rectangle(0, 50, 100, 100);  // red again, unclipped
  const QImage image = kvdb::ui::RenderMetafileBytes(ToBytes(b.Bytes()), QSize(100, 100));
  EXPECT_EQ(At(image, 0.25, 0.25), 0x0000FFu);
  EXPECT_EQ(At(image, 0.75, 0.25), 0xFFFFFFu);
  EXPECT_EQ(At(image, 0.75, 0.75), 0xFF0000u);
}

TEST(MetafilePlayer, CraftedRecordsDrawNothingWrong) {
  // Selections of missing objects, huge coordinates, a deleted object
  // selected again, endless restores: drawn without a fault.
  WmfBuilder b(0, 0, 100, 100, 100, 2);
  b.Select(500)
      .Select(0xFFFF)
      .Delete(7)
      .RestoreDC(-300)
      .RestoreDC(5)
      .WindowExt(0, 0)
      .Rectangle(-32768, -32768, 32767, 32767)
      .Pen(0, 32767, kRed)
      .Select(0)
      .Delete(0)
      .Select(0)
      .LineTo(32767, -32768)
      .Record(0x0817, {0, 0, 0, 0, 0, 0, 0, 0})  // an arc of an empty box
      .Font(32767, 9999, std::string(40, 'x'))
      .Select(1)
      .TextOut(10, 10, std::string(300, 'W'));
  for (int i = 0; i < 300; ++i) b.SaveDC();
  const QImage image = kvdb::ui::RenderMetafileBytes(ToBytes(b.Bytes()), QSize(64, 64));
  EXPECT_EQ(image.size(), QSize(64, 64));
}

TEST(MetafilePlayer, MutatedDrawingsPlayWithinBounds) {
  // The parser is fuzzed on its own; this walks the player over damaged
  // drawings of the kinds it draws, with the window squeezed to one unit so
  // that every coordinate and pen width is blown up.
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  QByteArray base = Drawing();
  for (int round = 0; round < 200; ++round) {
    QByteArray bytes = base;
    const int edits = 1 + int(rng() % 8);
    for (int i = 0; i < edits; ++i) {
      const qsizetype at = 40 + qsizetype(rng() % uint32_t(bytes.size() - 40));
      bytes[at] = char(rng() % 3 == 0 ? 0xFF : rng() & 0xFF);
    }
    const QImage image = kvdb::ui::RenderMetafileBytes(bytes, QSize(64, 48));
    EXPECT_TRUE(image.isNull() || image.size() == QSize(64, 48)) << "seed " << seed << " round " << round;
  }
  WmfBuilder squeezed(0, 0, 1, 1, 1);
  squeezed.WindowExt(1, 1)
      .Pen(0, 32767, kRed)
      .Select(0)
      .Brush(2, kBlue, 5)
      .Select(1)
      .Ellipse(-32768, -32768, 32767, 32767)
      .Polygon({{-32768, 0}, {32767, 32767}, {0, -32768}})
      .Font(-32768, 400, "DejaVu Sans")
      .Select(2)
      .TextOut(0, 0, "big");
  const QImage image = kvdb::ui::RenderMetafileBytes(ToBytes(squeezed.Bytes()), QSize(64, 64));
  EXPECT_EQ(image.size(), QSize(64, 64));
}

TEST(MetafilePlayer, NaturalSizeAndTheControl) {
  const QByteArray drawing = Drawing();
  const QImage natural = kvdb::ui::RenderMetafileBytes(drawing);
  EXPECT_EQ(natural.size(), QSize(96, 77));  // 1 x 0.8 inch at 96 dots per inch

  TPicture picture;
  LoadPictureFromBytes(drawing, picture, nullptr);
  ASSERT_TRUE(picture.HasGraphic());
  EXPECT_EQ(picture.kind, TGraphicKind::Metafile);
  EXPECT_EQ(picture.stored, drawing);

  // Drawn at the size the control shows it, not scaled as pixels.
  TEDBImage control;
  control.resize(400, 400);
  control.SetBorderSingle(false);
  control.SetZoomToFit(true);
  control.SetStoredBytes(drawing);
  const QImage shown = control.grab().toImage();
  EXPECT_EQ(control.PictureRect(), QRect(0, 40, 400, 320));
  EXPECT_EQ(shown.pixel(100, 40 + 96) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(shown.pixel(280, 40 + 96) & 0xFFFFFF, 0x0000FFu);
}

class MetafilePreview : public test::KorvaloFixture {
 protected:
  void SetUp() override {
    KorvaloFixture::SetUp();
    InstallShipped();
    LoadCaptionDictionary(dir_.path(), "English");
  }
};

TEST_F(MetafilePreview, ShowsTheDrawingLargeAndSavesItAsAMetafile) {
  const QByteArray drawing = Drawing();
  TPicture picture;
  LoadPictureFromBytes(drawing, picture, nullptr);
  TfrmImagePreview window(picture);
  window.resize(814, 615);
  window.show();
  QApplication::processEvents();
  const QLabel* shown = window.findChild<QLabel*>();
  ASSERT_NE(shown, nullptr);
  // Stretched: drawn at the room's size, far beyond its own 96 pixels.
  EXPECT_GT(shown->pixmap().width(), 400);

  ui_->text_answers.push_back(QString::fromStdString(dir_.File("drawing")));
  window.SaveAction()->trigger();
  QFile saved(QString::fromStdString(dir_.File("drawing.wmf")));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), drawing);
  EXPECT_TRUE(ui_->Texts("error").isEmpty());
}

TEST(PictureFiles, OnlyWholePicturesOfKnownKindsAreTaken) {
  kvdb::test::TempDir dir;
  const QByteArray jpeg = Encoded({32, 24}, "JPG");
  const QByteArray bmp = Encoded({8, 8}, "BMP");
  const QByteArray wmf = Drawing();
  struct Case {
    const char* name;
    std::optional<QByteArray> bytes;  // nullopt: no file
    bool taken;
    const char* message;  // part of the message when refused
  } cases[] = {
      {"a.jpg", jpeg, true, ""},
      {"b.bmp", bmp, true, ""},
      {"c.wmf", wmf, true, ""},
      {"d.ico", Encoded({16, 16}, "ICO"), true, ""},
      {"empty.jpg", QByteArray(), false, "empty"},
      {"text.jpg", QByteArray("just some text"), false, "not a picture"},
      {"cut.jpg", jpeg.left(jpeg.size() * 2 / 3), false, "cut short"},
      {"cut2.jpg", jpeg.left(200), false, "cut short"},
      {"cut.bmp", bmp.left(bmp.size() - 10), false, "cut short"},
      {"cut.wmf", wmf.left(wmf.size() - 6), false, "cut short"},
      {"broken.wmf", QByteArray("\xD7\xCD\xC6\x9A\x00\x00\x00", 7), false, "damaged"},
      {"missing.jpg", std::nullopt, false, "does not exist"},
  };
  // A PNG is taken, and stored as a bitmap every reader of the stored
  // pictures can show.
  {
    const QString file = QString::fromStdString(dir.File("png.png"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(Encoded({4, 4}, "PNG"));
    out.close();
    QString message;
    const auto read = ReadPictureFile(file, &message);
    ASSERT_TRUE(read.has_value()) << message.toStdString();
    EXPECT_TRUE(read->startsWith("BM"));
  }
  for (const Case& c : cases) {
    const QString file = QString::fromStdString(dir.File(c.name));
    if (c.bytes) {
      QFile out(file);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
      out.write(*c.bytes);
    }
    QString message;
    const auto read = ReadPictureFile(file, &message);
    EXPECT_EQ(read.has_value(), c.taken) << c.name << ": " << message.toStdString();
    if (c.taken) {
      EXPECT_EQ(*read, *c.bytes) << c.name;
      EXPECT_TRUE(message.isEmpty());
    } else {
      EXPECT_TRUE(message.contains(QLatin1String(c.message))) << c.name << ": " << message.toStdString();
      EXPECT_TRUE(message.contains(QLatin1String(c.name))) << c.name << ": " << message.toStdString();
    }
  }
}

TEST(PictureFiles, TheDialogOffersEveryKindShownAndAllFiles) {
  const QString filter = PictureFileFilter();
  for (const char* pattern : {"*.bmp", "*.jpg", "*.jpeg", "*.ico", "*.wmf"})
    EXPECT_TRUE(filter.section(";;", 0, 0).contains(QLatin1String(pattern))) << pattern;
  EXPECT_TRUE(filter.endsWith("All files (*)"));
}

// A table of pictures like IMAGES, and the grid over it.
class PictureGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int run = 0;
    side_ = std::make_unique<kvdb::test::SessionSide>(dir_.path(), "GRID" + std::to_string(++run));
    table_ = side_->Table("IMAGES");
    table_->FieldDefs().Add("IIMAGE", kvdb::db::ftAutoInc);
    table_->FieldDefs().Add("IITEM", kvdb::db::ftInteger);
    table_->FieldDefs().Add("CAPTION", kvdb::db::ftString, 100);
    table_->FieldDefs().Add("IMAGE", kvdb::db::ftBlob);
    table_->FieldDefs().Add("DEFAULT", kvdb::db::ftInteger);
    table_->IndexDefs().Add("", "IIMAGE", kvdb::db::ixPrimary | kvdb::db::ixUnique);
    table_->CreateTable();
    table_->Open();
    source_.SetDataSet(table_.get());
  }
  void TearDown() override {
    source_.SetDataSet(nullptr);
    table_.reset();
    side_.reset();
  }
  kvdb::test::TempDir dir_;
  std::unique_ptr<kvdb::test::SessionSide> side_;
  std::unique_ptr<kvdb::TKVDBTable> table_;
  kvdb::db::TDataSource source_;
};

TEST_F(PictureGridTest, AppendedRowsShowSideBySideAndFollowTheDataset) {
  TPictureGrid grid;
  grid.resize(806, 492);
  grid.SetDataSource(&source_);
  EXPECT_EQ(grid.PictureCount(), 0);
  EXPECT_EQ(grid.CurrentRow(), -1);

  const QByteArray red = Encoded({40, 40}, "BMP", Qt::red);
  const QByteArray blue = Encoded({30, 20}, "JPG", Qt::blue);
  const QString long_name = "/pictures/" + QString(120, QChar('n')) + ".bmp";
  AppendPictureRow(*table_, "/pictures/red.bmp", red);
  AppendPictureRow(*table_, long_name, blue);
  AppendPictureRow(*table_, "/pictures/drawing.wmf", Drawing());
  ASSERT_EQ(grid.PictureCount(), 3);
  EXPECT_EQ(grid.PictureAt(0)->Picture().kind, TGraphicKind::Bitmap);
  EXPECT_EQ(grid.PictureAt(1)->Picture().kind, TGraphicKind::Jpeg);
  EXPECT_EQ(grid.PictureAt(2)->Picture().kind, TGraphicKind::Metafile);
  EXPECT_TRUE(grid.PictureAt(0)->ShrinkToFit());
  EXPECT_FALSE(grid.PictureAt(0)->ZoomToFit());
  EXPECT_EQ(grid.CurrentRow(), 2);  // the last row posted

  // The first picture is the default one; the caption is held to its field.
  table_->First();
  EXPECT_EQ(table_->FieldByName("DEFAULT")->AsInteger(), 1);
  EXPECT_EQ(table_->FieldByName("CAPTION")->AsString(), "/pictures/red.bmp");
  EXPECT_EQ(grid.CurrentRow(), 0);
  table_->Next();
  EXPECT_EQ(table_->FieldByName("DEFAULT")->AsInteger(), 0);
  EXPECT_EQ(table_->FieldByName("CAPTION")->AsString().size(), 100u);
  EXPECT_EQ(grid.CurrentRow(), 1);

  // Two panels fill the visible width; the rest scrolls.
  grid.show();
  QApplication::processEvents();
  EXPECT_EQ(grid.PictureAt(0)->width() * 2, grid.findChild<QScrollArea*>()->viewport()->width());

  // The wheel scrolls sideways.
  QScrollBar* bar = grid.findChild<QScrollArea*>()->horizontalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(0);
  QWheelEvent wheel(QPointF(5, 5), grid.PictureAt(0)->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(grid.PictureAt(0), &wheel);
  EXPECT_GT(bar->value(), 0);

  // A press on a panel makes its row current; a double-click previews it.
  QTest::mouseClick(grid.PictureAt(2), Qt::LeftButton);
  EXPECT_EQ(grid.CurrentRow(), 2);
  EXPECT_EQ(table_->FieldByName("CAPTION")->AsString(), "/pictures/drawing.wmf");
  TPicture previewed;
  grid.OnPreview = [&](const TPicture& p) { previewed = p; };
  QTest::mouseDClick(grid.PictureAt(0), Qt::LeftButton);
  EXPECT_EQ(grid.CurrentRow(), 0);
  EXPECT_EQ(previewed.stored, red);

  // Deleting the current row: the grid reads the rows again.
  table_->Delete();
  QApplication::processEvents();
  ASSERT_EQ(grid.PictureCount(), 2);
  EXPECT_EQ(grid.PictureAt(0)->Picture().stored, blue);
  // A later picture is not the default one, though none is left.
  AppendPictureRow(*table_, "x.bmp", red);
  EXPECT_EQ(table_->FieldByName("DEFAULT")->AsInteger(), 0);
}

TEST_F(PictureGridTest, MenuOnTheRightButtonAndDroppedFiles) {
  AppendPictureRow(*table_, "a.bmp", Encoded({10, 10}, "BMP"));
  AppendPictureRow(*table_, "b.bmp", Encoded({10, 10}, "BMP"));
  TPictureGrid grid;
  grid.resize(400, 300);
  grid.SetDataSource(&source_);
  grid.show();
  QApplication::processEvents();
  QAction* add = grid.PictureMenu()->addAction("Add image");
  grid.PictureMenu()->addAction("Delete image");
  // A right press on a picture makes it current and opens the menu there.
  QWidget* panel = grid.PictureAt(0);
  QTest::mousePress(panel, Qt::RightButton);
  EXPECT_EQ(grid.CurrentRow(), 0);
  QContextMenuEvent menu_event(QContextMenuEvent::Mouse, QPoint(5, 5), panel->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(panel, &menu_event);
  EXPECT_TRUE(grid.PictureMenu()->isVisible());
  EXPECT_TRUE(grid.PictureMenu()->actions().contains(add));
  grid.PictureMenu()->hide();

  QStringList dropped;
  grid.OnFilesDropped = [&](const QStringList& files) { dropped = files; };
  QMimeData data;
  data.setUrls(
      {QUrl::fromLocalFile("/x/one.jpg"), QUrl("https://example.org/a.jpg"), QUrl::fromLocalFile("/x/two.bmp")});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&grid, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&grid, &drop);
  EXPECT_EQ(dropped, (QStringList{"/x/one.jpg", "/x/two.bmp"}));
}

TEST(FileIcons, TypesFromTheMimeDatabaseCachedPerExtension) {
  TRFindIcon finder;
  finder.SetFileName("report.PDF");
  EXPECT_FALSE(finder.LargeIcon().isNull());
  EXPECT_EQ(finder.LargeIcon().size(), QSize(32, 32));
  EXPECT_EQ(finder.SmallIcon().size(), QSize(16, 16));
  EXPECT_EQ(finder.Lookups(), 1);
  finder.SetFileName("other.pdf");  // the same extension: no look-up
  EXPECT_EQ(finder.Lookups(), 1);
  EXPECT_EQ(finder.FileName(), "report.PDF");

  // The stock icons, replaced by ones of our own to tell them apart.
  QPixmap red(32, 32), green(32, 32), blue(32, 32);
  red.fill(Qt::red);
  green.fill(Qt::green);
  blue.fill(Qt::blue);
  finder.SetDefaultIcon(QIcon(red));
  finder.SetNoExtIcon(QIcon(green));
  finder.SetExeIcon(QIcon(blue));
  auto colour = [&] { return finder.LargeIcon().toImage().pixel(16, 16) & 0xFFFFFF; };
  finder.SetFileName("again.pdf");  // a replaced stock icon looks up again
  EXPECT_EQ(finder.Lookups(), 2);
  EXPECT_NE(colour(), 0xFF0000u);  // the theme knows PDF
  finder.SetFileName("README");
  EXPECT_EQ(colour(), 0x00FF00u);
  finder.SetFileName("setup.EXE");
  EXPECT_EQ(colour(), 0x0000FFu);
  finder.SetFileName("data.zzqqx");
  EXPECT_EQ(colour(), 0xFF0000u);
  finder.SetFileName("trailing.");
  EXPECT_EQ(colour(), 0xFF0000u);

  EXPECT_FALSE(ThemeIconForFile("notes.txt").isNull());
  EXPECT_FALSE(ThemeIconForFile("photo.JPG").isNull());
  EXPECT_TRUE(ThemeIconForFile("x.zzqqx").isNull());
}

TEST(DescriptionPreview, ThePreviewReadsTheDescriptionThroughTheReader) {
  kvdb::test::TempDir dir;
  kvdb::GetEngineComponent();
  {
    kvdb::test::SessionSide side(dir.path(), "DESCRIPTION");
    auto table = side.Table("ITEM");
    table->FieldDefs().Add("ID", kvdb::db::ftAutoInc);
    table->FieldDefs().Add("ITEMNAME", kvdb::db::ftString, 100);
    table->FieldDefs().Add("DESCRIPTION", kvdb::db::ftMemo);
    table->IndexDefs().Add("", "ID", kvdb::db::ixPrimary | kvdb::db::ixUnique);
    table->CreateTable();
    table->Open();
    for (const char* description : {"{\\rtf1\\b Sturdy\\b0  oak <desk>\\par caf\\'e9}", "plain words", ""}) {
      table->Append();
      table->FieldByName("ITEMNAME")->SetAsString("Desk");
      if (*description) table->FieldByName("DESCRIPTION")->SetAsString(description);
      table->Post();
    }
    table->First();
    kvdb::db::TDataSource source;
    source.SetDataSet(table.get());
    {
      PreviewPanel panel(&source, nullptr);
      EXPECT_EQ(panel.DescriptionText(), QString::fromUtf8("Sturdy oak <desk>\ncaf\u00e9"));
      const QString tip = panel.findChild<QLineEdit*>("ITEMNAME")->toolTip();
      EXPECT_TRUE(tip.contains("Sturdy oak &lt;desk&gt;<br>caf")) << tip.toStdString();
      table->Next();
      EXPECT_EQ(panel.DescriptionText(), "plain words");
      table->Next();
      EXPECT_TRUE(panel.DescriptionText().isEmpty());
      EXPECT_TRUE(panel.findChild<QLineEdit*>("ITEMNAME")->toolTip().isEmpty());
    }
    source.SetDataSet(nullptr);
  }
  kvdb::FinalizeEngineComponent();
}

}  // namespace
}  // namespace korvalo
