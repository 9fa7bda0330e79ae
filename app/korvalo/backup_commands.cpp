// The backup and restore commands of the main window.
#include "app/korvalo/backup_commands.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <exception>

#include "app/common/caption_translation.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_session.h"
#include "platform/db/db_common.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Services;
using kvdb::ui::ToEngineText;

// Asks the session under the database's own name, so the database must belong to a session by now.
// Both commands pass the list on as the tables to handle.
std::vector<std::string> DatabaseTableNames(kvdb::TKVDBDatabase& database) {
  std::vector<std::string> names;
  database.Session()->GetTableNames(database.DatabaseName(), names);
  return names;
}

QString WithBackupExtension(const QString& file_name) {
  // The suffix is what follows the last dot of the file name, folders aside: stock becomes
  // stock.kvb, stock.zip stays.
  if (QFileInfo(file_name).suffix().isEmpty()) return file_name + ".kvb";
  return file_name;
}

// One pass from left to right, so a value that itself contains %1:s is not filled in again. An
// index without a value leaves its placeholder: "%0:s, %1:s" with the one value a.kvb gives
// "a.kvb, %1:s".
QString FormatCaption(const QString& caption, const QStringList& values) {
  static const QRegularExpression placeholder(QStringLiteral("%(\\d+):s"));
  QString result;
  qsizetype from = 0;
  for (auto it = placeholder.globalMatch(caption); it.hasNext();) {
    const auto match = it.next();
    result += caption.mid(from, match.capturedStart() - from);
    const int index = match.captured(1).toInt();
    result += index < values.size() ? values[index] : match.captured(0);
    from = match.capturedEnd();
  }
  return result + caption.mid(from);
}

namespace {

// The message of a failure, as the engine worded it.
QString FailureText(std::exception_ptr failure) {
  // Thrown again to get at its type; the pointer must not be null, which both callers test first.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return FromEngineText(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

}  // namespace

bool RunBackupCommand(kvdb::TKVDBDatabase& database) {
  const auto chosen = Services().SaveFileName(TranslateText(QStringLiteral(".mnuCreateBackup")), QString(),
                                              QString::fromLatin1(kBackupFilter));
  // Cancelling is no failure: nothing is shown.
  if (!chosen || chosen->isEmpty()) return false;
  const QString file = WithBackupExtension(*chosen);
  bool ok = false;
  std::exception_ptr failure;
  try {
    // The table list is fetched inside the try too, so a failure there is reported like one of the
    // backup.
    ok = database.Backup(ToEngineText(file), "", 6, DatabaseTableNames(database));
  } catch (...) {
    failure = std::current_exception();
  }
  if (ok) {
    Services().ShowMessage(FormatCaption(TranslateText(QStringLiteral(".lblBackupCompleted")), {file}));
    return true;
  }
  // Backup can also return false without an exception; then there is no engine message to show.
  const QString reason = failure ? FailureText(failure) : QStringLiteral("Unknown error");
  Services().ShowError(FormatCaption(TranslateText(QStringLiteral(".lblBackupFailed")), {file, reason}));
  return false;
}

bool RunRestoreCommand(kvdb::TKVDBDatabase& database) {
  if (!Services().Confirm(TranslateText(QStringLiteral(".overridebackup")))) return false;
  const auto chosen = Services().OpenFileName(TranslateText(QStringLiteral(".mnuRestore")), QString(),
                                              QString::fromLatin1(kBackupFilter));
  if (!chosen || chosen->isEmpty()) return false;
  const QString file = *chosen;
  bool ok = false;
  std::exception_ptr failure;
  try {
    // Listed before the datasets close: if listing fails, they have not been touched. The list
    // names the tables the database has now, not those in the archive.
    const std::vector<std::string> tables = DatabaseTableNames(database);
    // The archive replaces the tables' files: nothing of ours may hold them.
    database.CloseDataSets();
    ok = database.Restore(ToEngineText(file), tables);
  } catch (...) {
    failure = std::current_exception();
  }
  if (ok) {
    Services().ShowMessage(TranslateText(QStringLiteral(".PleaseRestart")));
    return true;
  }
  const QString reason = failure ? FailureText(failure) : QStringLiteral("Unknown error");
  Services().ShowError(FormatCaption(TranslateText(QStringLiteral(".lblRestoreFailed")), {file, reason}));
  return false;
}

}  // namespace korvalo
