// The picture controls: kinds told by the first bytes, decoding and its
// failures, the fitted rectangle, the control bound to a BLOB field, saving
// the stored bytes, and the preview window; the heading label and the panel.
#include "app/korvalo/picture_control.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>

#include "app/korvalo/panels.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"

namespace korvalo {
namespace {

using test::Encoded;

TEST(PictureLoader, TellsTheKindByTheFirstTwoBytes) {
  // The lengths are passed explicitly because several headers hold zero bytes: built from a bare
  // literal, the icon row would stop at its leading zero and become an empty array.
  struct Case {
    QByteArray bytes;
    TGraphicKind kind;
  } cases[] = {
      {QByteArray("BM\x10\x00", 4), TGraphicKind::Bitmap},
      {QByteArray("\x00\x00\x01\x00", 4), TGraphicKind::Icon},
      {QByteArray("\x01\x00\x00\x01", 4), TGraphicKind::GraphicField},
      {QByteArray("\xD7\xCD\xC6\x9A", 4), TGraphicKind::Metafile},
      {QByteArray("\xFF\xD8\xFF\xE0", 4), TGraphicKind::Jpeg},
      {QByteArray("\x89PNG\r\n", 6), TGraphicKind::None},
      {QByteArray("hello", 5), TGraphicKind::None},
      {QByteArray("\xFF\xD8", 2), TGraphicKind::None},  // 2 bytes or fewer
      {QByteArray(), TGraphicKind::None},
  };
  for (const Case& c : cases) EXPECT_EQ(GraphicKindOf(c.bytes), c.kind) << c.bytes.toHex().toStdString();
}

TEST(PictureLoader, DecodesKnownKindsAndAsksForTheRest) {
  const QByteArray jpeg = Encoded({40, 30}, "JPG");
  const QByteArray bmp = Encoded({20, 10}, "BMP");
  const QByteArray png = Encoded({8, 8}, "PNG");
  struct Case {
    // nullopt stands for a null field, which is a different input from an array of no bytes.
    std::optional<QByteArray> bytes;
    bool custom;
    QSize size;  // empty: no graphic
    // Compared only in rows that expect a graphic; in the other rows the None is not checked.
    TGraphicKind kind;
  } cases[] = {
      {jpeg, false, {40, 30}, TGraphicKind::Jpeg},
      {bmp, false, {20, 10}, TGraphicKind::Bitmap},
      {png, false, {}, TGraphicKind::None},            // unknown header, no handler
      {png, true, {8, 8}, TGraphicKind::None},         // the handler decodes it
      {jpeg.left(40), false, {}, TGraphicKind::None},  // a broken JPEG is dropped
      {QByteArray("\xD7\xCD\xC6\x9A\x00\x00", 6), false, {}, TGraphicKind::None},
      {QByteArray("ab"), true, {}, TGraphicKind::None},
      {std::nullopt, true, {}, TGraphicKind::None},
  };
  for (const Case& c : cases) {
    TPicture picture;
    // Starting from a 3 x 3 image makes the failing rows meaningful: HasGraphic() can be false
    // afterwards only if the load cleared the old picture.
    picture.image = QImage(3, 3, QImage::Format_RGB32);  // whatever was shown before goes
    LoadCustomImageEvent handler;
    // Rows without custom pass an empty handler, so the same PNG bytes fail in one row and decode
    // in the next. The handler reads PNG only, so "ab" still yields no graphic with it.
    if (c.custom) handler = [](QImage& image, const QByteArray& bytes) { image.loadFromData(bytes, "PNG"); };
    LoadPictureFromBytes(c.bytes, picture, handler);
    EXPECT_EQ(picture.HasGraphic(), !c.size.isEmpty());
    if (!c.size.isEmpty()) {
      EXPECT_EQ(picture.image.size(), c.size);
      EXPECT_EQ(picture.kind, c.kind);
      // The stored bytes must equal the input even when the handler did the decoding.
      // Dereferencing is fine here, since the nullopt row expects no size and never gets this far.
      EXPECT_EQ(picture.stored, *c.bytes);
    }
  }
  // A handler that fails leaves no graphic.
  TPicture picture;
  // The image is already decoded when the handler throws, so this checks two things: the exception
  // does not leave the loader, and the finished image is thrown away with it.
  LoadPictureFromBytes(png, picture, [](QImage& image, const QByteArray& bytes) {
    image.loadFromData(bytes, "PNG");
    throw std::runtime_error("broken");
  });
  EXPECT_FALSE(picture.HasGraphic());
}

// The side that limits the picture takes the full length of the bounds, and the other is scaled
// and centred. For 400 x 100 in 200 x 200 the height is 200 * 100 / 400 = 50 and the top (200 -
// 50) / 2 = 75. With bounds at (10, 20), the 50 wide result starts at 10 + (100 - 50) / 2 = 35.
TEST(PictureLoader, FitPictureRectKeepsTheAspectRatio) {
  struct Case {
    QRect bounds;
    QSize picture;
    QRect expected;
  } cases[] = {
      {{0, 0, 200, 200}, {400, 100}, {0, 75, 200, 50}},   // wider: full width
      {{0, 0, 200, 200}, {50, 100}, {50, 0, 100, 200}},   // taller: full height
      {{0, 0, 200, 200}, {30, 30}, {0, 0, 200, 200}},     // equal ratios: the height branch
      {{10, 20, 100, 50}, {100, 100}, {35, 20, 50, 50}},  // bounds not at the origin
      {{0, 0, 200, 200}, {0, 100}, {0, 0, 200, 200}},     // no picture size: the bounds
  };
  for (const Case& c : cases) EXPECT_EQ(FitPictureRect(c.bounds, c.picture), c.expected);
}

// Shrinking only ever reduces, while zooming also enlarges: 50 x 100 grows to 100 x 200 under zoom
// but keeps its size under shrink. With neither, a centred 300 x 300 picture overhangs the 200 x
// 200 control evenly, at (200 - 300) / 2 = -50.
TEST(PictureControl, DrawsShrunkZoomedOrCentred) {
  struct Case {
    QSize picture;
    bool shrink, zoom, center;
    QRect drawn;
  } cases[] = {
      {{400, 100}, true, false, true, {0, 75, 200, 50}},      {{50, 100}, false, true, true, {50, 0, 100, 200}},
      {{300, 300}, false, false, true, {-50, -50, 300, 300}}, {{300, 300}, false, false, false, {0, 0, 300, 300}},
      {{50, 100}, true, false, true, {75, 50, 50, 100}},  // smaller than the control: own size
  };
  for (const Case& c : cases) {
    // A new control for each row keeps one row's options from leaking into the next.
    TEDBImage control;
    control.resize(200, 200);
    control.SetShrinkToFit(c.shrink);
    control.SetZoomToFit(c.zoom);
    control.SetCenter(c.center);
    control.SetStoredBytes(Encoded(c.picture, "BMP"));
    EXPECT_EQ(control.PictureRect(), c.drawn);
  }
}

// A table with a BLOB column, bound to the control.
class BoundPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts across the tests of the process, so that each one opens its session under a name of
    // its own.
    static int run = 0;
    side_ = std::make_unique<kvdb::test::SessionSide>(dir_.path(), "PICTURES" + std::to_string(++run));
    table_ = side_->Table("PICS");
    table_->FieldDefs().Add("ID", kvdb::db::ftAutoInc);
    table_->FieldDefs().Add("IMAGE", kvdb::db::ftBlob);
    table_->IndexDefs().Add("", "ID", kvdb::db::ixPrimary | kvdb::db::ixUnique);
    table_->CreateTable();
    table_->Open();
    // Three rows, in the order the tests step through them: a JPEG, a null field, and two bytes
    // that are too short to be a picture.
    for (const auto& bytes : {std::optional(jpeg_), std::optional<QByteArray>(), std::optional(QByteArray("xy"))}) {
      table_->Append();
      // Skipped for nullopt, which leaves the field unassigned and therefore null.
      if (bytes) table_->FieldByName("IMAGE")->SetAsBytes(std::vector<uint8_t>(bytes->begin(), bytes->end()));
      table_->Post();
    }
    table_->First();
    source_.SetDataSet(table_.get());
  }
  // Taken down from the user to the used: the source lets go of the table before the table is
  // destroyed, and the table goes before the session side it came from.
  void TearDown() override {
    source_.SetDataSet(nullptr);
    table_.reset();
    side_.reset();
  }
  kvdb::test::TempDir dir_;
  QByteArray jpeg_ = Encoded({64, 48}, "JPG", Qt::blue);
  std::unique_ptr<kvdb::test::SessionSide> side_;
  std::unique_ptr<kvdb::TKVDBTable> table_;
  kvdb::db::TDataSource source_;
};

