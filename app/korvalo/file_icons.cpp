// File icons from the desktop's MIME database and icon theme.
#include "app/korvalo/file_icons.h"

#include <QApplication>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QStyle>

namespace korvalo {

namespace {

// Without a desktop session (offscreen, a bare window manager) Qt may know no
// theme; the one the program installs is used then.
void EnsureIconTheme() {
  static bool done = false;
  if (done) return;
  done = true;
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
    QIcon::setThemeName(QStringLiteral("Adwaita"));
  if (QIcon::fallbackThemeName().isEmpty()) QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
  // Platforms without a desktop theme search no folder but Qt's resources:
  // the desktop's icon folders are added.
  QStringList paths = QIcon::themeSearchPaths();
  for (const QString& folder : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                                         QStandardPaths::LocateDirectory))
    if (!paths.contains(folder)) paths.append(folder);
  QIcon::setThemeSearchPaths(paths);
}

QIcon StockIcon(const char* theme_name, QStyle::StandardPixmap fallback) {
  EnsureIconTheme();
  QIcon icon = QIcon::fromTheme(QLatin1String(theme_name));
  if (icon.isNull() && qApp != nullptr) icon = QApplication::style()->standardIcon(fallback);
  return icon;
}

// The extension of a name, with its dot, in lower case (empty for none).
QString ExtensionOf(const QString& file_name) {
  const QString name = QFileInfo(file_name).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return QString();
  return name.mid(dot).toLower();
}

}  // namespace

QIcon ThemeIconForFile(const QString& file_name) {
  EnsureIconTheme();
  static QHash<QString, QIcon> cache;
  const QString extension = ExtensionOf(file_name);
  if (auto it = cache.constFind(extension); it != cache.constEnd()) return *it;
  QIcon icon;
  if (!extension.isEmpty() && extension != QLatin1String(".")) {
    const QMimeDatabase db;
    const QList<QMimeType> types = db.mimeTypesForFileName(QStringLiteral("x") + extension);
    for (const QMimeType& type : types) {
      if (!type.isValid() || type.isDefault()) continue;
      icon = QIcon::fromTheme(type.iconName());
      if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
      if (!icon.isNull()) break;
    }
  }
  cache.insert(extension, icon);
  return icon;
}

TRFindIcon::TRFindIcon() { LoadShellIcons(); }

void TRFindIcon::LoadShellIcons() {
  default_icon_ = StockIcon("text-x-generic", QStyle::SP_FileIcon);
  no_ext_icon_ = default_icon_;
  exe_icon_ = StockIcon("application-x-executable", QStyle::SP_ComputerIcon);
  if (exe_icon_.isNull()) exe_icon_ = default_icon_;
  changed_ = true;
}

void TRFindIcon::SetFileName(const QString& file_name) {
  if (ExtensionOf(file_name) != ExtensionOf(file_name_) || changed_ || large_.isNull()) {
    file_name_ = file_name;
    FindIcon();
  }
}

void TRFindIcon::Take(const QIcon& icon) {
  large_ = icon.pixmap(kLargeSize, kLargeSize);
  small_ = icon.pixmap(kSmallSize, kSmallSize);
  if (large_.isNull()) {
    // No icon at all, not even a stock one: an empty square keeps the list's
    // entries aligned.
    large_ = QPixmap(kLargeSize, kLargeSize);
    large_.fill(Qt::transparent);
    small_ = QPixmap(kSmallSize, kSmallSize);
    small_.fill(Qt::transparent);
  }
}

void TRFindIcon::FindIcon() {
  changed_ = false;
  ++lookups_;
  const QString extension = ExtensionOf(file_name_);
  if (extension.isEmpty()) return Take(no_ext_icon_);
  if (extension == QLatin1String(".exe")) return Take(exe_icon_);
  const QIcon icon = ThemeIconForFile(file_name_);
  Take(icon.isNull() ? default_icon_ : icon);
}

void TRFindIcon::SetDefaultIcon(const QIcon& icon) {
  default_icon_ = icon;
  changed_ = true;
}

void TRFindIcon::SetNoExtIcon(const QIcon& icon) {
  no_ext_icon_ = icon;
  changed_ = true;
}

void TRFindIcon::SetExeIcon(const QIcon& icon) {
  exe_icon_ = icon;
  changed_ = true;
}

}  // namespace korvalo
