// FieldBinder: binds single editors to fields of a dataset, each through its
// own field link. The first keystroke (or click) in an editor puts the
// dataset in edit, which under pessimistic locking takes the record lock;
// when that is refused the error is shown and the editor shows the field
// again. Leaving the editor (or Enter, or the dataset's Post) writes the
// value into the record. An empty editor is NULL; a check box shows NULL as
// its third state.
#pragma once
#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/data_source.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace kvdb::ui {

class LookupListModel;

class FieldBinder : public QObject {
  Q_OBJECT

 public:
  explicit FieldBinder(db::TDataSource* source, QObject* parent = nullptr);
  ~FieldBinder() override;

  void Bind(QLineEdit* edit, const std::string& field_name);
  void Bind(QPlainTextEdit* edit, const std::string& field_name);
  void Bind(QCheckBox* box, const std::string& field_name);
  // A drop-down list of lookup texts whose field holds the chosen row's key.
  void Bind(QComboBox* combo, const std::string& field_name, LookupListModel* list);

  // Writes every editor's pending change into the record.
  void UpdateRecord();

 private:
  class Binding;
  Binding& Add(QWidget* widget, const std::string& field_name);
  db::TDataSource* source_;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace kvdb::ui
