// The closing row of the program's dialogs.
#pragma once

class QHBoxLayout;
class QPushButton;
class QWidget;

namespace korvalo {

// OK, the default button, and Cancel at the right end of a row, named btnOK
// and btnCancel with captions the translation fills in.
QHBoxLayout* OkCancelRow(QWidget* owner, QPushButton*& ok, QPushButton*& cancel);

}  // namespace korvalo
