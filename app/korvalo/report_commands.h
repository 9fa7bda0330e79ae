// The main window's report commands: the report holder is made, the commands
// ".mnuCostPerItem", ".mnuCostByCategory", ".mnuBarcodelist", ".mnuDataEntry",
// ".mnuInsured" and ".mnuNotInsured" are added, and they are placed in the
// View menu (".mnuReport" with ".mnuBarcode"), on the tool bar (".mnuReport",
// a button whose menu opens at the mouse) and in the navigation pane's group
// ".lblReports".
#pragma once

namespace korvalo {

class TfrmMain;

void InstallReportCommands(TfrmMain& window);

}  // namespace korvalo
