// The item list's exports: one web page per item filled in from the template
// "itemtemplate.htm" in the program folder, with the item's picture beside
// it, and the whole ITEM table as one XML file. The main window's commands
// ".mnuSaveToHtml" and ".mnuSaveToXml" (in the never-visible ".mnuSaveAs"
// sub-menu) and ".mnuImport" (Tools) are added by InstallExportCommands.
#pragma once
#include <QDialog>
#include <QString>
#include <functional>

#include "app/common/basic_form.h"

class QCheckBox;
class QLineEdit;

namespace kvdb {
class TKVDBQuery;
}

namespace korvalo {

class TfrmMain;

void InstallExportCommands(TfrmMain& window);

// The template's full path: the program folder's "itemtemplate.htm".
QString ItemTemplatePath();

// Only a plain extension of letters and digits (".jpg") taken from a
// picture's caption; anything else gives no extension, so that no stored
// caption can lead the picture file out of the chosen folder.
QString PictureExtension(const QString& caption);

// Fills `text` for the current row of `items` (the item list's columns),
// every placeholder matched without regard to case, in a fixed order; the
// values are escaped for HTML. `image_path` is what "#IMAGE" becomes.
QString FillItemTemplate(QString text, kvdb::TKVDBQuery& items, const QString& image_path);

// Writes "item_<id>.htm" and, when the item has a picture, "img_<id><ext>"
// into `folder` for the current row of `items`. Empty on success, else the
// reason (nothing is left half-written for that item).
QString ExportItemToHtml(kvdb::TKVDBQuery& items, const QString& folder, const QString& template_path);

// Every row of `items` from the first; `progress(done, total)` answers false
// to stop. Empty on success, else the reason of the first failure (the walk
// stops there). `stopped` tells whether progress asked to stop.
QString ExportAllItemsToHtml(kvdb::TKVDBQuery& items, const QString& folder, const QString& template_path,
                             const std::function<bool(int, int)>& progress, bool* stopped = nullptr);

// Writes table `table` of the program's database as XML (UTF-8) to `file`,
// replacing an earlier file only once the new one is complete. Empty on
// success, else the reason.
QString ExportTableToXml(const std::string& table, const QString& file);

class TfrmExportToHtml : public TBasicForm {
  Q_OBJECT
 public:
  explicit TfrmExportToHtml(QWidget* parent = nullptr);
  QLineEdit* FolderEdit() const { return folder_; }
  QCheckBox* SelectedOnly() const { return selected_only_; }
  // The ellipsis button: the folder dialog.
  void ChooseFolder();
  // OK: the export, then the dialog closes; a failure is shown and the
  // dialog stays.
  void Export();

 private:
  QLineEdit* folder_;
  QCheckBox* selected_only_;
};

// kind 0: the HTML export dialog; kind 1: the XML file first (the user picks
// it), then the same dialog.
void ShowExportToHtml(int kind, QWidget* parent = nullptr);

}  // namespace korvalo
