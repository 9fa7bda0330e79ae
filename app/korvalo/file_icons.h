// TRFindIcon: the icon of a file's type, in a large (32) and a small (16)
// size, for the attachment list. The type comes from the desktop's MIME
// database by the file name's extension and the icon from the icon theme;
// when neither knows the type the default icon stands in. The icons of the
// last extension are kept, so a run of names with one extension (in any
// case) looks up once.
#pragma once
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace korvalo {

class TRFindIcon {
 public:
  TRFindIcon();

  const QString& FileName() const { return file_name_; }
  // Only the extension matters; the same extension as before (compared in
  // lower case) keeps the current icons unless a stock icon was replaced.
  void SetFileName(const QString& file_name);

  const QPixmap& LargeIcon() const { return large_; }
  const QPixmap& SmallIcon() const { return small_; }

  // The stock icons: for a type without a usable icon, for a name without
  // extension, and for ".exe". Replacing one looks the next name up afresh.
  const QIcon& DefaultIcon() const { return default_icon_; }
  void SetDefaultIcon(const QIcon& icon);
  const QIcon& NoExtIcon() const { return no_ext_icon_; }
  void SetNoExtIcon(const QIcon& icon);
  const QIcon& ExeIcon() const { return exe_icon_; }
  void SetExeIcon(const QIcon& icon);

  // How many times the type of a name was looked up (the cache at work).
  int Lookups() const { return lookups_; }

  static constexpr int kLargeSize = 32;
  static constexpr int kSmallSize = 16;

 private:
  void LoadShellIcons();
  void FindIcon();
  void Take(const QIcon& icon);

  QString file_name_;
  QPixmap large_;
  QPixmap small_;
  QIcon default_icon_;
  QIcon no_ext_icon_;
  QIcon exe_icon_;
  bool changed_ = true;
  int lookups_ = 0;
};

// The icon theme's icon for the type of `file_name` (by its extension), or a
// null icon when the theme has none; the MIME database's answer is kept per
// extension for the run of the program.
QIcon ThemeIconForFile(const QString& file_name);

}  // namespace korvalo
