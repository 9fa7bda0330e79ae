// FieldBinder: binds single editors to fields of a dataset, each through its
// own field link. The first keystroke (or click) in an editor puts the
// dataset in edit, which under pessimistic locking takes the record lock;
// when that is refused the error is shown and the editor shows the field
// again. Leaving the editor (or Enter, or the dataset's Post) writes the
// value into the record. An empty editor is NULL; a check box shows NULL as
// its third state, date and number editors show it as an empty text at their
// lowest value. Text that the engine's single-byte encoding cannot hold is
// refused with the error shown, never stored with "?" in its place.
#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/data_source.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QDoubleSpinBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QTextEdit;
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
  // With `allow_grayed` off a NULL field shows unchecked and a click stores
  // true or false; on, NULL is the box's third state.
  void Bind(QCheckBox* box, const std::string& field_name, bool allow_grayed = true);
  // A drop-down list of lookup texts whose field holds the chosen row's key.
  void Bind(QComboBox* combo, const std::string& field_name, LookupListModel* list);

  // A rich text editor whose field holds the text in a stored form of the
  // caller's: `load` fills the editor from the stored bytes (empty for
  // NULL), `save` gives the bytes to store.
  void Bind(QTextEdit* edit, const std::string& field_name, std::function<void(QTextEdit*, const std::string&)> load,
            std::function<std::string(const QTextEdit*)> save);
  // Dates and time stamps (a date editor keeps the date only).
  void Bind(QDateTimeEdit* edit, const std::string& field_name);
  // Integers; the box's lowest value stands for NULL.
  void Bind(QSpinBox* box, const std::string& field_name);
  // Currency and floating-point numbers; the lowest value stands for NULL.
  void Bind(QDoubleSpinBox* box, const std::string& field_name);

  // The message for a date typed that cannot be read: %1 the text, %2 the
  // editor's caption, %3 an example of the form it takes.
  void SetDateRefusedText(const QString& text) { date_refused_text_ = text; }

  // Writes every editor's pending change into the record.
  void UpdateRecord();
  // Shows every field again (after a lookup list was read anew, say).
  void Refresh();

 private:
  class Binding;
  Binding& Add(QWidget* widget, const std::string& field_name);
  db::TDataSource* source_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  QString date_refused_text_ = QStringLiteral("\"%1\" is not a date that %2 can take. Type a date like %3.");
};

}  // namespace kvdb::ui
