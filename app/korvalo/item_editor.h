// TfrmItem: the item editor, the window in which one item is created or
// changed together with what hangs on it: its pictures, repair log,
// appraisals, user-defined fields and file attachments.
//
// The item row is edited through bound editors: the first keystroke puts it
// in edit (and takes its record lock), Save, Save and Close and moving to
// another item (Ctrl+Left, Ctrl+Right, the Record menu) post it, and closing
// the window (Close, Esc, the close box) discards what was not saved. A post
// with an empty item name is refused with "Item name must be entered".
//
// Pictures, attachments and repair-log entries need the item's key, which a
// new item has only once it is stored: adding one to a new item posts the
// item first, so the same name rule applies there.
#pragma once
#include <QAction>
#include <QComboBox>
#include <QMap>
#include <QToolButton>
#include <memory>
#include <string>
#include <vector>

#include "app/common/basic_form.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/data_source.h"

class QCheckBox;
class QDateEdit;
class QDoubleSpinBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QScrollArea;
class QSpinBox;
class QStandardItemModel;
class QTabWidget;
class QTableView;
class QTextEdit;
class QToolBar;

namespace kvdb::ui {
class DataSetGrid;
class DataSetTableModel;
class FieldBinder;
class LookupListModel;
class NavigatorActions;
}  // namespace kvdb::ui

namespace korvalo {

class Tdm;
class TPictureGrid;

// A lookup combo box of the item editor: the list of a lookup table, and a
// second button beside it that (like a double-click on the box) opens the
// lookup list editor for that table.
class TLookupCombo : public QWidget {
  Q_OBJECT

 public:
  TLookupCombo(const std::string& table_name, const std::string& list_field, const std::string& key_field,
               QWidget* parent = nullptr);
  QComboBox* Combo() const { return combo_; }
  QToolButton* EditButton() const { return button_; }
  const std::string& TableName() const { return table_name_; }
  const std::string& ListField() const { return list_field_; }
  const std::string& KeyField() const { return key_field_; }

 signals:
  void editLookupList();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::string table_name_, list_field_, key_field_;
  QComboBox* combo_;
  QToolButton* button_;
};

// The item table of the editor. An edit started on a row that another user
// changed since it was read takes the row as it is stored now (the editors
// show it, the keystroke that started the edit stays), rather than refusing
// the keystroke: a row that is gone is still refused.
class TItemTable : public kvdb::TKVDBTable {
 protected:
  void InternalEdit() override;
};

class TItemReport;

class TfrmItem : public TBasicForm {
  Q_OBJECT

 public:
  // The window with its tables open, on no item yet.
  explicit TfrmItem(Tdm& data, QWidget* parent = nullptr);
  ~TfrmItem() override;

  // -1: appends a new item (QUANTITY 1). Otherwise moves to the item with
  // that IITEM; false when there is none.
  bool OpenItem(int32_t item_id);

  // ---- commands ----
  void Save();
  void SaveAndClose();
  void AddImage(const QString& file_name);
  void DeleteImage();
  void AddAttachment(const QString& file_name);
  // Opens the attachment `attachment_id` with the desktop's program for it.
  void OpenAttachment(int32_t attachment_id);
  // Asks, then deletes the selected attachment.
  void DeleteAttachment();
  // Adds an appraisal row dated today (the Add appraisal command and Insert
  // in the grid).
  void AddAppraisal();
  // Writes the chosen attachment to a file the user names.
  void SaveAttachment();
  void LoadAttachmentList();
  void AddRepairLog();
  // Asks, then deletes the repair-log entry on the grid's current row.
  void DeleteRepairLog();
  void LoadRepairLog();
  // Rebuilds the user-field inspector from the UDF table's fields.
  void BuildUserFields();
  void EditLookupForCombo(TLookupCombo* box);
  // Files dropped on the window: attachments on the attachment page,
  // pictures on every other page.
  void DropFiles(const QStringList& files);
  // Ctrl+Right and Ctrl+Left.
  void NextItem();
  void PriorItem();

  // The item's key, 0 while a new item is not stored.
  int32_t ItemId() const;

  // ---- parts, for tests and the screenshots ----
  QAction* Action(const QString& key) const;
  QTabWidget* Pages() const { return pages_; }
  QWidget* Page(const char* name) const;
  QLineEdit* NameEdit() const { return name_; }
  QLineEdit* Editor(const char* field) const;
  QCheckBox* CheckBox(const char* field) const;
  QDateEdit* DateEditor() const { return purchase_date_; }
  QDoubleSpinBox* MoneyEditor(const char* field) const;
  QSpinBox* QuantityEditor() const { return quantity_; }
  QComboBox* OwnerCombo() const { return owner_; }
  TLookupCombo* LookupCombo(const char* table) const;
  QTextEdit* DescriptionEditor() const { return description_; }
  // The description's formatting commands (bold, italic, underline, size,
  // colour, alignment).
  QToolBar* TextFormatBar() const { return text_bar_; }
  TPictureGrid* Pictures() const { return pictures_; }
  QTableView* RepairLogGrid() const { return repair_grid_; }
  QLabel* RepairLogFooter() const { return repair_footer_; }
  kvdb::ui::DataSetGrid* AppraisalGrid() const { return appraisal_grid_; }
  QScrollArea* Inspector() const { return inspector_; }
  // The inspector's editor of the user field `field`, or null.
  QWidget* UserFieldEditor(const std::string& field) const;
  QListWidget* AttachmentList() const { return attachments_; }
  QMenu* PictureMenu() const { return picture_menu_; }
  QMenu* RepairLogMenu() const { return repair_menu_; }
  QMenu* AttachmentMenu() const { return attachment_menu_; }
  // The folder an opened attachment was last written to (empty before).
  const QString& LastAttachmentFile() const { return last_attachment_file_; }

