/*
 * Answers the windows' prompts and desktop requests either with real Qt dialogs or from scripted
 * answers. A single slot holds the object in use: it is filled with the Qt one on first use and
 * can be swapped at run time. The Qt methods block until the user closes the dialog and turn a
 * cancel into nullopt, false or Cancel. The recording methods first append to one shared call
 * list, then take the front of the matching answer queue, so a script must be queued in the order
 * the windows will ask.
 */
#include "platform/ui/ui_services.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace kvdb::ui {
namespace {

// A function-local static is built on first use, so code that runs during static initialisation
// can already reach the slot.
std::unique_ptr<UiServices>& Installed() {
  static std::unique_ptr<UiServices> services;
  return services;
}

// Null when no window of the program is active; the dialog then opens without a parent.
QWidget* Parent() { return QApplication::activeWindow(); }

QString Caption(const QString& caption) { return caption.isEmpty() ? QApplication::applicationDisplayName() : caption; }

}  // namespace

// The slot is looked at again on each call, which is how a null passed to SetServices ends up as
// the Qt services.
UiServices& Services() {
  auto& services = Installed();
  if (!services) services = std::make_unique<QtUiServices>();
  return *services;
}

// The object installed before is destroyed here, so a reference obtained earlier from Services()
// must not be kept across this call.
void SetServices(std::unique_ptr<UiServices> services) { Installed() = std::move(services); }

// ---- Qt ----

void QtUiServices::ShowMessage(const QString& text, const QString& caption) {
  QMessageBox::information(Parent(), Caption(caption), text);
}

void QtUiServices::ShowError(const QString& text) { QMessageBox::critical(Parent(), Caption(QString()), text); }

