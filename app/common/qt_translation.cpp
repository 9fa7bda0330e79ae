/*
 * Makes Qt's own texts and the tr() texts of the platform's windows follow the caption language.
 * InstallQtTranslations finds the language in kLocales, loads the first Qt file it can and puts a
 * PlatformTranslator above it. That translator turns a source text into a caption key and asks
 * TranslateText; a null string from it passes the question on to the translator beneath.
 * Installed() owns the translators while the application holds plain pointers to them, so they are
 * taken out of the application before they are freed.
 */
#include "app/common/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>
#include <cstring>
#include <memory>
#include <vector>

#include "app/common/caption_translation.h"

namespace korvalo {
namespace {

struct LanguageLocale {
  const char* column;
  QLocale::Language language;
  QLocale::Territory territory;
  // Qt's translation files to try, the first found wins: Norwegian ships as
  // Nynorsk only, Swedish in Qt's older combined file.
  const char* qt_files[2];
};

// English must stay the first row: the functions below compare with &kLocales[0] to tell that no
// translation is needed, and LocaleOfLanguage falls back on it.
constexpr LanguageLocale kLocales[] = {
    {"English", QLocale::English, QLocale::UnitedStates, {nullptr, nullptr}},
    {"Danish", QLocale::Danish, QLocale::Denmark, {"qtbase_da", nullptr}},
    {"Norwegian", QLocale::NorwegianBokmal, QLocale::Norway, {"qtbase_nb", "qtbase_nn"}},
    {"Swedish", QLocale::Swedish, QLocale::Sweden, {"qtbase_sv", "qt_sv"}},
    {"German", QLocale::German, QLocale::Germany, {"qtbase_de", nullptr}},
    {"French", QLocale::French, QLocale::France, {"qtbase_fr", nullptr}},
    {"Spanish", QLocale::Spanish, QLocale::Spain, {"qtbase_es", nullptr}},
};

const LanguageLocale* Find(const std::string& language) {
  for (const LanguageLocale& l : kLocales)
    if (QString::fromStdString(language).compare(QLatin1String(l.column), Qt::CaseInsensitive) == 0) return &l;
  return nullptr;
}

// The texts that the platform's windows write through tr(), by their English
// text, and the caption key each one shows as.
struct PlatformText {
  const char* source;
  const char* key;
};
// Sources are compared byte for byte, so case, blanks and "%1" all count: " of %1 " is found only
// with both its blanks. A text changed at its tr() call has to change here too, or it no longer
// finds its key.
constexpr PlatformText kPlatformTexts[] = {
    // The grid: its group-by box, column chooser and header menu.
    {"Drag a column header here to group by that column", ".lblGroupByBoxHint"},
    {"Move left", ".mnuMoveLeft"},
    {"Move right", ".mnuMoveRight"},
    {"Remove grouping", ".mnuRemoveGrouping"},
    {"Customize", ".frmCustomize"},
    {"Hidden columns:", ".lblHiddenColumns"},
    {"Show", ".btnShow"},
    {"Close", ".btnClose"},
    {"Sort Ascending", ".mnuSortAscending"},
    {"Sort Descending", ".mnuSortDescending"},
    {"Clear Sorting", ".mnuClearSorting"},
    {"Group by this column", ".mnuGroupByThisColumn"},
    {"Group-by box", ".mnuGrupping"},
    {"Hide this column", ".mnuHideThisColumn"},
    {"Column chooser", ".mnuFieldPicker"},
    {"Fit columns", ".mnuFitColumns"},
    {"Expand all", ".mnuExpandAll"},
    {"Collapse all", ".mnuCollapseAll"},
    {"Print Preview", ".mnuPreview"},
    {"Page %1 of %2", ".lblPageXofY"},
    // The record navigator.
    {"First", ".mnuFirst"},
    {"Prior", ".mnuPrior"},
    {"Next", ".mnuNext"},
    {"Last", ".mnuLast"},
    {"Edit", ".btnEdit"},
    {"Post", ".btnPost"},
    {"Cancel", ".btnCancel"},
    {"Refresh", ".mnuRefresh"},
    {"First record", ".lblFirstRecord"},
    {"Prior record", ".lblPriorRecord"},
    {"Next record", ".lblNextRecord"},
    {"Last record", ".lblLastRecord"},
    {"Edit record", ".lblEditRecord"},
    {"Post edit", ".lblPostEdit"},
    {"Cancel edit", ".lblCancelEdit"},
    {"Refresh data", ".lblRefreshData"},
    // The report preview.
    {"Preview", ".lblPreview"},
    {"Print", ".btnPrint"},
    {"Page width", ".lblPageWidth"},
    {"Whole page", ".lblWholePage"},
    {"First page", ".lblFirstPage"},
    {"Prior page", ".lblPriorPage"},
    {"Next page", ".lblNextPage"},
    {"Last page", ".lblLastPage"},
    {" of %1 ", ".lblOfPages"},
    {"The report has no pages to print.", ".lblReportHasNoPages"},
    {"No printer is installed - save the report as PDF", ".lblNoPrinterSavePdf"},
    {"Export to PDF", ".lblExportToPdf"},
    {"Export to HTML", ".frmExportToHtml"},
    {"PDF files (*.pdf)", ".lblPdfFiles"},
    {"HTML files (*.html *.htm)", ".lblHtmlFiles"},
    {"Cannot write %1", ".lblCannotWrite"},
};

// Answers the platform's texts from the caption dictionary. The captions
// write their placeholders as "%0:s", "%1:s"; Qt's arg() takes "%1", "%2".
class PlatformTranslator : public QTranslator {
 public:
  // `qt` is borrowed and may be null, when no Qt file was loaded; otherwise it must live as long
  // as this object is asked for texts.
  explicit PlatformTranslator(const QTranslator* qt) : qt_(qt) {}
  // No translation file is loaded into this object, so the base class would call it empty.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char* /*disambiguation*/, int /*n*/) const override {
    QString key = PlatformTextKey(context, source);
    if (key.isEmpty() && context != nullptr && std::strcmp(context, "QPlatformTheme") == 0) {
      // The buttons of Qt's boxes, where Qt's own file has no translation.
      if (qt_ != nullptr && !qt_->translate(context, source).isEmpty()) return QString();
      key = StandardButtonKey(source);
    }
    if (key.isEmpty()) return QString();
    QString text = TranslateText(key);
    // A key without a row comes back as "(.btnPrint)" the first time and as "btnPrint" later, and
    // both are refused. A row's own text that begins with "(" is refused as well.
    if (text.startsWith(QLatin1Char('(')) || text == key.mid(1)) return QString();  // no row: the English text
    static const QRegularExpression place(QStringLiteral("%(\\d):s"));
    QString result;
    qsizetype at = 0;
    // "Side %0:s af %1:s" becomes "Side %1" after the first match and "Side %1 af %2" after the
    // second. `at` stands behind the last match, so the tail is added once after the loop, and a
    // text without placeholders passes whole.
    for (auto it = place.globalMatch(text); it.hasNext();) {
      const QRegularExpressionMatch m = it.next();
      result += text.mid(at, m.capturedStart() - at) + QLatin1Char('%') + QString::number(m.captured(1).toInt() + 1);
      at = m.capturedEnd();
    }
    result += text.mid(at);
    // A text framed by blanks keeps its frame.
    if (source[0] == ' ' && !result.startsWith(QLatin1Char(' '))) result.prepend(QLatin1Char(' '));
    // For the source " of %1 " the caption "af %0:s" ends as " af %1 ". The length test keeps a
    // source of one blank from being framed at both ends.
    if (std::strlen(source) > 1 && source[std::strlen(source) - 1] == ' ' && !result.endsWith(QLatin1Char(' ')))
      result += QLatin1Char(' ');
    return result;
  }

