// The backup at shut-down against a real FTP server on 127.0.0.1 (pyftpdlib,
// port 0, in a temporary folder, ended with the test): the login test, the
// upload into the chosen folder replacing what is there, the restore of what
// arrived, and every failure worded with its reason while the local archive
// is kept where the message says. The upload runs off the window thread.
#include "app/korvalo/ftp_backup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "app/korvalo/main_window.h"
#include "app/korvalo/options_dialog.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo {
namespace {

namespace fs = std::filesystem;

// The server: one user with a home folder; "readonly" refuses STOR,
// "norename" refuses renames, "full" fails every upload after `limit` bytes
// as a full disk does, "slow" takes `limit` bytes a second. It ends itself after two minutes at the latest.
constexpr const char* kServer = R"(
import errno, logging, os, socket, sys, threading
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, DTPHandler, PassiveDTP, ThrottledDTPHandler, _FileReadWriteError
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
home, user, password, mode, limit = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
threading.Timer(120, lambda: os._exit(0)).start()
auth = DummyAuthorizer()
perms = {'readonly': 'elr', 'norename': 'elradmw'}
auth.add_user(user, password, home, perm=perms.get(mode, 'elradfmw'))
class Full(DTPHandler):
    def handle_read(self):
        DTPHandler.handle_read(self)
        if self.tot_bytes_received > limit:
            raise _FileReadWriteError(OSError(errno.ENOSPC, 'No space left on device'))
    handle_read_event = handle_read
class Slow(ThrottledDTPHandler):
    read_limit = limit
class SmallWindow(PassiveDTP):
    # A small receive window: the sender's buffers cannot swallow the upload.
    def create_socket(self, family, type):
        PassiveDTP.create_socket(self, family, type)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
class Handler(FTPHandler):
    authorizer = auth
    banner = 'korvalo test server'
if mode == 'full':
    Handler.dtp_handler = Full
if mode == 'slow':
    Handler.dtp_handler = Slow
    Handler.passive_dtp = SmallWindow
server = FTPServer(('127.0.0.1', 0), Handler)
print(server.address[1], flush=True)
server.serve_forever(timeout=0.2)
)";

class FtpServer {
 public:
  FtpServer(const std::string& home, const std::string& user, const std::string& password,
            const std::string& mode = "normal", long limit = 0) {
    // The system's Python, which the Debian package python3-pyftpdlib serves.
    const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    process_.start(python, {"-c", kServer, QString::fromStdString(home), QString::fromStdString(user),
                            QString::fromStdString(password), QString::fromStdString(mode), QString::number(limit)});
    if (!process_.waitForStarted(10000) || !process_.waitForReadyRead(15000)) return;
    port_ = process_.readLine().trimmed().toInt();
    if (port_ == 0) ADD_FAILURE() << "the FTP server did not start: " << process_.readAllStandardError().toStdString();
  }
  ~FtpServer() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  QProcess process_;
  int port_ = 0;
};

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A port on which nothing listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Names and passwords with the characters an address would have to escape.
constexpr const char* kUser = "kv:b@ck%/up";
constexpr const char* kPassword = "p@ss:w/%rd";

