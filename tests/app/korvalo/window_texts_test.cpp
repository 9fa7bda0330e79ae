// Every window and dialog of both programs, opened in each of the seven
// languages at its start size, with every visible text read from the widget
// tree: no caption key, no raw field name, no English where the language
// table has a translation (outside English), and no text that does not fit
// its widget. A failure names the window, the widget and the text.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <functional>
#include <map>
#include <set>

#include "app/korvalo/about_box.h"
#include "app/korvalo/chart_window.h"
#include "app/korvalo/database_selection.h"
#include "app/korvalo/export_commands.h"
#include "app/korvalo/ftp_backup.h"
#include "app/korvalo/import_wizard.h"
#include "app/korvalo/item_editor.h"
#include "app/korvalo/login_dialog.h"
#include "app/korvalo/lookup_list_editor.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/options_dialog.h"
#include "app/korvalo/picture_control.h"
#include "app/korvalo/repair_log_dialog.h"
#include "app/korvalo/report_holder.h"
#include "app/korvalo/search_dialogs.h"
#include "app/korvalo/splash.h"
#include "app/translate/translation_window.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/report/report_preview.h"
#include "platform/ui/grid_parts.h"
#include "platform/ui/grid_view.h"
#include "platform/ui/text_codec.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"

namespace korvalo {
namespace {

using test::AddLookup;

// The texts that stay English in every language on purpose: the item
// editor's fixed messages, check box and title prefix, and the captions of
// the repair-log dialog, the picture preview and the import wizard.
const QStringList kFixedEnglish = {
    "Item name must be entered", "Delete Image", "Delete", "Engraved", "Repair Log", "Preview", "Import"};
// Matched as a prefix, and only against window titles: a label that began with the same words
// would still be looked up in the language table.
const QString kFixedTitlePrefix = QStringLiteral("Item (");

// Turns a caption into the text the user reads, so that "Save && E&xit" becomes "Save & Exit". The
// table's texts and the widgets' texts both pass through here, which lets them be compared
// whatever their mnemonics and outer spaces.
QString Plain(QString text) {
  // Doubled ampersands are parked under a control character first; otherwise the next step would
  // remove both halves of the pair along with the mnemonic marks.
  text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('&'));
  text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
  return text.trimmed();
}

// What the language table says of one language: the English texts that have
// a translation of their own there, and every text of the language.
struct Reference {
  // English texts that count as untranslated when a window shows them. For the language "English"
  // this stays empty, since a row's own text then equals its English one.
  std::set<QString> english_with_translation;
  std::set<QString> own_texts;
  // Left empty by the constructor; the test fills it from the main query's columns.
  std::set<QString> field_names;

  // Reads the whole language table once. `language` is used as a column name, so it must be
  // spelled as the table spells it.
  Reference(const std::string& folder, const std::string& language) {
    kvdb::TKVDBTable table;
    table.SetSessionName("Default");
    table.SetTableName(folder + "/lang.dat");
    table.Open();
    std::set<QString> english;
    for (table.First(); !table.Eof(); table.Next()) {
      const QString en = Plain(kvdb::ui::FromEngineText(table.FieldByName("English")->AsString()));
      const QString own = Plain(kvdb::ui::FromEngineText(table.FieldByName(language)->AsString()));
      if (!own.isEmpty()) own_texts.insert(own);
      // A row with no translation, or one equal to the English text, gives nothing to hold against
      // a window.
      if (!en.isEmpty() && !own.isEmpty() && own != en) english.insert(en);
    }
    // Runs after the walk because own_texts is complete only then. If one row translates "Status"
    // to something else while another row has "Status" as the language's own text, seeing "Status"
    // on screen proves nothing, so it is left out.
    for (const QString& en : english)
      if (!own_texts.count(en)) english_with_translation.insert(en);
  }
};

// One fault in one text. The first word of `problem` is the key under which Report counts it, so a
// new kind of problem needs a first word of its own.
struct Finding {
  QString window;
  QString widget;
  QString text;
  QString problem;
};

// Reads the texts of one shown window and measures them against their widgets.
class TextAudit {
 public:
  // Keeps a reference to `reference`, which must outlive the audit. `english` turns off the search
  // for untranslated texts and nothing else.
  TextAudit(const Reference& reference, bool english) : reference_(reference), english_(english) {}

