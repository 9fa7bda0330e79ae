// The main window's backup and restore commands: every table of the open
// database into a .kvb archive, and back. Both show what really happened: a
// failure shows the engine's message, never a success text.
#pragma once
#include <QString>
#include <string>
#include <vector>

namespace kvdb {
class TKVDBDatabase;
}

namespace korvalo {

// The dialogs' filter for archives.
inline constexpr const char* kBackupFilter = "Korvalo Backup (*.kvb)";

// The names of every table of `database`, through its session.
std::vector<std::string> DatabaseTableNames(kvdb::TKVDBDatabase& database);

// A file name from a save dialog with the archive extension added when the
// user typed none.
QString WithBackupExtension(const QString& file_name);

// Backup: asks for the archive, backs every table up into it (no description,
// compression level 6) and shows the outcome. True when an archive was written.
bool RunBackupCommand(kvdb::TKVDBDatabase& database);

// Restore: asks before anything changes, then for the archive; closes every
// dataset of the database, restores every table from it and shows the
// outcome. True when the tables were restored; the datasets stay closed
// either way until the list is refreshed.
bool RunRestoreCommand(kvdb::TKVDBDatabase& database);

// A caption with its "%0:s", "%1:s" ... filled in.
QString FormatCaption(const QString& caption, const QStringList& values);

}  // namespace korvalo
