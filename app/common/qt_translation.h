// Qt's own texts in the language of the captions: the buttons of message and
// input boxes, the file and print dialogs, and the texts that the platform's
// windows (the grid's column chooser, the report preview) write through Qt's
// tr(). The language table's column names map to locales; Qt's translations
// come from its translations folder (the qt6-translations-l10n package), and
// the platform's texts go through caption keys of the language table.
#pragma once
#include <QLocale>
#include <QString>
#include <string>

namespace korvalo {

// The locale of a language column ("German" is de_DE); English, and a column
// this program does not know, give en_US.
QLocale LocaleOfLanguage(const std::string& language);

// The locale the windows write dates in: the caption language's, so that
// month and day names are the language's; for English the system's.
QLocale CaptionLocale();

// Installs the translators of `language` in the application, replacing the
// ones installed before; English removes them. Does nothing without an
// application object.
void InstallQtTranslations(const std::string& language);
void RemoveQtTranslations();

// The caption key that stands for the platform text `source` of Qt's
// translation `context`, or empty when the text is not one of them.
QString PlatformTextKey(const char* context, const char* source);

}  // namespace korvalo