  std::vector<Finding> findings;
  // Counts each non-empty text read, repeats included; Report uses it to notice an audit that read
  // too little.
  int texts_seen = 0;

  // Audits one window in its present state. With `fixed_texts` the window may show English in any
  // language, but caption keys, field names and cut texts are still reported.
  void Window(const QString& name, QWidget& window, bool fixed_texts = false) {
    window_ = name;
    fixed_ = fixed_texts;
    // Showing a window and laying it out work through posted events, and handling one may post
    // another. Sizes measured before these rounds could be those from before the layout.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    Text(window, window.windowTitle(), true);
    for (QWidget* w : window.findChildren<QWidget*>()) Widget(*w, window);
    // The entries of a closed menu belong to a hidden widget, which the walk over the widgets
    // passes by, so actions are read separately. Here their wording is checked, not their room.
    for (QAction* a : window.findChildren<QAction*>())
      if (a->isVisible() && !a->isSeparator()) Text(ActionOwner(*a, window), a->text());
  }
  // Texts that show outside a widget's own text: the boxes the fake
  // services recorded, the entries of a list.
  void ListedText(const QString& name, const QString& what, const QString& text) {
    window_ = name;
    fixed_ = false;
    // The probe is never shown; it lends its object name to the finding's widget column. No
    // measuring is done for such texts.
    probe_.setObjectName(what);
    Text(probe_, text);
  }

 private:
  // Finds a widget to name in a finding: the first one the action was added to, then its parent,
  // then the window itself.
  static QWidget& ActionOwner(QAction& a, QWidget& window) {
    for (QObject* o : a.associatedObjects())
      if (auto* w = qobject_cast<QWidget*>(o)) return *w;
    auto* parent = qobject_cast<QWidget*>(a.parent());
    return parent != nullptr ? *parent : window;
  }
  // Names a widget with at most one parent in front, using the class name where the object name is
  // empty: an unnamed label in a box "grpData" gives "grpData/QLabel". A parent that is the window
  // is left out.
  static QString Path(const QWidget& w) {
    QString name = w.objectName().isEmpty() ? QString::fromLatin1(w.metaObject()->className()) : w.objectName();
    if (const QWidget* p = w.parentWidget(); p != nullptr && !p->isWindow())
      name = (p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className()) : p->objectName()) +
             QLatin1Char('/') + name;
    return name;
  }
  void Add(const QWidget& w, const QString& text, const QString& problem) {
    findings.push_back({window_, Path(w), text, problem});
  }

  // Checks the wording of one text and records at most one finding, the first rule that applies.
  // The rules compare the plain text, while the finding keeps the raw one, mnemonic marks
  // included.
  void Text(const QWidget& w, const QString& raw, bool title = false) {
    const QString text = Plain(raw);
    if (text.isEmpty()) return;
    ++texts_seen;
    // Three shapes are caught: a leading dot and letter as in ".mnuDeleteItem", the same after an
    // opening parenthesis, and a whole text such as "lblBrandNew", a known prefix followed by a
    // capital. Case matters, so ordinary words like "tabs" pass.
    static const QRegularExpression key(R"(^\.[A-Za-z]|\(\.[A-Za-z]|^(lbl|btn|mnu|frm|tab|grp)[A-Z]\w*$)");
    if (text.contains(key)) return Add(w, raw, QStringLiteral("caption key"));
    // A column name that is also a proper text of the language is allowed.
    if (reference_.field_names.count(text) && !reference_.own_texts.count(text))
      return Add(w, raw, QStringLiteral("field name"));
    // Stands after the key and field name checks, so that those hold for English and for the fixed
    // windows too.
    if (english_ || fixed_) return;
    if (kFixedEnglish.contains(text) || (title && text.startsWith(kFixedTitlePrefix))) return;
    QString bare = text;
    // A label may add a colon to a table text: "Name:" is looked up as "Name" as well.
    if (bare.endsWith(QLatin1Char(':'))) bare.chop(1);
    if (reference_.english_with_translation.count(text) || reference_.english_with_translation.count(bare))
      Add(w, raw, QStringLiteral("English"));
  }