// No is the default button, so pressing Enter without reading does not confirm.
bool QtUiServices::Confirm(const QString& text, const QString& caption) {
  return QMessageBox::question(Parent(), Caption(caption), text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

// Yes is the default here, unlike in Confirm. Whatever is neither Yes nor No falls to Cancel.
UiServices::Answer QtUiServices::AskYesNoCancel(const QString& text, const QString& caption) {
  switch (QMessageBox::question(Parent(), Caption(caption), text,
                                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes)) {
    case QMessageBox::Yes: return Answer::Yes;
    case QMessageBox::No: return Answer::No;
    default: return Answer::Cancel;
  }
}

// The dialog is built by hand because QInputDialog's ready-made getText has no parameter for a
// length limit.
std::optional<QString> QtUiServices::InputBox(const QString& caption, const QString& prompt, const QString& initial,
                                              bool password, int max_length) {
  QInputDialog dialog(Parent());
  dialog.setWindowTitle(Caption(caption));
  dialog.setLabelText(prompt);
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
  if (max_length > 0) {
    // QInputDialog has no setter for the limit, so its inner line edit is used. That widget exists
    // only once text input has been set up, hence the search after those calls.
    if (auto* line = dialog.findChild<QLineEdit*>()) line->setMaxLength(max_length);
  }
  // Set after the limit, so a longer initial text is cut to fit: with a limit of 5, "abcdefg"
  // opens as "abcde".
  dialog.setTextValue(initial);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // An accepted empty box returns an empty string, which callers can tell from the nullopt of a
  // cancel.
  return dialog.textValue();
}

std::optional<QString> QtUiServices::OpenFileName(const QString& caption, const QString& folder,
                                                  const QString& filter) {
  const QString name = QFileDialog::getOpenFileName(Parent(), caption, folder, filter);
  // Qt reports a cancelled file dialog as an empty name.
  if (name.isEmpty()) return std::nullopt;
  return name;
}

std::optional<QString> QtUiServices::SaveFileName(const QString& caption, const QString& folder,
                                                  const QString& filter) {
  // No options are passed, so Qt's own question before overwriting an existing file stays on.
  const QString name = QFileDialog::getSaveFileName(Parent(), caption, folder, filter);
  if (name.isEmpty()) return std::nullopt;
  return name;
}

std::optional<QString> QtUiServices::FolderName(const QString& caption, const QString& folder) {
  const QString name = QFileDialog::getExistingDirectory(Parent(), caption, folder);
  if (name.isEmpty()) return std::nullopt;
  return name;
}

bool QtUiServices::OpenUrl(const QString& address) {
  // Accepts what a user would type: a bare host name gets a scheme. Empty text gives an invalid
  // URL and so false.
  const QUrl url = QUrl::fromUserInput(address);
  return url.isValid() && QDesktopServices::openUrl(url);
}

bool QtUiServices::StartProgram(const QString& program, const QStringList& arguments) {
  // The arguments go as a list, without a shell, so spaces in them need no quoting. The program
  // outlives this one.
  return QProcess::startDetached(program, arguments);
}

void QtUiServices::Quit() {
  // Queued, so that the handler that asked finishes first.
  QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
}

// ---- the recording fake ----

QStringList RecordingUiServices::Texts(const QString& kind) const {
  QStringList out;
  for (const Call& c : calls)
    if (c.kind == kind) out << c.text;
  return out;
}

// One queue serves the input box and the three file and folder dialogs. With "a" and then nullopt
// queued, the first of them to open returns "a" and the next is cancelled.
std::optional<QString> RecordingUiServices::NextText() {
  if (text_answers.empty()) return std::nullopt;
  std::optional<QString> answer = text_answers.front();
  text_answers.pop_front();
  return answer;
}

void RecordingUiServices::ShowMessage(const QString& text, const QString& caption) {
  calls.push_back({"message", text, caption});
}

void RecordingUiServices::ShowError(const QString& text) { calls.push_back({"error", text, QString()}); }

// Recorded before the queue is looked at, so a question the test did not script still shows up in
// the calls.
bool RecordingUiServices::Confirm(const QString& text, const QString& caption) {
  calls.push_back({"confirm", text, caption});
  if (confirm_answers.empty()) return false;
  const bool answer = confirm_answers.front();
  confirm_answers.pop_front();
  return answer;
}

UiServices::Answer RecordingUiServices::AskYesNoCancel(const QString& text, const QString& caption) {
  calls.push_back({"question", text, caption});
  if (question_answers.empty()) return Answer::Cancel;
  const Answer answer = question_answers.front();
  question_answers.pop_front();
  return answer;
}

// The prompt is kept as the text; the initial value and the password flag are not recorded. The
// limit is noted but not applied to the scripted answer.
std::optional<QString> RecordingUiServices::InputBox(const QString& caption, const QString& prompt, const QString&,
                                                     bool, int max_length) {
  calls.push_back({"input", prompt, caption, max_length});
  return NextText();
}

std::optional<QString> RecordingUiServices::OpenFileName(const QString& caption, const QString& folder,
                                                         const QString&) {
  // The starting folder is stored as the call's text; the filter is dropped.
  calls.push_back({"open", folder, caption});
  return NextText();
}

std::optional<QString> RecordingUiServices::SaveFileName(const QString& caption, const QString& folder,
                                                         const QString&) {
  calls.push_back({"save", folder, caption});
  return NextText();
}

std::optional<QString> RecordingUiServices::FolderName(const QString& caption, const QString& folder) {
  calls.push_back({"folder", folder, caption});
  return NextText();
}

bool QtUiServices::HasPrinter() { return !QPrinterInfo::availablePrinterNames().isEmpty(); }

bool QtUiServices::PrintDialog(QPrinter& printer, const QString& caption) {
  QPrintDialog dialog(&printer, Parent());
  if (!caption.isEmpty()) dialog.setWindowTitle(caption);
  dialog.setOption(QAbstractPrintDialog::PrintPageRange, true);
  return dialog.exec() == QDialog::Accepted;
}

// Qt's dialog edits a printer, not a layout, so a temporary printer carries the layout in and out.
// On cancel the caller's layout is untouched.
bool QtUiServices::PageSetupDialog(QPageLayout& layout) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageLayout(layout);
  QPageSetupDialog dialog(&printer, Parent());
  if (dialog.exec() != QDialog::Accepted) return false;
  layout = printer.pageLayout();
  return true;
}

bool RecordingUiServices::PageSetupDialog(QPageLayout& layout) {
  calls.push_back({"pagesetup", QString(), QString()});
  if (page_setup_answers.empty()) return false;
  const std::optional<QPageLayout> answer = page_setup_answers.front();
  page_setup_answers.pop_front();
  // A queued nullopt is a cancel that uses up its place in the queue, whereas an empty queue
  // cancels without limit.
  if (!answer) return false;
  layout = *answer;
  return true;
}

bool RecordingUiServices::PrintDialog(QPrinter& printer, const QString& caption) {
  // The caption goes into the text field, so Texts("print") lists the captions.
  calls.push_back({"print", caption, QString()});
  if (print_answers.empty()) return false;
  const bool answer = print_answers.front();
  print_answers.pop_front();
  if (answer && !print_file.isEmpty()) {
    // The format is set explicitly, so the file is PDF whatever its suffix.
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(print_file);
  }
  return answer;
}

bool RecordingUiServices::OpenUrl(const QString& address) {
  calls.push_back({"url", address, QString()});
  // A fixed result rather than a queue: it holds for all calls until the test changes it.
  return url_result;
}

bool RecordingUiServices::StartProgram(const QString& program, const QStringList& arguments) {
  // The arguments are joined with spaces into the caption field, so "a b" as one argument and "a",
  // "b" as two look the same.
  calls.push_back({"program", program, arguments.join(' ')});
  return program_result;
}

// Nothing is ended, so a test can go on after the windows ask to quit.
void RecordingUiServices::Quit() { calls.push_back({"quit", QString(), QString()}); }

}  // namespace kvdb::ui