  // The datasets, as the window's components.
  TItemTable tblItem;
  kvdb::TKVDBTable tblImages, tblCategory, tblLocation, tblWarranty, tblPurchaseMethod, tblPurchaseFrom, tblStatus,
      tblCondition, tblRepairLog, tblAPPRAISAL, tblUdf, tblAttachment;
  kvdb::db::TDataSource dsItem, dsImages, dsCategory, dsLocation, dsWarranty, dsPurchaseMethod, dsPurchaseFrom,
      dsStatus, dsCondition, dsRepairLog, dsAPPRAISAL, dsUdf, dsAttachment, dsUser;

 protected:
  void OnShow() override;
  void showEvent(QShowEvent* event) override;
  void done(int result) override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QAction* MakeAction(const QString& key, const QString& icon, const std::function<void()>& handler);
  void BuildActions();
  QWidget* BuildGeneralPage();
  QWidget* BuildPicturesPage();
  QWidget* BuildRepairLogPage();
  QWidget* BuildAppraisalPage();
  QWidget* BuildUserFieldPage();
  QWidget* BuildAttachmentPage();
  TLookupCombo* AddLookup(const char* table, const char* list_field, kvdb::TKVDBTable& list_table,
                          kvdb::db::TDataSource& list_source, const char* index);
  void PageChanged(int index);
  void ItemScrolled();
  void UpdateSaveEnabled();
  void BeforeItemPost();
  // A new item is posted so that detail rows get its key; false when there
  // is no item row at all.
  bool EnsureItemStored();
  void PostUserFields();
  void AlignCaptions();
  void SetMovingCaption();
  // True when the item or a row of its pages holds changes not yet saved.
  bool HasUnsavedChanges();

  Tdm& data_;
  // Made at the first preview: its queries open only when the report is shown.
  std::unique_ptr<TItemReport> report_;
  QTabWidget* pages_ = nullptr;
  kvdb::ui::FieldBinder* binder_ = nullptr;
  kvdb::ui::FieldBinder* udf_binder_ = nullptr;
  kvdb::ui::NavigatorActions* navigator_ = nullptr;
  QMap<QString, QAction*> actions_;
  QMap<QString, QLineEdit*> edits_;
  QMap<QString, QCheckBox*> checks_;
  QMap<QString, QDoubleSpinBox*> money_;
  QMap<QString, TLookupCombo*> lookups_;
  std::vector<kvdb::ui::LookupListModel*> lists_;
  std::vector<std::vector<QLabel*>> caption_columns_;
  QLineEdit* name_ = nullptr;
  QDateEdit* purchase_date_ = nullptr;
  // The item's name as last stored, for the caption while it is edited.
  QString stored_name_;
  QSpinBox* quantity_ = nullptr;
  QComboBox* owner_ = nullptr;
  QTextEdit* description_ = nullptr;
  TPictureGrid* pictures_ = nullptr;
  QToolBar* text_bar_ = nullptr;
  QTableView* repair_grid_ = nullptr;
  QStandardItemModel* repair_model_ = nullptr;
  QLabel* repair_footer_ = nullptr;
  kvdb::ui::DataSetTableModel* appraisal_model_ = nullptr;
  kvdb::ui::DataSetGrid* appraisal_grid_ = nullptr;
  QScrollArea* inspector_ = nullptr;
  QMap<QString, QWidget*> udf_editors_;
  QListWidget* attachments_ = nullptr;
  QMenu* picture_menu_ = nullptr;
  QMenu* repair_menu_ = nullptr;
  QMenu* attachment_menu_ = nullptr;
  QToolBar* tool_bar_ = nullptr;
  QString last_attachment_file_;
  bool closing_ = false;
};

// Opens the editor modally on the item `item_id` (-1: a new item) and
// returns once it is closed: the IITEM of the item it was on then, or -1
// (no such item, or a new item never stored).
int32_t ShowItem(Tdm& data, int32_t item_id);

// The name under which an attachment titled `title` is written for opening:
// the title's last path part without control characters, or "attachment"
// when nothing of it is left.
QString AttachmentFileName(const QString& title);

}  // namespace korvalo