  void Fits(const QWidget& w, const QString& text, bool fits) {
    if (!fits) Add(w, text, QStringLiteral("cut"));
  }
  // With the measure, for the message: `need` pixels wanted, `has` given.
  void FitsWidth(const QWidget& w, const QString& text, int need, int has) {
    if (need > has) Add(w, text, QStringLiteral("cut (%1 of %2 pixels wide)").arg(has).arg(need));
  }

  // Chooses the reading and measuring that suit the widget's class; the first matching branch
  // wins. Widgets of other classes, such as list widgets, are passed over, and their entries must
  // come in through ListedText.
  void Widget(QWidget& w, QWidget& window) {
    // Asks about visibility relative to the window. Pages of a tab widget that are not current are
    // hidden, which is why the test selects each page and audits again.
    if (!w.isVisibleTo(&window)) return;
    if (auto* status = dynamic_cast<TStatusText*>(&w)) {
      Text(w, status->text());
      Fits(w, status->text(), w.fontMetrics().horizontalAdvance(status->text()) <= w.contentsRect().width());
    } else if (auto* label = qobject_cast<QLabel*>(&w)) {
      Label(*label);
    } else if (auto* button = qobject_cast<QAbstractButton*>(&w)) {
      Button(*button, window);
    } else if (auto* group = qobject_cast<QGroupBox*>(&w)) {
      Text(w, group->title());
      QStyleOptionGroupBox option;
      option.initFrom(group);
      option.text = group->title();
      option.subControls = QStyle::SC_GroupBoxLabel;
      // The style sets the label to the right of the check box only when this flag is present;
      // without it the label's right edge would be placed too far left.
      if (group->isCheckable()) option.subControls |= QStyle::SC_GroupBoxCheckBox;
      const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
      Fits(w, group->title(), label.right() <= group->rect().right());
    } else if (auto* tabs = qobject_cast<QTabBar*>(&w)) {
      for (int i = 0; i < tabs->count(); ++i) {
        if (!tabs->isTabVisible(i)) continue;
        Text(w, tabs->tabText(i));
        const QRect r = tabs->tabRect(i);
        // A tab must lie inside the bar, so one pushed past its edge counts as cut, and must hold
        // its text plus the style's padding: 60 pixels of text with 24 of padding need a tab 84
        // wide.
        Fits(w, tabs->tabText(i),
             tabs->rect().contains(r) &&
                 r.width() >= tabs->fontMetrics().horizontalAdvance(Plain(tabs->tabText(i))) +
                                  tabs->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, tabs));
      }
    } else if (auto* combo = qobject_cast<QComboBox*>(&w)) {
      // A value typed or chosen from the data, not a caption.
      if (combo->isEditable() || qobject_cast<TLookupCombo*>(combo->parentWidget()) != nullptr) return;
      QStyleOptionComboBox option;
      option.initFrom(combo);
      const QRect field =
          combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
      // Each entry is measured, not just the current one, because the user may choose any of them
      // and it must then fit the edit field.
      for (int i = 0; i < combo->count(); ++i) {
        Text(w, combo->itemText(i));
        // Four pixels stand for the gap beside the icon, so an icon 16 wide adds 20.
        const int icon = combo->itemIcon(i).isNull() ? 0 : combo->iconSize().width() + 4;
        Fits(w, combo->itemText(i), combo->fontMetrics().horizontalAdvance(combo->itemText(i)) + icon <= field.width());
      }
    } else if (auto* header = qobject_cast<QHeaderView*>(&w)) {
      Header(*header);
    } else if (auto* menu_bar = qobject_cast<QMenuBar*>(&w)) {
      for (QAction* a : menu_bar->actions()) {
        if (!a->isVisible()) continue;
        Text(w, a->text());
        // An entry with an empty geometry has been given no place in the bar, which counts as cut
        // like one that sticks out.
        Fits(w, a->text(),
             menu_bar->rect().contains(menu_bar->actionGeometry(a)) && !menu_bar->actionGeometry(a).isEmpty());
      }
    } else if (auto* bar = qobject_cast<QToolBar*>(&w)) {
      // Actions that do not fit go behind the extension button.
      for (QAction* a : bar->actions()) {
        // Only the place is checked here, as the wording is read in Window's pass over the
        // actions. An action without a widget in the bar is skipped.
        QWidget* shown = bar->widgetForAction(a);
        if (a->isVisible() && !a->isSeparator() && shown != nullptr && !shown->isVisibleTo(bar))
          Add(w, a->text().isEmpty() ? a->objectName() : a->text(), QStringLiteral("cut"));
      }
    } else if (auto* menu = qobject_cast<QMenu*>(&w)) {
      Text(w, menu->title());
    }
  }

  // Measures a label by the way it draws: rich text through a document, wrapped text by its height
  // within the given width, other text by its natural size.
  void Label(QLabel& label) {
    const QString text = label.text();
    if (text.isEmpty()) return;
    const QRect area = label.contentsRect();
    if (Qt::mightBeRichText(text) || label.textFormat() == Qt::RichText) {
      QTextDocument doc;
      doc.setDefaultFont(label.font());
      // A text document has a margin of its own by default, which would be counted as needed room.
      doc.setDocumentMargin(0);
      doc.setHtml(text);
      // The wording is checked without its markup, since tags around a text would keep it from
      // matching the table.
      Text(label, doc.toPlainText());
      // Only a wrapping label is held to its width; otherwise the document keeps its natural
      // width, and a line that is too long shows up in the comparison below.
      if (label.wordWrap()) doc.setTextWidth(area.width());
      Fits(label, doc.toPlainText(), doc.idealWidth() <= area.width() + 1 && doc.size().height() <= area.height() + 2);
      return;
    }
    Text(label, text);
    const QFontMetrics fm = label.fontMetrics();
    const QString shown = Plain(text);
    if (label.wordWrap()) {
      // Too many lines show in the height: three lines of 16 pixels need 48 and are cut in an area
      // of 40. The width is compared too, because a single long word cannot be wrapped.
      const QRect need = fm.boundingRect(area, int(label.alignment()) | Qt::TextWordWrap, shown);
      Fits(label, text, need.height() <= area.height() && need.width() <= area.width());
    } else {
      // The huge rectangle sets no limit, so the result is the natural size of the text, with line
      // breaks in it still counted.
      const QRect need = fm.boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop, shown);
      Fits(label, text, need.width() <= area.width() && need.height() <= area.height() + 1);
    }
  }

  void Button(QAbstractButton& button, QWidget& window) {
    auto* tool = qobject_cast<QToolButton*>(&button);
    // An icon-only tool button may carry a text, but does not draw it.
    if (tool != nullptr && tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return;
    if (tool != nullptr && tool->objectName() == QLatin1String("qt_toolbar_ext_button")) return;
    if (button.text().isEmpty()) return;
    Text(button, button.text());
    (void)window;
    if (auto* push = qobject_cast<QPushButton*>(&button)) {
      // A push button's size hint has a least width of its own: what must
      // fit is the text and its icon inside the bevel's frame.
      const int icon = push->icon().isNull() ? 0 : push->iconSize().width() + 4;
      // The frame is taken off both sides. With 70 pixels of text, an icon of 16 and a frame of 1,
      // the text wants 90, and a button 92 wide just gives them.
      const int frame = 2 * push->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, push);
      FitsWidth(button, button.text(), push->fontMetrics().horizontalAdvance(Plain(push->text())) + icon,
                push->width() - frame);
      return;
    }
    // For check boxes, radio buttons and tool buttons with text the size hint already includes the
    // indicator or icon, so the width is held against it.
    Fits(button, button.text(),
         button.width() >= button.sizeHint().width() && button.height() >= button.minimumSizeHint().height());
  }

  void Header(QHeaderView& header) {
    QAbstractItemModel* model = header.model();
    if (model == nullptr) return;
    for (int s = 0; s < header.count(); ++s) {
      if (header.isSectionHidden(s) || header.sectionSize(s) == 0) continue;
      const QString text = model->headerData(s, header.orientation(), Qt::DisplayRole).toString();
      // Row headings are neither read nor measured; only column captions are.
      if (header.orientation() == Qt::Vertical) continue;
      Text(header, text);
      if (text.isEmpty()) continue;
      // The caption and the header's margins against the section's width.
      const int margin = header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header);
      const int need = header.fontMetrics().horizontalAdvance(text) + 2 * margin;
      Fits(header, text, need <= header.sectionSize(s));
    }
  }

  const Reference& reference_;
  const bool english_;
  // Window and ListedText set this and fixed_ anew on each call, so one window's exemption does
  // not carry over to the next.
  QString window_;
  bool fixed_ = false;
  QWidget probe_;
};