class FtpBackup : public test::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    fs::create_directory(Remote());
    fs::create_directory(Private());
  }
  std::string Remote(const std::string& name = "") const {
    return dir_.File("remote") + (name.empty() ? "" : "/" + name);
  }
  std::string Private() const { return dir_.File("private"); }
  FtpSettings Settings(const FtpServer& server, const std::string& folder = "") const {
    FtpSettings s;
    s.server = server.address();
    s.user = kUser;
    s.password = kPassword;
    s.folder = folder;
    s.connect_timeout_seconds = 10;
    s.stall_timeout_seconds = 10;
    return s;
  }
  // Items with random pictures (seeded), so that the archive has some size.
  void AddItems(int count, size_t picture_bytes, uint32_t seed) {
    std::mt19937 random(seed);
    auto items = NewTable("ITEM");
    auto images = NewTable("IMAGES");
    for (int i = 0; i < count; ++i) {
      items->Append();
      items->FieldByName("ITEMNAME")->SetAsString("Item " + std::to_string(i));
      items->FieldByName("QUANTITY")->SetAsInteger(int32_t(random() % 100));
      items->Post();
      std::vector<uint8_t> bytes(picture_bytes);
      for (uint8_t& b : bytes) b = uint8_t(random());
      images->Append();
      images->FieldByName("IITEM")->SetAsInteger(items->FieldByName("IITEM")->AsInteger());
      images->FieldByName("IMAGE")->SetAsBytes(bytes);
      images->Post();
    }
  }
  // Every table of the open database, each row as text.
  std::map<std::string, std::vector<std::string>> Contents(kvdb::TKVDBDatabase& database) {
    std::map<std::string, std::vector<std::string>> all;
    std::vector<std::string> names;
    database.Session()->GetTableNames(database.DatabaseName(), names);
    for (const std::string& name : names) {
      kvdb::TKVDBTable t;
      t.SetSessionName(database.Session()->SessionName());
      t.SetDatabaseName(database.DatabaseName());
      t.SetTableName(name);
      t.Open();
      for (t.First(); !t.Eof(); t.Next()) {
        std::string row;
        for (int i = 0; i < t.FieldCount(); ++i) {
          kvdb::db::TField* f = t.Fields(i);
          if (f->IsBlob()) {
            const std::vector<uint8_t> bytes = f->AsBytes();
            row += std::string(bytes.begin(), bytes.end());
          } else {
            row += f->AsString();
          }
          row += '|';
        }
        all[Upper(name)].push_back(row);
      }
      t.Close();
    }
    return all;
  }
  // No archive of ours is left in the private folder (the session keeps
  // its own temporary files there too).
  bool PrivateIsEmpty() const {
    for (const auto& entry : fs::directory_iterator(Private()))
      if (entry.path().filename().string().rfind("korvalo-backup-", 0) == 0) return false;
    return true;
  }
};

TEST_F(FtpBackup, TestLogsInWithGoodCredentialsOnly) {
  FtpServer server(Remote(), kUser, kPassword);
  ASSERT_GT(server.port(), 0);
  EXPECT_TRUE(FtpLogin(Settings(server)).ok) << FtpLogin(Settings(server)).message;

  FtpSettings wrong = Settings(server);
  wrong.password = "guess";
  const FtpResult refused = FtpLogin(wrong);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("530"), std::string::npos) << refused.message;

  FtpSettings nobody = Settings(server);
  nobody.server = "127.0.0.1:" + std::to_string(ClosedPort());
  const FtpResult closed = FtpLogin(nobody);
  EXPECT_FALSE(closed.ok);
  EXPECT_FALSE(closed.message.empty());

  nobody.server = "";
  EXPECT_EQ(FtpLogin(nobody).message, "No FTP server is set.");
  nobody.server = "user@host";
  EXPECT_FALSE(FtpLogin(nobody).ok);
}

TEST_F(FtpBackup, TheOptionsTestButtonSaysWhetherTheLoginWorked) {
  FtpServer server(Remote(), kUser, kPassword);
  ASSERT_GT(server.port(), 0);
  dm->SetLogin("Admin", true);
  TfrmOption dialog;
  dialog.edFtpServer->setText(QString::fromStdString(server.address()));
  dialog.edFtpUser->setText(kUser);
  dialog.edFtpPassword->setText(kPassword);
  dialog.btnTest->click();
  EXPECT_EQ(ui_->Texts("message"), QStringList{"OK"});
  ui_->Clear();
  dialog.edFtpPassword->setText("guess");
  dialog.btnTest->click();
  ASSERT_EQ(ui_->Texts("message").size(), 1);
  EXPECT_TRUE(ui_->Texts("message")[0].startsWith("could not login\n")) << ui_->Texts("message")[0].toStdString();
  EXPECT_TRUE(ui_->Texts("message")[0].contains("530"));
}