 private:
  static QString StandardButtonKey(const char* source) {
    // The ampersands belong to the match: "&Yes" is found, "Yes" is not.
    static constexpr PlatformText kButtons[] = {
        {"&Yes", ".btnYes"},          {"&No", ".btnNo"},    {"OK", ".btnOK"},     {"Cancel", ".btnCancel"},
        {"Close", ".btnClose"},       {"Save", ".mnuSave"}, {"Open", ".btnOpen"}, {"Yes to &All", ".btnYesToAll"},
        {"N&o to All", ".btnNoToAll"}};
    for (const PlatformText& t : kButtons)
      if (std::strcmp(t.source, source) == 0) return QString::fromLatin1(t.key);
    return QString();
  }
  const QTranslator* qt_;
};

std::vector<std::unique_ptr<QTranslator>>& Installed() {
  static std::vector<std::unique_ptr<QTranslator>> installed;
  return installed;
}

}  // namespace

QLocale LocaleOfLanguage(const std::string& language) {
  const LanguageLocale* l = Find(language);
  if (l == nullptr) l = &kLocales[0];
  return QLocale(l->language, l->territory);
}

QLocale CaptionLocale() {
  const LanguageLocale* l = Find(CaptionLanguage());
  // QLocale() is the application's default locale, the system's unless it was set otherwise. A
  // column that kLocales lacks ends here too, whereas LocaleOfLanguage gives en_US for it.
  if (l == nullptr || l == &kLocales[0]) return QLocale();
  return QLocale(l->language, l->territory);
}

QString PlatformTextKey(const char* context, const char* source) {
  // Six characters are compared, the length of "kvdb::", so every class below that namespace
  // matches. "Cancel" from one of Qt's own contexts stops here, though the table has that text.
  if (context == nullptr || source == nullptr || std::strncmp(context, "kvdb::", 6) != 0) return QString();
  for (const PlatformText& t : kPlatformTexts)
    if (std::strcmp(t.source, source) == 0) return QString::fromLatin1(t.key);
  return QString();
}

void RemoveQtTranslations() {
  // Without an application there is nothing to take the translators out of, but the list is still
  // emptied.
  if (QCoreApplication::instance() != nullptr)
    for (auto& t : Installed()) QCoreApplication::removeTranslator(t.get());
  Installed().clear();
}

void InstallQtTranslations(const std::string& language) {
  RemoveQtTranslations();
  if (QCoreApplication::instance() == nullptr) return;
  const LanguageLocale* l = Find(language);
  // A language that kLocales lacks is treated like English: the old translators are gone and no
  // new ones come.
  if (l == nullptr || l == &kLocales[0]) return;
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  const QTranslator* qt_file = nullptr;
  // Norwegian tries qtbase_nb and then qtbase_nn; a translator whose file does not load is freed
  // at the end of its pass. When none loads, `qt_file` stays null and the platform's texts are
  // still translated.
  for (const char* file : l->qt_files) {
    if (file == nullptr) continue;
    auto qt = std::make_unique<QTranslator>();
    if (qt->load(QString::fromLatin1(file), folder)) {
      QCoreApplication::installTranslator(qt.get());
      // Taken before the move below; the pointer stays good afterwards, since only the ownership
      // moves and not the object.
      qt_file = qt.get();
      Installed().push_back(std::move(qt));
      break;
    }
  }
  // Installed last, asked first.
  auto platform = std::make_unique<PlatformTranslator>(qt_file);
  QCoreApplication::installTranslator(platform.get());
  Installed().push_back(std::move(platform));
}

}  // namespace korvalo