// Category, location and status are given as names; SetUp turns them into lookup ids.
struct ItemRow {
  const char* name;
  const char* category;
  const char* location;
  const char* status;
};

// Runs once per language, over a database with three items, so that grids, editors and reports
// have data to show.
class WindowTexts : public test::WindowFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    language_ = GetParam();
    UseLanguage(language_);
    dm->SetLogin("Admin", true);
    const ItemRow rows[] = {{"Cordless drill", "Tools", "Garage", "In use"},
                            {"Laptop", "Computers", "Study", "Lent out"},
                            {"Espresso machine", "Kitchen", "Kitchen", "In use"}};
    for (const ItemRow& r : rows) {
      auto t = NewTable("ITEM");
      t->Append();
      t->FieldByName("ITEMNAME")->SetAsString(r.name);
      t->FieldByName("ICATEGORY")->SetAsInteger(AddLookup("CATEGORY", r.category));
      t->FieldByName("ILOCATION")->SetAsInteger(AddLookup("LOCATION", r.location));
      t->FieldByName("ISTATUS")->SetAsInteger(AddLookup("STATUS", r.status));
      t->FieldByName("SERIALNUMBER")->SetAsString("SN-4711");
      t->FieldByName("CURRENTPRICE")->SetAsFloat(129.5);
      // Dates are stored as days since 30 December 1899, so 6 October 2019 is 43744, with no
      // fraction for the time.
      t->FieldByName("PURCHASEDATE")->SetAsDateTime(double(QDate(1899, 12, 30).daysTo(QDate(2019, 10, 6))));
      t->Post();
      // The first of these ids opens the item editor and the repair log in the test.
      items_.push_back(t->FieldByName("IITEM")->AsInteger());
    }
    // Reopened so that the query's result is taken after the rows above were posted through tables
    // of their own.
    dm->qryMain.Close();
    dm->qryMain.Open();
  }

  void Report(const TextAudit& audit) {
    std::map<QString, int> counts;
    QStringList lines;
    for (const Finding& f : audit.findings) {
      // Only the first word counts, so "cut (80 of 95 pixels wide)" and plain "cut" fall under one
      // heading.
      ++counts[f.problem.section(QLatin1Char(' '), 0, 0)];
      lines << QStringLiteral("%1 | %2 | %3 | \"%4\"").arg(f.window, f.widget, f.problem, f.text);
    }
    QString summary = QStringLiteral("[ figures ] %1: %2 texts, %3 findings")
                          .arg(QString::fromLatin1(language_))
                          .arg(audit.texts_seen)
                          .arg(audit.findings.size());
    for (const auto& [problem, n] : counts) summary += QStringLiteral(", %1 %2").arg(n).arg(problem);
    std::printf("%s\n", qPrintable(summary));
    // Without a lower bound, an audit that reached hardly any widgets would pass with no findings.
    EXPECT_GT(audit.texts_seen, 300);
    EXPECT_TRUE(audit.findings.empty()) << lines.join(QLatin1Char('\n')).toStdString();
  }

  const char* language_ = "";
  std::vector<int32_t> items_;
};

