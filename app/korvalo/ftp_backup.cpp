// The backup at shut-down.
#include "app/korvalo/ftp_backup.h"

#include <stdlib.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/backup_commands.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/settings_file.h"
#include "engine/components/kvdb_database.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Services;

namespace {

std::string Utf8(const std::string& engine_text) { return FromEngineText(engine_text).toStdString(); }

}  // namespace

FtpSettings ReadFtpSettings(const TIniFile& settings) {
  FtpSettings s;
  s.server = Utf8(settings.ReadString("FTPBACKUP", "SERVER", ""));
  s.user = Utf8(settings.ReadString("FTPBACKUP", "USERNAME", ""));
  s.password = Utf8(settings.ReadString("FTPBACKUP", "PASSWORD", ""));
  s.folder = Utf8(settings.ReadString("FTPBACKUP", "FTPPATH", ""));
  // Trailing blanks of a typed server name are no part of it.
  while (!s.server.empty() && s.server.back() == ' ') s.server.pop_back();
  return s;
}

FtpBackupOutcome BackupAndUpload(kvdb::TKVDBDatabase& database, const std::string& private_dir,
                                 const FtpSettings& settings, const std::function<void(uint64_t, uint64_t)>& progress,
                                 const std::function<void(const std::function<void()>&)>& run_upload) {
  FtpBackupOutcome outcome;
  if (std::string problem = FtpSettingsProblem(settings); !problem.empty()) {
    outcome.message = "The backup was not uploaded: " + problem;
    return outcome;
  }
  // A folder of its own, readable by its owner only, holds the archive.
  // The session's private folder is named with a closing "/": the archive's
  // name, shown when the upload fails, has one "/" between folders.
  std::string parent = private_dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  std::string pattern = parent + "/korvalo-backup-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    outcome.message = "The backup could not be written: no private folder in " + private_dir + ".";
    return outcome;
  }
  const std::string folder = pattern;
  const std::string archive = folder + "/" + kRemoteBackupName;
  bool written = false;
  std::string reason;
  try {
    written = database.Backup(archive, "", 6, DatabaseTableNames(database));
    if (!written) reason = "Unknown error";
  } catch (const std::exception& e) {
    reason = Utf8(e.what());
  }
  if (written) {
    // Only its owner may read it, whatever the engine's files are given.
    std::error_code denied;
    std::filesystem::permissions(archive, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 denied);
  }
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    outcome.message = "The backup could not be written: " + reason;
    return outcome;
  }
  FtpResult sent;
  auto upload = [&] { sent = FtpUpload(settings, archive, kRemoteBackupName, progress); };
  if (run_upload)
    run_upload(upload);
  else
    upload();
  if (!sent.ok) {
    outcome.archive = archive;
    outcome.message = "The backup could not be uploaded to " + settings.server + ": " + sent.message +
                      "\nThe backup was kept in " + archive + ".";
    return outcome;
  }
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  std::filesystem::remove(folder, ignored);
  outcome.ok = true;
  return outcome;
}

TfrmFTPBackup::TfrmFTPBackup(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmFTPBackup"));
  setWindowTitle(QStringLiteral(".frmFTPBackup"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  lblUploading = new QLabel(QStringLiteral(".lblUploadingBackup"), this);
  lblUploading->setObjectName(QStringLiteral("lblUploadingBackup"));
  pbUpload = new QProgressBar(this);
  pbUpload->setObjectName(QStringLiteral("pbUpload"));
  pbUpload->setRange(0, 100);
  pbUpload->setValue(0);
  pbUpload->setMinimumWidth(320);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblUploading);
  layout->addWidget(pbUpload);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmFTPBackup::closeEvent(QCloseEvent* event) {
  if (may_close_)
    event->accept();
  else
    event->ignore();
}

void TfrmFTPBackup::keyPressEvent(QKeyEvent* event) {
  // Escape would reject the dialog: the upload cannot be left this way.
  if (event->key() == Qt::Key_Escape) return;
  TBasicForm::keyPressEvent(event);
}

void RunFtpBackup(QWidget& main_window) {
  const FtpSettings settings = ReadFtpSettings(dm->Settings());
  if (settings.server.empty()) {
    main_window.hide();
    Services().Quit();
    return;
  }
  const bool show_window = dm->Settings().ReadString("FTPBACKUP", "SHOWWINDOW", "") == "1";
  QPointer<TfrmFTPBackup> window = new TfrmFTPBackup(&main_window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  if (show_window) {
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
  } else {
    main_window.hide();
  }
  QPointer<QWidget> main = &main_window;
  // The step runs once the close request's handler has returned.
  QTimer::singleShot(show_window ? 200 : 0, window, [window, main, settings] {
    // The worker thread only counts; the window thread shows.
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, window, [&] {
      const uint64_t all = total.load();
      if (window && all > 0) window->pbUpload->setValue(int(done.load() * 100 / all));
    });
    poll.start();
    // The backup uses the window thread's session: the windows are painted
    // between its steps.
    auto& database = dm->KVDBDatabase1;
    auto saved_progress =
        std::exchange(database.OnBackupProgress, [](kvdb::TKVDBDatabase&, const std::string&, uint16_t) {
          QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        });
    FtpBackupOutcome outcome;
    kvdb::ui::Guarded([&] {
      outcome = BackupAndUpload(
          dm->KVDBDatabase1, dm->KVDBSession1.PrivateDir(), settings,
          [&](uint64_t d, uint64_t t) {
            done = d;
            total = t;
          },
          [](const std::function<void()>& upload) { RunOffWindowThread(upload); });
    });
    poll.stop();
    database.OnBackupProgress = std::move(saved_progress);
    if (window) {
      window->may_close_ = true;
      window->close();
    }
    // The main window goes before the program ends: the application's quit
    // asks every shown window to close, and the main window refuses that.
    if (main) main->hide();
    if (!outcome.ok && !outcome.message.empty()) {
      // The reason, and where the archive was kept; then the program ends.
      Services().ShowError(QString::fromStdString(outcome.message));
    }
    Services().Quit();
  });
}

}  // namespace korvalo
