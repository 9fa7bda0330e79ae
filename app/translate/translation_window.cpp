/*
 * Shows the language table in a grid where translations are typed, with a toolbar to move through
 * the rows and a box to pick the language column. Data runs from the table through source_, which
 * the grid's model and the navigator share. The constructor only wires these together; FormCreate
 * then opens the database and fills in the columns and languages. ChooseLanguage later changes
 * only which columns are seen, and closeEvent settles a pending edit before the window may go.
 */
#include "app/translate/translation_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/common/utilities.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_table.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/data_set_model.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/navigator_actions.h"
#include "platform/ui/text_codec.h"

namespace korvalo {
namespace {

// The navigator's glyphs: a bar and one or two triangles, drawn in the
// palette's text colour so that they suit the desktop's theme.
QIcon NavigatorGlyph(bool forward, bool to_end, bool two) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QApplication::palette().color(QPalette::WindowText));
  // x is the left edge whichever way the triangle points; the shape is 11 wide and 16 high.
  auto triangle = [&](qreal x) {
    QPainterPath path;
    if (forward) {
      path.moveTo(x, 8);
      path.lineTo(x + 11, 16);
      path.lineTo(x, 24);
    } else {
      path.moveTo(x + 11, 8);
      path.lineTo(x, 16);
      path.lineTo(x + 11, 24);
    }
    path.closeSubpath();
    p.drawPath(path);
  };
  if (two) {
    triangle(forward ? 6 : 9);
    triangle(forward ? 15 : 18);
  } else {
    triangle(forward ? 11 : 10);
  }
  // The bar stands two units off the triangle: forward, the triangle spans 11 to 22 and the bar
  // starts at 24; backward, the bar ends at 8 and the triangle starts at 10.
  if (to_end) p.drawRect(forward ? QRectF(24, 8, 3, 16) : QRectF(5, 8, 3, 16));
  return QIcon(pixmap);
}

constexpr const char* kKeyColumn = "OrgString";
constexpr const char* kEnglishColumn = "English";

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Korvalo Translation"));
  resize(952, 657);

  database_ = std::make_unique<kvdb::TKVDBDatabase>();
  database_->SetDatabaseName("lang");
  database_->SetKeepTablesOpen(false);
  table_ = std::make_unique<kvdb::TKVDBTable>();
  table_->SetSessionName("Default");
  // The same name as database_ was given above; the table is tied to its database by this name,
  // not by a pointer, so change both together.
  table_->SetDatabaseName("lang");
  table_->SetTableName("lang");
  source_.SetDataSet(table_.get());

  model_ = new kvdb::ui::DataSetTableModel(&source_, this);
  model_->SetEditable(true);
  grid_ = new kvdb::ui::DataSetGrid(this);
  grid_->SetDataSetModel(model_);
  grid_->SetStretchColumns(true);
  setCentralWidget(grid_);

  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  close_ = file->addAction(QStringLiteral("&Close"));
  close_->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  // Qt does not support exceptions thrown out of a slot, hence the Guard around the handlers here.
  connect(close_, &QAction::triggered, this, kvdb::ui::Guard([this] { close(); }));

  navigator_ = new kvdb::ui::NavigatorActions(&source_, this);
  connect(navigator_, &kvdb::ui::NavigatorActions::refreshed, model_, &kvdb::ui::DataSetTableModel::Reload);
  QStyle* style = QApplication::style();
  navigator_->edit->setIcon(style->standardIcon(QStyle::SP_FileDialogDetailedView));
  navigator_->post->setIcon(style->standardIcon(QStyle::SP_DialogApplyButton));
  navigator_->refresh->setIcon(style->standardIcon(QStyle::SP_BrowserReload));
  navigator_->first->setIcon(NavigatorGlyph(false, true, false));
  navigator_->prior->setIcon(NavigatorGlyph(false, false, false));
  navigator_->next->setIcon(NavigatorGlyph(true, false, false));
  navigator_->last->setIcon(NavigatorGlyph(true, true, false));

  QToolBar* bar = addToolBar(QStringLiteral("Navigator"));
  bar->setMovable(false);
  bar->setIconSize(QSize(16, 16));
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  for (QAction* a : {navigator_->edit, navigator_->post, navigator_->refresh}) bar->addAction(a);
  bar->addSeparator();
  // The moving buttons show their glyphs only.
  for (QAction* a : {navigator_->first, navigator_->prior, navigator_->next, navigator_->last}) {
    bar->addAction(a);
    if (auto* button = bar->widgetForAction(a)) {
      if (auto* tool = qobject_cast<QToolButton*>(button)) tool->setToolButtonStyle(Qt::ToolButtonIconOnly);
    }
  }
  bar->addSeparator();
  auto* label = new QLabel(QStringLiteral("Language "), bar);
  label->setContentsMargins(6, 0, 0, 0);
  bar->addWidget(label);
  languages_ = new QComboBox(bar);
  languages_->setPlaceholderText(QStringLiteral("(choose)"));
  languages_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  languages_->setMinimumContentsLength(12);
  bar->addWidget(languages_);
  // activated fires only for a choice made by the user, so filling the list and resetting its
  // index in FormCreate do not call ChooseLanguage.
  connect(languages_, qOverload<int>(&QComboBox::activated), this, kvdb::ui::Guard([this] {
            if (languages_->currentIndex() >= 0) ChooseLanguage(languages_->currentText());
          }));
}

