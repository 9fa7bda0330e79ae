// The program's start-up up to its main window, apart from main() so that
// tests run it offscreen: the data module (a failure is shown in the error
// box and ends the start) and the login (a cancelled login ends the program
// without touching the settings).
#pragma once
#include <string>

namespace korvalo {

enum class StartResult { Ready, LoginCancelled, Failed };

// Makes the data module and runs the login. After anything but Ready the
// data module is gone again.
StartResult StartUp();

// Why the program cannot show windows here (no display and no Qt platform
// chosen), or empty when it can: a clear message rather than a crash.
std::string DisplayProblem();

}  // namespace korvalo