TEST_F(FtpBackup, TheUploadReplacesTheRemoteArchiveAndRestoresWhole) {
  AddItems(20, 3000, 7);
  SCOPED_TRACE("seed 7");
  FtpServer server(Remote(), kUser, kPassword);
  ASSERT_GT(server.port(), 0);
  fs::create_directories(Remote("nightly/korvalo"));
  test::WriteFile(Remote("nightly/korvalo/kvbackup.kvb"), "an older archive");
  uint64_t last_done = 0, last_total = 0;
  const FtpBackupOutcome outcome =
      BackupAndUpload(dm->KVDBDatabase1, Private(), Settings(server, "nightly/korvalo"), [&](uint64_t d, uint64_t t) {
        last_done = d;
        last_total = t;
      });
  ASSERT_TRUE(outcome.ok) << outcome.message;
  const std::string uploaded = Remote("nightly/korvalo/kvbackup.kvb");
  ASSERT_TRUE(fs::exists(uploaded));
  EXPECT_GT(fs::file_size(uploaded), 20u * 3000u);
  EXPECT_EQ(last_done, fs::file_size(uploaded));
  EXPECT_EQ(last_total, fs::file_size(uploaded));
  EXPECT_TRUE(PrivateIsEmpty());  // the local archive and its folder are gone

  // The archive restored into an empty database holds every table as it was.
  const auto original = Contents(dm->KVDBDatabase1);
  ASSERT_EQ(original.at("ITEM").size(), 20u);
  fs::create_directory(dir_.File("restored"));
  kvdb::test::SessionSide other(dir_.File("restored"), "RESTORED");
  std::vector<std::string> tables;
  for (const auto& [name, rows] : original) tables.push_back(name);
  ASSERT_TRUE(other.database->Restore(uploaded, tables));
  EXPECT_EQ(Contents(*other.database), original);
}

TEST_F(FtpBackup, AnAbsoluteFolderAndTheLoginFolder) {
  FtpServer server(Remote(), kUser, kPassword);
  ASSERT_GT(server.port(), 0);
  fs::create_directory(Remote("abs"));
  ASSERT_TRUE(BackupAndUpload(dm->KVDBDatabase1, Private(), Settings(server, "/abs/")).ok);
  EXPECT_TRUE(fs::exists(Remote("abs/kvbackup.kvb")));
  ASSERT_TRUE(BackupAndUpload(dm->KVDBDatabase1, Private(), Settings(server)).ok);
  EXPECT_TRUE(fs::exists(Remote("kvbackup.kvb")));
}

TEST_F(FtpBackup, EveryFailureGivesItsReasonAndKeepsThePrivateArchive) {
  AddItems(10, 2000, 11);
  SCOPED_TRACE("seed 11");
  struct Case {
    const char* what;
    std::string mode;
    long limit;
    std::function<void(FtpSettings&)> change;
    const char* reason;  // a part of the message
  };
  const Case cases[] = {
      {"wrong password", "normal", 0, [](FtpSettings& s) { s.password = "guess"; }, "530"},
      {"closed port", "normal", 0, [](FtpSettings& s) { s.server = "127.0.0.1:" + std::to_string(ClosedPort()); },
       "127.0.0.1"},
      {"missing folder", "normal", 0, [](FtpSettings& s) { s.folder = "no/such/folder"; }, "550"},
      {"STOR refused", "readonly", 0, nullptr, "550"},
      {"full disk half way", "full", 4000, nullptr, "426"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FtpServer server(Remote(), kUser, kPassword, c.mode, c.limit);
    ASSERT_GT(server.port(), 0);
    FtpSettings settings = Settings(server);
    if (c.change) c.change(settings);
    // The session names its private folder with a closing "/".
    const FtpBackupOutcome outcome = BackupAndUpload(dm->KVDBDatabase1, Private() + "/", settings);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
    ASSERT_FALSE(outcome.archive.empty());
    EXPECT_EQ(outcome.archive.find("//"), std::string::npos) << outcome.archive;
    EXPECT_NE(outcome.message.find("The backup was kept in " + outcome.archive), std::string::npos) << outcome.message;
    ASSERT_TRUE(fs::exists(outcome.archive));
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(outcome.archive.c_str(), &file), 0);
    ASSERT_EQ(::stat(fs::path(outcome.archive).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0077, 0u);
    fs::remove_all(fs::path(outcome.archive).parent_path());
  }
  // Values that cannot go into a command line are refused before anything is written.
  FtpSettings broken;
  broken.server = "127.0.0.1:21";
  broken.folder = "a\r\nDELE x";
  const FtpBackupOutcome refused = BackupAndUpload(dm->KVDBDatabase1, Private(), broken);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("line breaks"), std::string::npos) << refused.message;
  EXPECT_TRUE(PrivateIsEmpty());
}