// Goes through the windows in blocks, so that those of one block are gone before the next is
// built, and collects every finding before judging, so one run lists them all.
TEST_P(WindowTexts, EveryWindowShowsItsTextsTranslatedAndWhole) {
  Reference reference(dir_.path(), language_);
  for (int i = 0; i < dm->qryMain.FieldCount(); ++i) {
    const QString name = QString::fromStdString(dm->qryMain.Fields(i)->FieldName());
    // Takes only names wholly in capitals, such as "ITEMNAME"; a name in mixed case could be an
    // ordinary word on screen.
    if (name.size() > 1 && name == name.toUpper()) reference.field_names.insert(name);
  }
  TextAudit audit(reference, std::string(language_) == "English");
  auto shown = [&](const QString& name, QWidget& window) {
    window.show();
    audit.Window(name, window);
  };

  {
    TfrmSplash splash;
    shown("splash", splash);
    TfrmLogin login;
    shown("login", login);
  }
  {
    TfrmMain main;
    shown("main window", main);
    main.Grid()->ShowColumnChooser();
    for (auto* chooser : main.findChildren<kvdb::ui::ColumnChooser*>()) {
      audit.Window("column chooser", *chooser);
      // The audit does not read list entries by itself, so they are handed over one by one.
      for (int i = 0; i < chooser->List()->count(); ++i)
        audit.ListedText("column chooser", "list", chooser->List()->item(i)->text());
      chooser->hide();
    }
    main.Action(".mnuChangePassword")->trigger();  // its box, cancelled
    main.Action(".mnuDeleteItem")->trigger();      // its question, answered No
    // The boxes were never real windows: the fake services recorded their captions and texts,
    // which are read from there and then cleared.
    for (const auto& call : ui_->calls) {
      audit.ListedText("main window", "box", call.caption);
      audit.ListedText("main window", "box", call.text);
    }
    ui_->Clear();
  }
  {
    TfrmItem item(*dm);
    ASSERT_TRUE(item.OpenItem(items_[0]));
    item.show();
    // Texts outside the pages are read again for each page, so a fault there is listed several
    // times under different page names.
    for (int page = 0; page < item.Pages()->count(); ++page) {
      if (!item.Pages()->isTabVisible(page)) continue;
      item.Pages()->setCurrentIndex(page);
      audit.Window(QStringLiteral("item editor, page %1").arg(page + 1), item);
    }
    TfrmItem fresh(*dm);
    fresh.OpenItem(-1);
    shown("new item", fresh);
    TfrmRefEdit lookup(*dm, "CATEGORY", "CATEGORY");
    shown("lookup list editor", lookup);
    TfrmRepairLog repair(*dm, -1, items_[0]);
    shown("repair log", repair);
    TPicture picture;
    LoadPictureFromBytes(test::Encoded({48, 32}, "JPG"), picture, nullptr);
    TfrmImagePreview preview(picture);
    shown("picture preview", preview);
  }
  {
    TForm2 holder;
    for (kvdb::report::Report* report : {&holder.frxReport1, &holder.frxReport2}) {
      auto prepared = holder.Prepare(*report);
      ASSERT_TRUE(prepared);
      kvdb::report::ReportPreview preview(std::make_shared<const kvdb::report::PreparedReport>(std::move(*prepared)));
      shown("report preview", preview);
    }
  }
  {
    TfrmChart chart;
    chart.Fill(QString::fromLatin1(kChartCommands[0].sql));
    shown("chart", chart);
    TfrmSearch search;
    shown("search", search);
    TfrmBarcodeFind barcode;
    shown("barcode search", barcode);
    TfrmExportToHtml html;
    shown("HTML export", html);
    TfrmAbout about;
    shown("about box", about);
  }
  {
    const std::string csv = dir_.File("items.csv");
    test::WriteFile(csv, "Name,Category\nDrill,Tools\n");
    TForm3 wizard;
    shown("import wizard, page 1", wizard);
    // The answer must be queued before ChooseFile asks for the file.
    ui_->text_answers.push_back(QString::fromStdString(csv));
    wizard.ChooseFile();
    // Page 1 was audited before a file was chosen; each step forward here must leave the wizard on
    // the page named.
    for (int page = 2; page <= 3; ++page) {
      wizard.NextClick();
      audit.Window(QStringLiteral("import wizard, page %1").arg(page), wizard);
    }
  }
  {
    TfrmOption options;
    options.LoadSettings(dm->Settings());
    options.show();
    for (int page = 0; page < options.pcOptions->count(); ++page) {
      options.pcOptions->setCurrentIndex(page);
      audit.Window(QStringLiteral("options, page %1").arg(page + 1), options);
    }
    // Has the options dialog as its parent and is declared after it, so it is destroyed first.
    TfrmAddUDF add(&options);
    shown("add field", add);
  }
  {
    TfrmSelectDatabase databases;
    shown("database selection", databases);
    TfrmFTPBackup upload;
    shown("FTP upload", upload);
  }
  {
    // KvTranslation's texts are its own, in English whatever the language.
    TForm1 translation;
    translation.FormCreate();
    translation.show();
    audit.Window("KvTranslation", translation, true);
  }
  Report(audit);
}

// Each value is both a column name of the language table and the suffix of the test's name, which
// GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Languages, WindowTexts,
                         ::testing::Values("English", "Danish", "Norwegian", "Swedish", "German", "French", "Spanish"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace korvalo
