// The two dialogs that move the main window's item list (the data module's
// qryMain) to an item: the search by the beginning of any column's text, and
// the barcode search, which a barcode scanner drives by typing the code and
// Enter.
#pragma once
#include <string>

#include "app/common/basic_form.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace korvalo {

class TfrmSearch : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmSearch(QWidget* parent = nullptr);

  // Find: the first row, in the list's order, whose chosen column begins
  // with the text, without regard to case. Nothing changes when none does.
  void Button1Click();
  // Next: the next row after the current one that matches the same way; a
  // message says so when no further row does, and the list stays.
  void Button2Click();

  QLineEdit* TextEdit() const { return text_; }
  QComboBox* ColumnList() const { return columns_; }
  QPushButton* FindButton() const { return find_; }
  QPushButton* NextButton() const { return next_; }

 private:
  void FormCreate();
  // The field of the column chosen or typed (its caption or its field
  // name); empty, with a message, when none is.
  std::string ChosenColumn();

  QLineEdit* text_ = nullptr;
  QComboBox* columns_ = nullptr;
  QPushButton* find_ = nullptr;
  QPushButton* next_ = nullptr;
};

class TfrmBarcodeFind : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmBarcodeFind(QWidget* parent = nullptr);

  // The first row whose BARCODE begins with the text (case ignored) becomes
  // current and the dialog closes; otherwise "Could not find item".
  void FindBarcode();

  QLineEdit* TextEdit() const { return text_; }
  QPushButton* OkButton() const { return ok_; }

 private:
  QLineEdit* text_ = nullptr;
  QPushButton* ok_ = nullptr;
};

void ShowSearch(QWidget* parent = nullptr);
void ShowBarcodeFind(QWidget* parent = nullptr);

}  // namespace korvalo
