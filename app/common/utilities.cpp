/*
 * Serves the rest of the program with its folders, the opening of addresses, the wait cursor, the
 * reopening of a table and the choice of help pages. Folders named by the environment are read
 * afresh at each call and lose a trailing slash, so that callers can append "/name". Web
 * addresses, mail and help pages all go through OpenOrSay, which tells the user when nothing opens
 * them.
 */
#include "app/common/utilities.h"

#include <unistd.h>

#include <QApplication>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/common/caption_translation.h"
#include "engine/components/kvdb_table.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {
namespace {

std::string WithoutTrailingSlash(std::string path) {
  // "/data/" becomes "/data", but "/" stays, since an empty path would no longer name the root.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::string GetAppDir() {
  std::string home = Env("KORVALO_HOME");
  // An empty variable counts as unset. KORVALO_HOME is used as it stands, while the data folder
  // gets the program's own name: "/data/" in XDG_DATA_HOME gives "/data/korvalo".
  if (home.empty()) {
    std::string data = Env("XDG_DATA_HOME");
    if (data.empty()) data = Env("HOME") + "/.local/share";
    home = WithoutTrailingSlash(data) + "/korvalo";
  }
  return WithoutTrailingSlash(home);
}

std::string GetTempDir() {
  std::string tmp = Env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return WithoutTrailingSlash(tmp);
}

std::string GetProgramFileDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link to the running program cannot be read, the current folder stands in for it.
  if (ec) return ".";
  return exe.parent_path().string();
}

namespace {

// Hands `address` to the desktop; when nothing takes it, says so, naming
// what could not be opened, so that the user can open it by hand.
bool OpenOrSay(const QString& address, const QString& shown) {
  if (kvdb::ui::Services().OpenUrl(address)) return true;
  kvdb::ui::Services().ShowMessage(TranslateText(QStringLiteral(".msgCannotOpen")).arg(shown));
  return false;
}

}  // namespace

bool OpenURL(const std::string& address, bool secure) {
  const QString url = kvdb::ui::FromEngineText((secure ? "https://" : "http://") + address);
  return OpenOrSay(url, url);
}

bool SendMail(const std::string& address) {
  return OpenOrSay(kvdb::ui::FromEngineText("Mailto:" + address), kvdb::ui::FromEngineText(address));
}

void SetWaitCursor() {
  if (qApp) QApplication::setOverrideCursor(Qt::WaitCursor);
}

void RestoreCursor() {
  // The test makes a restore without a cursor set before it do nothing; nested pairs undo one
  // level each.
  if (qApp && QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

// A closed table is simply opened. One that was open goes back to its record, or to the place that
// record had when it cannot be found again.
void ReopenKeepingPosition(kvdb::TKVDBTable& table) {
  kvdb::db::TBookmark mark;
  int32_t position = -1;
  bool disabled = false;
  if (table.Active()) {
    if (table.RecordCount() > 0) {
      mark = table.GetBookmark();
      // The record's place in the table's order: where its nearest neighbour
      // stands when the record itself is gone by the time we come back.
      position = table.RecNo();
    }
    // Must be matched by EnableControls on every way out, which is why the error path below does
    // it too before passing the exception on.
    table.DisableControls();
    disabled = true;
    table.Close();
  }
  try {
    table.Open();
    if (!mark.empty() && table.RecordCount() > 0) {
      bool there = false;
      try {
        table.GotoBookmark(mark);
        // The bookmark is read back and compared, so landing on another record counts as not
        // found, just as an error does.
        there = table.GetBookmark() == mark;
      } catch (const kvdb::EDatabaseError&) {
      }
      if (!there) {
        if (position > 0) {
          // Record 10 of 10, gone with only 8 left, gives min(10, 8) = 8, the last one; with 12
          // left it gives place 10.
          table.SetRecNo(std::min(position, table.RecordCount()));
        } else {
          table.First();
        }
      }
    }
  } catch (...) {
    if (disabled) table.EnableControls();
    throw;
  }
  if (disabled) table.EnableControls();
}

// ---- help ----

std::string TUseHTMLHelp::HelpPage(uint16_t command, intptr_t data) {
  switch (command) {
    case HELP_CONTEXT:
    case HELP_CONTEXTPOPUP: {
      // Topic 12 asks for "context-12.html"; a topic without a page of its own gets the index.
      const std::string page = "context-" + std::to_string(data) + ".html";
      if (std::filesystem::exists(GetAppDir() + "/help/" + page)) return page;
      return "index.html";
    }
    case HELP_QUIT: return std::string();  // the browser's windows are the user's
    case HELP_KEY: return "keywords.html";
    default: return "index.html";
  }
}

bool TUseHTMLHelp::HelpHandler(uint16_t command, intptr_t data, bool& call_help) {
  // The answer is the same whether a page opened, failed to open or was not wanted; OpenOrSay has
  // already told the user of a failure.
  call_help = false;
  const std::string page = HelpPage(command, data);
  if (!page.empty()) {
    const QString file = QString::fromStdString(GetAppDir() + "/help/" + page);
    OpenOrSay(QUrl::fromLocalFile(file).toString(), file);
  }
  return true;
}

TUseHTMLHelp& HtmlHelp() {
  static TUseHTMLHelp help;
  return help;
}

}  // namespace korvalo
