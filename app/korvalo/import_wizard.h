// The item import wizard: the file page (file, separator, encoding, header flag), the
// mapping page (source columns with a browsable sample record, mappings,
// targets) and the progress page that runs the import.
#pragma once
#include <QString>
#include <vector>

#include "app/common/basic_form.h"
#include "app/korvalo/item_import.h"
#include "app/korvalo/text_source.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace korvalo {

class TForm3 : public TBasicForm {
  Q_OBJECT
 public:
  explicit TForm3(QWidget* parent = nullptr);

  // The page shown, 0 to 2.
  int Page() const;
  void NextClick();
  void PrevClick();
  void ChooseFile();
  void SampleNext();
  void SamplePrior();
  void Button4Click();  // Map
  void Button5Click();  // Delete
  void FillSourceList();
  void RunImport();

  QLineEdit* FileEdit() const { return file_; }
  QLineEdit* SeparatorEdit() const { return separator_; }
  // The file's encoding: UTF-8, Windows-1252, ISO-8859-1 (TextEncoding's order).
  QComboBox* EncodingList() const { return encoding_; }
  QCheckBox* HeaderBox() const { return header_; }
  QListWidget* SourceList() const { return sources_; }
  QListWidget* MappingList() const { return mappings_; }
  QListWidget* TargetList() const { return targets_; }
  QLabel* StatusLabel() const { return status_; }
  QProgressBar* Progress() const { return progress_; }
  QPushButton* NextButton() const { return next_; }
  QPushButton* PrevButton() const { return prev_; }
  QPushButton* CancelButton() const { return cancel_; }
  bool Imported() const { return imported_; }
  int ImportedCount() const { return imported_count_; }

 public slots:
  void reject() override;

 protected:
  void OnShow() override;

 private:
  void UpdateButtons();

  QStackedWidget* pages_;
  QLineEdit* file_;
  QLineEdit* separator_;
  QComboBox* encoding_;
  QCheckBox* header_;
  QListWidget* sources_;
  QListWidget* mappings_;
  QListWidget* targets_;
  QLabel* status_;
  QProgressBar* progress_;
  QPushButton* next_;
  QPushButton* prev_;
  QPushButton* cancel_;
  TextSource source_;
  std::vector<ImportMapping> mapping_data_;
  bool imported_ = false;
  bool running_ = false;
  bool stop_ = false;
  int imported_count_ = 0;
};

// `format` with "%0:s", "%1:s", ... (or plain "%s" in turn) filled from `args`.
QString FormatIndexed(QString format, const QStringList& args);

// Shows the wizard modally.
void ShowImport(QWidget* parent = nullptr);

}  // namespace korvalo
