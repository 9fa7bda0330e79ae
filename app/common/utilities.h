// The small routines the program's windows share: the program (base) and
// temporary folders, web and mail addresses opened by the desktop, the wait
// cursor, reopening a table on the record it was on, an integer box for list
// data, and the help hook that opens the help pages in the browser.
#pragma once
#include <cstdint>
#include <string>

namespace kvdb {
class TKVDBTable;
}

namespace korvalo {

// The program folder: the base folder the user can write, $KORVALO_HOME when
// set, else $XDG_DATA_HOME/korvalo, else ~/.local/share/korvalo; one trailing
// "/" removed. It holds settings.ini, the language table, the DATA folder and
// the help pages.
std::string GetAppDir();
// The system's temporary folder ($TMPDIR, else /tmp), one trailing "/" removed.
std::string GetTempDir();
// The folder of the running program file: what ships with the program lies
// beside it (lang/, help/).
std::string GetProgramFileDir();

// Asks the desktop to open "http://" + address ("https://" when secure);
// true when it did. The prefix is always added.
bool OpenURL(const std::string& address, bool secure = false);
// Starts the user's mail program on a new message to `address`.
bool SendMail(const std::string& address);

void SetWaitCursor();
void RestoreCursor();

// Closes and reopens `table` and returns to the record it was on; when that
// record is gone meanwhile (another process deleted it), to the nearest
// record in the table's order. A closed table is just opened.
void ReopenKeepingPosition(kvdb::TKVDBTable& table);

// One integer as the data of a list entry.
class TInteger {
 public:
  explicit TInteger(intptr_t value) : Value(value) {}
  intptr_t Value;
};

// Help commands as the windows send them.
enum HelpCommand : uint16_t {
  HELP_CONTEXT = 1,
  HELP_QUIT = 2,
  HELP_CONTEXTPOPUP = 8,
  HELP_FINDER = 11,
  HELP_KEY = 257,
};

// The application's help hook: every help request opens a help page in the
// browser. The pages are HTML files in the help folder of the program
// folder: index.html (the default topic), keywords.html (the index) and
// context-<number>.html for a context number (the default topic when there
// is none).
class TUseHTMLHelp {
 public:
  bool HelpHandler(uint16_t command, intptr_t data, bool& call_help);
  // The page a command opens, or empty for none.
  static std::string HelpPage(uint16_t command, intptr_t data);
};
TUseHTMLHelp& HtmlHelp();

}  // namespace korvalo