TEST_F(FtpBackup, TheArchiveGoesUpUnderATemporaryNameAndOnlyAWholeOneReplacesTheOld) {
  // Larger than the client's send buffer, so that the transfer is seen
  // under way.
  AddItems(12, 100000, 13);
  SCOPED_TRACE("seed 13");
  const std::string old_archive = "an older archive";
  auto files = [&](const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Remote(folder))) names.insert(entry.path().filename().string());
    return names;
  };
  struct Case {
    const char* what;
    std::string mode;
    long limit;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {"a whole transfer", "slow", 400000, true, ""},
      {"full disk half way", "full", 6000, false, ""},
      {"renames refused", "norename", 0, false, "550"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Remote("backups"));
    fs::create_directories(Remote("backups"));
    test::WriteFile(Remote("backups/kvbackup.kvb"), old_archive);
    FtpServer server(Remote(), kUser, kPassword, c.mode, c.limit);
    ASSERT_GT(server.port(), 0);
    // While the bytes go up, the old archive stays whole beside the new one.
    bool seen_during = false;
    const FtpBackupOutcome outcome =
        BackupAndUpload(dm->KVDBDatabase1, Private(), Settings(server, "backups"), [&](uint64_t done, uint64_t all) {
          if (seen_during || done == 0 || done >= all) return;
          const std::set<std::string> names = files("backups");
          if (names.size() != 2) return;
          seen_during = true;
          EXPECT_EQ(test::ReadFile(Remote("backups/kvbackup.kvb")), old_archive);
          for (const std::string& name : names) {
            if (name != "kvbackup.kvb") {
              EXPECT_TRUE(name.rfind("kvbackup.kvb.", 0) == 0) << name;
            }
          }
        });
    EXPECT_EQ(outcome.ok, c.ok) << outcome.message;
    EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
    if (c.mode == "slow") {
      EXPECT_TRUE(seen_during);
    }
    // Afterwards only kvbackup.kvb: the new archive when it went up whole,
    // the old one untouched otherwise; no temporary file is left.
    EXPECT_EQ(files("backups"), std::set<std::string>{"kvbackup.kvb"});
    if (c.ok) {
      EXPECT_GT(fs::file_size(Remote("backups/kvbackup.kvb")), 12u * 100000u);
    } else {
      EXPECT_EQ(test::ReadFile(Remote("backups/kvbackup.kvb")), old_archive);
    }
    if (!outcome.archive.empty()) fs::remove_all(fs::path(outcome.archive).parent_path());
  }
}

class ShutDown : public FtpBackup {
 protected:
  // Closes the window as the user does and runs the events until the
  // program is told to end; the window thread counts its turns meanwhile.
  void CloseAndWait(TfrmMain& window) {
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
      ++ticks_;
      if (auto* w = window.findChild<TfrmFTPBackup*>()) {
        window_seen_ = true;
        progress_.insert(w->pbUpload->value());
        main_visible_during_ = main_visible_during_ || window.isVisible();
      }
    });
    ticks.start();
    window.close();
    QElapsedTimer clock;
    clock.start();
    while (Quits() == 0 && clock.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  int Quits() {
    int n = 0;
    for (const auto& call : ui_->calls) n += call.kind == "quit";
    return n;
  }
  void UseServer(const FtpServer& server, const char* show_window, const std::string& password = kPassword) {
    TIniFile& ini = dm->Settings();
    ini.WriteString("FTPBACKUP", "SERVER", server.address());
    ini.WriteString("FTPBACKUP", "USERNAME", kUser);
    ini.WriteString("FTPBACKUP", "PASSWORD", password);
    ini.WriteString("FTPBACKUP", "SHOWWINDOW", show_window);
    dm->KVDBSession1.SetPrivateDir(Private());
  }
  int ticks_ = 0;
  bool window_seen_ = false;
  bool main_visible_during_ = false;
  std::set<int> progress_;
};

TEST_F(ShutDown, WithoutAServerTheProgramEndsAtOnce) {
  TfrmMain window;
  window.show();
  CloseAndWait(window);
  EXPECT_EQ(Quits(), 1);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window_seen_);
  EXPECT_TRUE(PrivateIsEmpty());
}

