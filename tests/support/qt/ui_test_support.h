// What the windows' tests share: the recording services installed for one
// test, an engine session on a temporary folder with a small ITEMS table,
// and a child process that runs one scenario against the same folder.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "platform/ui/ui_services.h"
#include "tests/support/test_util.h"

namespace kvdb::test {

// Installs a fresh recording fake; the Qt services come back afterwards.
class ScopedServices {
 public:
  ScopedServices() {
    auto fake = std::make_unique<ui::RecordingUiServices>();
    fake_ = fake.get();
    ui::SetServices(std::move(fake));
  }
  ~ScopedServices() { ui::SetServices(nullptr); }
  ui::RecordingUiServices& operator*() { return *fake_; }
  ui::RecordingUiServices* operator->() { return fake_; }

 private:
  ui::RecordingUiServices* fake_;
};

// A session named `session_name` (pessimistic record locking, the
// inventory program's 15 retries 100 ms apart) and a database "DB" on `folder`.
class SessionSide {
 public:
  SessionSide(const std::string& folder, const std::string& session_name) {
    session = new TKVDBSession();  // freed with the engine component
    session->SetSessionName(session_name);
    session->SetLockProtocol(lpPessimistic);
    session->SetActive(true);
    database = std::make_unique<TKVDBDatabase>(session);
    database->SetDatabaseName("DB");
    database->SetDirectoryName(folder);
    database->Open();
  }
  std::unique_ptr<TKVDBTable> Table(const std::string& name = "ITEMS") {
    auto t = std::make_unique<TKVDBTable>();
    t->SetSessionName(session->SessionName());
    t->SetDatabaseName("DB");
    t->SetTableName(name);
    return t;
  }
  TKVDBSession* session;
  std::unique_ptr<TKVDBDatabase> database;
};

// ITEMS: ID (autoinc, primary), NAME (string 30, required), QTY (integer),
// FLAG (boolean), with the rows Apple 1, Pear 2, Plum 3.
inline void CreateItems(SessionSide& side) {
  auto t = side.Table();
  t->FieldDefs().Add("ID", db::ftAutoInc);
  t->FieldDefs().Add("NAME", db::ftString, 30, true);
  t->FieldDefs().Add("QTY", db::ftInteger);
  t->FieldDefs().Add("FLAG", db::ftBoolean);
  t->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
  t->CreateTable();
  t->Open();
  int qty = 1;
  for (const char* name : {"Apple", "Pear", "Plum"}) {
    t->Append();
    t->FieldByName("NAME")->SetAsString(name);
    t->FieldByName("QTY")->SetAsInteger(qty++);
    t->Post();
  }
}

}  // namespace kvdb::test
