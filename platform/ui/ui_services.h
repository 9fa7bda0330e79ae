// UiServices: every modal prompt, dialog, link, program start and quit of the
// windows goes through this one interface, so that the windows can be driven
// without a display. The program installs the Qt implementation at start;
// tests install the recording fake and script its answers.
#pragma once
#include <QPageLayout>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QPrinter;
class QWidget;

namespace kvdb::ui {

class UiServices {
 public:
  virtual ~UiServices() = default;
  // A plain message box with OK.
  virtual void ShowMessage(const QString& text, const QString& caption = QString()) = 0;
  // The program's error box: failures that a handler let escape.
  virtual void ShowError(const QString& text) = 0;
  // A confirmation box with Yes and No; true for Yes.
  virtual bool Confirm(const QString& text, const QString& caption = QString()) = 0;
  // A question with Yes, No and Cancel (closing the box is Cancel).
  enum class Answer { Yes, No, Cancel };
  virtual Answer AskYesNoCancel(const QString& text, const QString& caption = QString()) = 0;
  // An input box; nullopt when cancelled. A `max_length` above 0 stops the
  // typing at that many characters.
  virtual std::optional<QString> InputBox(const QString& caption, const QString& prompt, const QString& initial,
                                          bool password = false, int max_length = 0) = 0;
  // File and folder dialogs; nullopt when cancelled. `filter` in Qt's form
  // ("Text files (*.txt);;All files (*)").
  virtual std::optional<QString> OpenFileName(const QString& caption, const QString& folder, const QString& filter) = 0;
  virtual std::optional<QString> SaveFileName(const QString& caption, const QString& folder, const QString& filter) = 0;
  virtual std::optional<QString> FolderName(const QString& caption, const QString& folder) = 0;
  // Hands a web or mail address, or a local file, to the desktop; true when
  // the desktop took it.
  virtual bool OpenUrl(const QString& address) = 0;
  // Starts a program detached; true when it started.
  virtual bool StartProgram(const QString& program, const QStringList& arguments) = 0;
  // Ends the program once the event loop regains control.
  virtual void Quit() = 0;
  // True when the desktop has a printer to print on.
  virtual bool HasPrinter() = 0;
  // The desktop's print dialog for `printer` (printer, copies, page range);
  // true when the user chose to print.
  virtual bool PrintDialog(QPrinter& printer, const QString& caption = QString()) = 0;
  // The desktop's page setup dialog (paper, orientation, margins) over
  // `layout`; true, with `layout` changed, when the user accepted.
  virtual bool PageSetupDialog(QPageLayout& layout) = 0;
};

// The services in force (the Qt ones unless a test or the program installed
// others). Never null.
UiServices& Services();
// Installs `services` (owned from then on); null puts back the Qt ones.
void SetServices(std::unique_ptr<UiServices> services);

// The Qt implementation: message boxes, input dialogs, file dialogs and the
// desktop services, each parented to the active window.
class QtUiServices : public UiServices {
 public:
  void ShowMessage(const QString& text, const QString& caption) override;
  void ShowError(const QString& text) override;
  bool Confirm(const QString& text, const QString& caption) override;
  Answer AskYesNoCancel(const QString& text, const QString& caption) override;
  std::optional<QString> InputBox(const QString& caption, const QString& prompt, const QString& initial, bool password,
                                  int max_length) override;
  std::optional<QString> OpenFileName(const QString& caption, const QString& folder, const QString& filter) override;
  std::optional<QString> SaveFileName(const QString& caption, const QString& folder, const QString& filter) override;
  std::optional<QString> FolderName(const QString& caption, const QString& folder) override;
  bool OpenUrl(const QString& address) override;
  bool StartProgram(const QString& program, const QStringList& arguments) override;
  void Quit() override;
  bool HasPrinter() override;
  bool PrintDialog(QPrinter& printer, const QString& caption) override;
  bool PageSetupDialog(QPageLayout& layout) override;
};

// The fake for tests: records every call in order and answers from queues
// that the test fills (an empty queue answers "cancelled" or false).
class RecordingUiServices : public UiServices {
 public:
  struct Call {
    QString kind;  // "message", "error", "confirm", "question", "input", "open", "save", "folder", "url", "program",
                   // "quit", "print", "pagesetup"
    QString text;  // the message, prompt, address or program
    QString caption;
    int max_length = 0;  // "input": the limit the box was given
  };
  std::vector<Call> calls;
  std::deque<bool> confirm_answers;
  std::deque<Answer> question_answers;              // "question": an empty queue answers Cancel
  std::deque<std::optional<QString>> text_answers;  // input boxes and file or folder dialogs
  bool url_result = true;
  bool program_result = true;
  bool has_printer = false;
  // Answers of the print dialog ("print"); on true the printer writes PDF to
  // `print_file` when that is set.
  std::deque<bool> print_answers;
  QString print_file;
  // Answers of the page setup dialog ("pagesetup"): a layout accepted, or
  // none for a cancelled dialog.
  std::deque<std::optional<QPageLayout>> page_setup_answers;

  // The texts of the calls of one kind, in order.
  QStringList Texts(const QString& kind) const;
  void Clear() { calls.clear(); }

  void ShowMessage(const QString& text, const QString& caption) override;
  void ShowError(const QString& text) override;
  bool Confirm(const QString& text, const QString& caption) override;
  Answer AskYesNoCancel(const QString& text, const QString& caption) override;
  std::optional<QString> InputBox(const QString& caption, const QString& prompt, const QString& initial, bool password,
                                  int max_length) override;
  std::optional<QString> OpenFileName(const QString& caption, const QString& folder, const QString& filter) override;
  std::optional<QString> SaveFileName(const QString& caption, const QString& folder, const QString& filter) override;
  std::optional<QString> FolderName(const QString& caption, const QString& folder) override;
  bool OpenUrl(const QString& address) override;
  bool StartProgram(const QString& program, const QStringList& arguments) override;
  void Quit() override;
  bool HasPrinter() override { return has_printer; }
  bool PrintDialog(QPrinter& printer, const QString& caption) override;
  bool PageSetupDialog(QPageLayout& layout) override;

 private:
  std::optional<QString> NextText();
};

}  // namespace kvdb::ui