TEST_F(BoundPicture, FollowsTheRecordAndSavesTheStoredBytes) {
  TEDBImage control;
  control.SetDataSource(&source_);
  // Automatic display is on by default, so naming the field on a bound control is enough to load
  // the current record.
  control.SetDataField("IMAGE");
  ASSERT_TRUE(control.PictureLoaded());
  EXPECT_EQ(control.Picture().image.size(), QSize(64, 48));
  EXPECT_EQ(control.Picture().kind, TGraphicKind::Jpeg);

  const std::string file = dir_.File("saved.jpg");
  ASSERT_TRUE(control.SaveToFile(QString::fromStdString(file)));
  QFile saved(QString::fromStdString(file));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), jpeg_);  // the bytes as stored: a JPEG stays a JPEG

  table_->Next();  // a null field: an empty control, nothing to save
  // Loaded means that the field of this record has been read, not that there is a graphic; a null
  // field counts as loaded.
  EXPECT_TRUE(control.PictureLoaded());
  EXPECT_FALSE(control.Picture().HasGraphic());
  EXPECT_FALSE(control.SaveToFile(QString::fromStdString(dir_.File("none.jpg"))));
  table_->Next();  // two bytes: empty
  EXPECT_FALSE(control.Picture().HasGraphic());
  // Going back shows that an empty record does not leave the control stuck without a picture.
  table_->First();
  EXPECT_TRUE(control.Picture().HasGraphic());
}

