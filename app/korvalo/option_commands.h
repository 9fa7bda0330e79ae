// The main window's ".mnuDatabase" (the database selection; the title and
// the item list follow the database that is open afterwards) and
// ".mnuOption" (the options; the item list shows the user fields as they
// are afterwards), placed at the head of the File menu.
#pragma once

namespace korvalo {

class TfrmMain;

void InstallOptionCommands(TfrmMain& window);

}  // namespace korvalo