TEST_F(ShutDown, TheUploadWindowShowsProgressWhileTheWindowsStayResponsive) {
  AddItems(100, 20000, 3);  // some 2 MB that hardly compress
  SCOPED_TRACE("seed 3");
  FtpServer server(Remote(), kUser, kPassword, "slow", 500000);
  ASSERT_GT(server.port(), 0);
  UseServer(server, "1");
  TfrmMain window;
  window.show();
  const auto original = Contents(dm->KVDBDatabase1);
  CloseAndWait(window);
  EXPECT_EQ(Quits(), 1);
  EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
  EXPECT_TRUE(window_seen_);
  EXPECT_TRUE(main_visible_during_);
  // The window thread went on while the upload took its second or more.
  EXPECT_GT(ticks_, 40);
  QStringList seen;
  for (int p : progress_) seen << QString::number(p);
  EXPECT_TRUE(std::any_of(progress_.begin(), progress_.end(), [](int p) { return p > 0 && p < 100; }))
      << seen.join(' ').toStdString();
  EXPECT_TRUE(fs::exists(Remote("kvbackup.kvb")));
  EXPECT_TRUE(PrivateIsEmpty());
  // The application's quit goes through: it asks the shown windows to close
  // first, and a shown main window would refuse.
  EXPECT_FALSE(window.isVisible());
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(qApp, &quit);
  EXPECT_TRUE(quit.isAccepted());
  // The quit stays in force for every event loop that starts later in this
  // process, so the dialogs of the tests that follow would return at once; an
  // application loop that runs and ends again lifts it.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  // What arrived is the database.
  fs::create_directory(dir_.File("restored"));
  kvdb::test::SessionSide other(dir_.File("restored"), "RESTORED");
  std::vector<std::string> tables;
  for (const auto& [name, rows] : original) tables.push_back(name);
  ASSERT_TRUE(other.database->Restore(Remote("kvbackup.kvb"), tables));
  EXPECT_EQ(Contents(*other.database), original);
}

TEST_F(ShutDown, WithoutTheWindowTheMainWindowGoesAtOnce) {
  FtpServer server(Remote(), kUser, kPassword);
  ASSERT_GT(server.port(), 0);
  UseServer(server, "0");
  TfrmMain window;
  window.show();
  window.close();
  EXPECT_FALSE(window.isVisible());
  CloseAndWait(window);
  EXPECT_EQ(Quits(), 1);
  EXPECT_FALSE(window_seen_ && main_visible_during_);
  EXPECT_TRUE(fs::exists(Remote("kvbackup.kvb")));
}

TEST_F(ShutDown, AFailedUploadIsShownAndTheProgramStillEnds) {
  FtpServer server(Remote(), kUser, kPassword);
  ASSERT_GT(server.port(), 0);
  UseServer(server, "1", "guess");
  TfrmMain window;
  window.show();
  CloseAndWait(window);
  EXPECT_EQ(Quits(), 1);
  ASSERT_EQ(ui_->Texts("error").size(), 1);
  const QString error = ui_->Texts("error")[0];
  EXPECT_TRUE(error.contains("530")) << error.toStdString();
  EXPECT_TRUE(error.contains("The backup was kept in " + QString::fromStdString(Private()))) << error.toStdString();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(PrivateIsEmpty());
}

// A large database, when asked for (KORVALO_FTP_LARGE_MB megabytes of
// pictures): the upload with its progress, and the time each step took.
TEST_F(ShutDown, ALargeDatabaseUploadsWithProgress) {
  const char* asked = std::getenv("KORVALO_FTP_LARGE_MB");
  if (asked == nullptr) GTEST_SKIP() << "set KORVALO_FTP_LARGE_MB to run";
  const int megabytes = std::max(1, std::atoi(asked));
  QElapsedTimer clock;
  clock.start();
  AddItems(megabytes, 1 << 20, 5);
  SCOPED_TRACE("seed 5");
  const qint64 filled = clock.restart();
  FtpServer server(Remote(), kUser, kPassword);
  ASSERT_GT(server.port(), 0);
  UseServer(server, "1");
  TfrmMain window;
  window.show();
  clock.restart();
  CloseAndWait(window);
  const qint64 closed = clock.elapsed();
  EXPECT_EQ(Quits(), 1);
  EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
  ASSERT_TRUE(fs::exists(Remote("kvbackup.kvb")));
  EXPECT_GE(fs::file_size(Remote("kvbackup.kvb")), uint64_t(megabytes) << 20);
  EXPECT_GT(progress_.size(), 2u);
  std::printf(
      "%d MB of pictures: filled in %lld ms; backup and upload of %llu bytes in %lld ms; "
      "%d turns of the window thread, %zu progress values\n",
      megabytes, (long long)filled, (unsigned long long)fs::file_size(Remote("kvbackup.kvb")), (long long)closed,
      ticks_, progress_.size());
}

}  // namespace
}  // namespace korvalo