TEST_F(BoundPicture, WithoutAutoDisplayLoadsOnlyWhenAsked) {
  TEDBImage control;
  // Must come before the binding: with automatic display still on, setting the field would load
  // the picture and the next check would fail.
  control.SetAutoDisplay(false);
  control.SetDataSource(&source_);
  control.SetDataField("IMAGE");
  EXPECT_FALSE(control.PictureLoaded());
  control.LoadPicture();
  EXPECT_TRUE(control.Picture().HasGraphic());
  // A load on request holds for one record only; moving on drops it, and the control waits to be
  // asked again.
  table_->Next();
  EXPECT_FALSE(control.PictureLoaded());
  control.SetAutoDisplay(true);  // loads at once
  EXPECT_TRUE(control.PictureLoaded());
}

class ImagePreview : public test::KorvaloFixture {
 protected:
  void SetUp() override {
    KorvaloFixture::SetUp();
    InstallShipped();
    // The title and action text checked below are the English captions, so the dictionary is
    // loaded before a window is built.
    LoadCaptionDictionary(dir_.path(), "English");
  }
};

TEST_F(ImagePreview, StretchesAndSavesThePictureInItsFormat) {
  auto& services = ui_;
  auto& dir = dir_;
  TPicture picture;
  const QByteArray jpeg = Encoded({300, 200}, "JPG");
  LoadPictureFromBytes(jpeg, picture, nullptr);

  TfrmImagePreview window(picture);
  window.show();
  EXPECT_EQ(window.windowTitle(), "Preview");
  EXPECT_EQ(window.SaveAction()->text(), "Save picture");
  EXPECT_EQ(window.SaveAction()->toolTip(), "Save Image");  // hints stay as they are
  EXPECT_TRUE(window.Stretch());
  // Triggering the action flips both the window's mode and the action's check mark, which have to
  // stay in step.
  window.StretchAction()->trigger();
  EXPECT_FALSE(window.Stretch());
  EXPECT_FALSE(window.StretchAction()->isChecked());

  // The queued answer has no extension. The file is then looked for as copy.jpg, so the window
  // must add the extension that fits the picture's kind.
  services->text_answers.push_back(QString::fromStdString(dir.File("copy")));
  window.SaveAction()->trigger();
  QFile saved(QString::fromStdString(dir.File("copy.jpg")));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), jpeg);
  EXPECT_TRUE(services->Texts("error").isEmpty());

  // The single queued answer was used up by the first save, so this prompt gets none.
  window.SaveAction()->trigger();  // cancelled: nothing happens
  EXPECT_TRUE(services->Texts("error").isEmpty());
}