// Model and navigator hold a pointer to source_, a plain member. Left to Qt, these children would
// be deleted only by the base class destructor, after source_ and the table are gone. Deleting
// them here also takes them off their parent's list, so they are not deleted twice.
TForm1::~TForm1() {
  // The views let go of the table before it closes.
  delete grid_;
  delete model_;
  delete navigator_;
  grid_ = nullptr;
  model_ = nullptr;
  navigator_ = nullptr;
  source_.SetDataSet(nullptr);
  table_.reset();
  database_.reset();
}

// The order matters: the directory is set before the database opens, and the fields are read only
// once the table is open. If a step throws, the rest is skipped, so the language list may stay
// empty while the window can still be shown and closed.
void TForm1::FormCreate() {
  kvdb::ui::Guarded([this] {
    database_->SetDirectoryName(GetAppDir());
    database_->Open();
    table_->Open();
    SetUpColumns();
    languages_->clear();
    for (int i = 0; i < table_->FieldCount(); ++i) {
      const std::string& name = table_->Fields(i)->FieldName();
      std::string upper = name;
      // The cast is needed because toupper is undefined for a negative char, which a name byte
      // above 0x7F can be.
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      // These three are no choices: the first is not a translation, and the other two are the
      // columns that ChooseLanguage leaves in view.
      if (upper == "ILANG" || upper == "ORGSTRING" || upper == "ENGLISH") continue;
      languages_->addItem(kvdb::ui::FromEngineText(name));
    }
    // No language is chosen at the start, so the box shows its placeholder.
    languages_->setCurrentIndex(-1);
  });
}

// Needs the table open, since it goes through the model's columns. A field missing from kShapes
// keeps the defaults: a "German" column would be hidden, editable and 500 wide, so a new language
// needs no entry here.
void TForm1::SetUpColumns() {
  // One column per field, captioned with its name; the key and English at
  // the start, the other languages hidden until chosen.
  struct Shape {
    const char* name;
    bool shown;
    bool editable;
    int width;
  };
  static const Shape kShapes[] = {{"iLang", false, false, 100},
                                  {kKeyColumn, true, false, 235},
                                  {kEnglishColumn, true, true, 707},
                                  {"French", false, true, 502},
                                  {"Spanish", false, true, 480}};
  for (int c = 0; c < model_->columnCount(); ++c) {
    const std::string name = model_->FieldAt(c)->FieldName();
    bool shown = false;
    bool editable = true;
    int width = 500;
    for (const Shape& s : kShapes) {
      if (kvdb::db::SameName(name, s.name)) {
        shown = s.shown;
        editable = s.editable;
        width = s.width;
      }
    }
    // The key text is shown but not editable, as it is what a translation belongs to; the grey
    // background below marks it.
    model_->SetColumnReadOnly(c, !editable);
    if (kvdb::db::SameName(name, kKeyColumn)) model_->SetColumnBackground(c, QColor(0xC0, 0xC0, 0xC0));
    grid_->SetColumnWidthWeight(c, width);
    grid_->SetColumnShown(c, shown);
  }
}

// Hides every column but the key and English, then shows the chosen one, so at most one further
// language is in view. Going from French to Spanish leaves OrgString, English and Spanish.
void TForm1::ChooseLanguage(const QString& language) {
  for (int c = 0; c < model_->columnCount(); ++c) {
    const QString caption = model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    if (caption != QLatin1String(kKeyColumn) && caption != QLatin1String(kEnglishColumn))
      grid_->SetColumnShown(c, false);
  }
  // The list holds names converted by FromEngineText, so the choice is turned back before the
  // field is looked up; a negative result shows no further column.
  const int column = model_->ColumnOfField(kvdb::ui::ToEngineText(language));
  if (column >= 0) grid_->SetColumnShown(column, true);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // A translation typed but not yet posted is posted now; when the engine
  // refuses it the window stays, with the row still in edit.
  const bool posted = kvdb::ui::Guarded([this] {
    // When the table never opened there is nothing to post: the guarded call succeeds and the
    // window can close.
    if (table_->Active()) table_->CheckBrowseMode();
  });
  if (posted) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace korvalo
