// The main window's chart, search and about commands: the seven charts (View
// menu ".mnuCharts", the tool bar's chart button and the navigation pane's
// group ".lblChart"), ".mnuSearch" (F3, Action menu, tool bar),
// ".mnuBarCodeFind" (tool bar) and ".mnuAbout" (Help menu).
#pragma once

namespace korvalo {

class TfrmMain;

void InstallChartCommands(TfrmMain& window);

}  // namespace korvalo
