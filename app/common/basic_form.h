// TBasicForm: the base of the program's windows. Its construction loads the
// caption dictionary when the run has none yet (from the language table in
// the program folder, the column named by GENERAL/LANG of settings.ini,
// "English" by default); a failure to open the table leaves the construction.
// Every time the window is shown, after the window's own OnShow, its caption
// and the texts of the components it holds are translated.
//
// What is translated: labels, buttons of every kind (push, tool, check,
// radio), group box titles, tab captions, menu titles and actions (menu
// entries and bar buttons), and the column captions of grids, lists and
// trees. Tool tips are never translated, nor texts that do not begin with
// ".", so translating twice changes nothing.
#pragma once
#include <QDialog>
#include <QMainWindow>
#include <QShowEvent>

class QAbstractItemView;

namespace korvalo {

// The translation walk, shared by every form (and by the reports, which are
// never shown as windows).
class TBasicFormTranslator {
 public:
  static void TranslateComponents(QObject* owner);
  static void TranslateGridColumns(QAbstractItemView* view);
  // The construction's step: the dictionary, when the run has none.
  static void LoadDictionaryIfNone();

 private:
  static void TranslateOne(QObject* object);
};

template <class Base>
class TBasicFormOf : public Base {
 public:
  explicit TBasicFormOf(QWidget* parent = nullptr) : Base(parent) { TBasicFormTranslator::LoadDictionaryIfNone(); }

  void TranslateComponents(QObject* owner) { TBasicFormTranslator::TranslateComponents(owner); }

 protected:
  // The window's own show handler.
  virtual void OnShow() {}

  void showEvent(QShowEvent* event) override {
    Base::showEvent(event);
    OnShow();
    TranslateWindow();
  }

 private:
  void TranslateWindow();
};

// Dialogs and the main window.
using TBasicForm = TBasicFormOf<QDialog>;
using TBasicMainForm = TBasicFormOf<QMainWindow>;

// Shared by both kinds.
void TranslateWindowCaption(QWidget* window);

template <class Base>
void TBasicFormOf<Base>::TranslateWindow() {
  TranslateWindowCaption(this);
  TBasicFormTranslator::TranslateComponents(this);
}

}  // namespace korvalo
