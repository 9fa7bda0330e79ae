// The backup at shut-down. Closing the main window ends the program; when
// an FTP server is set (FTPBACKUP/SERVER), the open database is backed up
// first into an archive of its own in a folder only its owner can read, the
// archive is uploaded (passive) as "kvbackup.kvb" into FTPBACKUP/FTPPATH,
// replacing what is there, and the local archive is deleted. The upload runs
// off the window thread, so the windows stay responsive; with
// FTPBACKUP/SHOWWINDOW "1" a window shows its progress over the main window,
// otherwise the main window goes at once and the upload finishes unseen.
//
// A failure is shown with its reason (the server's reply for an upload), the
// local archive is kept and its place named, and the program ends all the
// same: it never stays behind as a process without a window.
#pragma once
#include <QLabel>
#include <QProgressBar>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/common/basic_form.h"
#include "app/korvalo/ftp_client.h"

namespace kvdb {
class TKVDBDatabase;
}

namespace korvalo {

class TIniFile;

inline constexpr const char* kRemoteBackupName = "kvbackup.kvb";

// The FTP settings of the settings file.
FtpSettings ReadFtpSettings(const TIniFile& settings);

struct FtpBackupOutcome {
  bool ok = false;
  std::string message;  // the failure, ready to show
  std::string archive;  // the local archive when it was kept
};

// Backs every table of `database` up into a new archive in a private folder
// under `private_dir`, uploads it with `settings` and deletes it. The backup
// runs on the calling thread (it uses the database's session), the upload
// through `run_upload` (given the upload; by default it runs there too).
FtpBackupOutcome BackupAndUpload(kvdb::TKVDBDatabase& database, const std::string& private_dir,
                                 const FtpSettings& settings,
                                 const std::function<void(uint64_t, uint64_t)>& progress = {},
                                 const std::function<void(const std::function<void()>&)>& run_upload = {});

// The upload window: no buttons; a label and the upload's progress.
class TfrmFTPBackup : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmFTPBackup(QWidget* parent = nullptr);
  QLabel* lblUploading;
  QProgressBar* pbUpload;

 protected:
  // The upload ends the program: the window cannot be closed before.
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  friend void RunFtpBackup(QWidget& main_window);
  bool may_close_ = false;
};

// The main window's close request: ends the program at once without a
// server, else after the backup and upload (see above).
void RunFtpBackup(QWidget& main_window);

}  // namespace korvalo
