// korvalo-option-shots OUTPUT-FOLDER: shows the options dialog (each of its
// pages, as the administrator sees them), the add-field dialog, the database
// selection and the upload window of the backup at shut-down, one after the
// other, and saves each window as it is on the screen
// (OUTPUT-FOLDER/options-*.png). It works on the program's current database
// (the base folder's settings, as the program finds them) and adds a few
// users and user fields when there are none, so that the pages show rows.
// Meant for a virtual display (scripts/screenshot-options.sh).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QThread>
#include <cstdio>
#include <filesystem>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/database_selection.h"
#include "app/korvalo/ftp_backup.h"
#include "app/korvalo/login_dialog.h"
#include "app/korvalo/options_dialog.h"
#include "app/korvalo/password.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "tools/shot_support.h"

namespace {

using korvalo::shots::Settle;

void Shoot(QWidget& window, const QString& file) {
  window.move(40, 40);
  window.show();
  window.raise();
  window.activateWindow();
  korvalo::shots::SaveWindow(window, file, 700);
}

void PrepareRows() {
  auto users = korvalo::NewTable("USER");
  korvalo::EnsureBuiltInUser(*users);
  if (users->RecordCount() < 3) {
    for (const char* name : {"anna", "bjorn"}) {
      users->Append();
      users->FieldByName("UserName")->SetAsString(name);
      users->FieldByName("FullName")->SetAsString(std::string(name) == "anna" ? "Anna Berg" : "Bjorn Dahl");
      users->FieldByName("Password")->SetAsString(korvalo::HashPassword(""));
      users->Post();
    }
  }
  users->Close();
  // One field of every type the add-field dialog offers.
  const korvalo::UserField fields[] = {{"Colour", kvdb::db::ftString, 40},
                                       {"Bought", kvdb::db::ftDateTime, 0},
                                       {"Shelf", kvdb::db::ftInteger, 0},
                                       {"Gift", kvdb::db::ftBoolean, 0},
                                       {"Value", kvdb::db::ftCurrency, 0}};
  for (const korvalo::UserField& field : fields)
    if (korvalo::UserFieldProblem(field).empty()) korvalo::AddUserField(field);
  for (const char* name : {"Home", "Office", "Summer house"})
    std::filesystem::create_directories(korvalo::dm->DataPath() + "/" + name);
  korvalo::TIniFile& ini = korvalo::dm->Settings();
  ini.WriteString("FTPBACKUP", "SERVER", "ftp.example.org");
  ini.WriteString("FTPBACKUP", "USERNAME", "backup");
  ini.WriteString("FTPBACKUP", "PASSWORD", "secret");
  ini.WriteString("FTPBACKUP", "FTPPATH", "korvalo/nightly");
  ini.WriteString("FTPBACKUP", "SHOWWINDOW", "1");
  ini.WriteString("GENERAL", "BARCODE", "Code39");
}

int Run(const QString& out) {
  korvalo::InstallShippedFiles(korvalo::GetProgramFileDir(), korvalo::GetAppDir());
  korvalo::CreateDataModule();
  korvalo::dm->SetLogin("Admin", true);
  PrepareRows();
  {
    korvalo::TfrmOption options;
    options.LoadSettings(korvalo::dm->Settings());
    const char* pages[] = {"general", "users", "fields"};
    for (int i = 0; i < options.pcOptions->count(); ++i) {
      options.pcOptions->setCurrentIndex(i);
      Shoot(options, QDir(out).filePath(QStringLiteral("options-%1.png").arg(pages[i])));
    }
    korvalo::TfrmAddUDF add(&options);
    add.edName->setText("Warranty card");
    Shoot(add, QDir(out).filePath("options-add-field.png"));
    add.hide();
    options.hide();
  }
  {
    korvalo::TfrmSelectDatabase databases;
    Shoot(databases, QDir(out).filePath("options-databases.png"));
  }
  {
    korvalo::TfrmFTPBackup upload;
    upload.pbUpload->setValue(42);
    Shoot(upload, QDir(out).filePath("options-upload.png"));
  }
  korvalo::FreeDataModule();
  korvalo::UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return korvalo::shots::RunWithOutputFolder(argc, argv, "korvalo-option-shots", Run); }