TEST(NewStyleLabel, AutoSizeFollowsTheCaption) {
  QWidget parent;
  parent.resize(400, 100);
  TInnNewStyleLabel label(&parent);
  EXPECT_EQ(label.size(), QSize(150, 24));
  label.SetAutoSizeText(true);
  // The short caption comes first, so the second pass needs the label to resize again after it has
  // already been fitted once.
  for (const char* caption : {"Short", "A much longer caption than before"}) {
    label.SetCaption(caption);
    const QSize measured = label.MeasureText();
    EXPECT_EQ(label.size(), measured) << caption;
    EXPECT_EQ(measured.height(), QFontMetrics(label.font()).height() + 2 * label.Spacing());
    // The line is one pixel high and starts two pixels above the bottom edge, leaving one free row
    // below it; at a height of 24 it would lie at y = 22.
    EXPECT_EQ(label.UnderlineRect(), QRect(0, measured.height() - 2, measured.width(), 1));
  }
}

TEST(NewStyleLabel, AutoSizeAndAdjustWidthExcludeEachOther) {
  QWidget parent;
  parent.resize(300, 100);
  TInnNewStyleLabel label(&parent);
  parent.show();  // a hidden window is told of its size only when shown
  label.SetAutoSizeText(true);
  // The mode set last wins and switches the other off, checked here in one direction and at the
  // end of this block in the other.
  label.SetAdjustWidth(true);
  EXPECT_FALSE(label.AutoSizeText());
  // The label ends one pixel short of its parent, 300 - 1 = 299, and follows the parent's later
  // resize to 500 - 1 = 499.
  EXPECT_EQ(label.width(), 299);
  parent.resize(500, 100);
  EXPECT_EQ(label.width(), 499);
  label.SetAutoSizeText(true);
  EXPECT_FALSE(label.AdjustWidth());

  TInnNewStyleLabel orphan;  // without a parent measuring changes nothing
  orphan.SetAutoSizeText(true);
  orphan.SetCaption("Some text");
  EXPECT_EQ(orphan.size(), QSize(150, 24));
  // Unlike measuring, aligning to the left works without a parent and moves the label to x = 1.
  orphan.SetAlignToLeft(true);
  EXPECT_EQ(orphan.x(), 1);
}

TEST(InnPanel, DrawsAOnePixelFrameInItsColour) {
  TInnPanel panel;
  panel.resize(40, 30);
  QPalette colors = panel.palette();
  // A white background sets the inside clearly apart from the frame colour in the pixel checks.
  colors.setColor(QPalette::Window, Qt::white);
  panel.setPalette(colors);
  panel.DrawRect = true;
  panel.DrawRectColor = QColor(TInnPanel::kMainFrameColor);
  QImage shot = panel.grab().toImage();
  EXPECT_EQ(shot.pixelColor(0, 0), QColor(97, 147, 228));
  // (39, 29) is the last pixel of a 40 x 30 panel, so the frame must reach the far corner; white
  // at (1, 1) shows that it is no thicker than one pixel.
  EXPECT_EQ(shot.pixelColor(39, 29), QColor(97, 147, 228));
  EXPECT_EQ(shot.pixelColor(1, 1), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(20, 15), QColor(Qt::white));

  // DrawRect is still true here, so this also shows that DefaultDraw takes precedence over it.
  panel.DefaultDraw = true;  // an ordinary panel: its bevel, no coloured frame
  shot = panel.grab().toImage();
  EXPECT_NE(shot.pixelColor(0, 0), QColor(97, 147, 228));
}

}  // namespace
}  // namespace korvalo
