#include "platform/ui/field_binder.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

#include "platform/ui/handler_guard.h"
#include "platform/ui/lookup_list_model.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace kvdb::ui {

// One editor and its field link. `show` puts the field's value into the
// editor (null field: the link has none), `write` the editor's value into
// the field, `set_read_only` follows whether the field can be changed now.
class FieldBinder::Binding : public QObject, public db::TFieldDataLink {
 public:
  std::function<void(db::TField*)> show;
  std::function<void(db::TField&)> write;
  std::function<void(bool)> set_read_only;
  // Sees the editor's events first; true when it took the event.
  std::function<bool(QEvent*)> filter;

  Binding(QWidget* widget, db::TDataSource* source, const std::string& field_name) : widget_(widget) {
    OnDataChange = [this](db::TFieldDataLink&) { Show(); };
    OnActiveChange = [this](db::TFieldDataLink&) { Show(); };
    OnEditingChange = [this](db::TFieldDataLink&) { FollowReadOnly(); };
    OnUpdateData = [this](db::TFieldDataLink& link) {
      if (write) write(*link.Field());
    };
    SetFieldName(field_name);
    SetDataSource(source);
    widget->installEventFilter(this);
  }

  // A keystroke or click changed the editor: the record goes into edit
  // first. False when it could not (the change is undone).
  bool Changing() {
    if (showing_) return true;
    if (!Field()) return false;
    // The editor already holds the keystroke: the record going into edit
    // must not show the field's old value over it.
    holding_ = true;
    const bool ok = Guarded([this] {
      if (!Editing()) Edit();
      if (!Editing()) db::DatabaseError("Cannot modify a read-only dataset");
    });
    holding_ = false;
    if (!ok) {
      Reset();
      return false;
    }
    Modify();
    return true;
  }

  // The editor is done: its value goes into the record.
  void Commit() {
    if (!Modified()) return;
    // A value the field refuses is dropped: the editor shows the field again.
    if (!Guarded([this] { UpdateRecord(); })) Reset();
  }

  // Bind shows the field once the callbacks are set; the link's own calls
  // before that find none.
  void Show() {
    if (!show || holding_) return;
    showing_ = true;
    show(Active() ? Field() : nullptr);
    showing_ = false;
    FollowReadOnly();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != widget_) return false;
    if (filter && filter(event)) return true;
    if (event->type() == QEvent::FocusOut) Commit();
    return false;
  }

 private:
  void FollowReadOnly() {
    if (set_read_only) set_read_only(!Field() || !CanModify());
  }

  QWidget* widget_;
  bool showing_ = false;
  bool holding_ = false;
};

FieldBinder::FieldBinder(db::TDataSource* source, QObject* parent) : QObject(parent), source_(source) {}

FieldBinder::~FieldBinder() = default;

FieldBinder::Binding& FieldBinder::Add(QWidget* widget, const std::string& field_name) {
  bindings_.push_back(std::make_unique<Binding>(widget, source_, field_name));
  return *bindings_.back();
}

void FieldBinder::UpdateRecord() {
  for (auto& b : bindings_) b->Commit();
}

void FieldBinder::Refresh() {
  for (auto& b : bindings_) b->Show();
}

namespace {

void WriteText(db::TField& field, const QString& text) {
  if (text.isEmpty()) {
    field.Clear();
  } else {
    field.SetAsString(ToStoredEngineText(text, field.FieldName()));
  }
}

// A multi-line editor has no length of its own to stop at: what a keystroke
// or a paste put in past the size of a text field is taken out again at
// once, from just before the caret where it went in, so the editor never
// shows more than the field keeps. True when it took text out (the change
// that follows reports the editor's text again).
bool RefuseTextPastField(QTextDocument* document, QTextCursor caret, const db::TField* field) {
  if (field == nullptr || field->DataType() != db::ftString || field->Size() <= 0) return false;
  // characterCount() counts the paragraph end the document always holds.
  const int excess = document->characterCount() - 1 - field->Size();
  if (excess <= 0) return false;
  const int end = caret.position();
  caret.setPosition(std::max(0, end - excess));
  caret.setPosition(end, QTextCursor::KeepAnchor);
  caret.removeSelectedText();
  return true;
}

// Days since 30 December 1899, the fraction the time of day.
const QDate kDayZero(1899, 12, 30);

QDateTime FromDays(double days) {
  const double whole = std::floor(days);
  const auto ms = qint64(std::llround((days - whole) * 86400000.0));
  return QDateTime(kDayZero.addDays(qint64(whole)), QTime(0, 0)).addMSecs(ms);
}

double ToDays(const QDateTime& when, bool date_only) {
  const double days = double(kDayZero.daysTo(when.date()));
  if (date_only) return days;
  return days + double(when.time().msecsSinceStartOfDay()) / 86400000.0;
}

}  // namespace

void FieldBinder::Bind(QLineEdit* edit, const std::string& field_name) {
  auto& b = Add(edit, field_name);
  b.show = [edit](db::TField* f) {
    // A text field takes no more characters than it stores.
    if (f && f->DataType() == db::ftString && f->Size() > 0) edit->setMaxLength(f->Size());
    edit->setText(f && !f->IsNull() ? FromEngineText(f->AsString()) : QString());
  };
  b.write = [edit](db::TField& f) { WriteText(f, edit->text()); };
  b.set_read_only = [edit](bool on) { edit->setReadOnly(on); };
  connect(edit, &QLineEdit::textEdited, this, [&b] { b.Changing(); });
  connect(edit, &QLineEdit::returnPressed, this, [&b] { b.Commit(); });
  b.Show();
}

void FieldBinder::Bind(QPlainTextEdit* edit, const std::string& field_name) {
  auto& b = Add(edit, field_name);
  b.show = [edit](db::TField* f) { edit->setPlainText(f && !f->IsNull() ? FromEngineText(f->AsString()) : QString()); };
  b.write = [edit](db::TField& f) { WriteText(f, edit->toPlainText()); };
  b.set_read_only = [edit](bool on) { edit->setReadOnly(on); };
  connect(edit, &QPlainTextEdit::textChanged, this, [&b, edit] {
    if (RefuseTextPastField(edit->document(), edit->textCursor(), b.Field())) return;
    b.Changing();
  });
  b.Show();
}

void FieldBinder::Bind(QCheckBox* box, const std::string& field_name, bool allow_grayed) {
  auto& b = Add(box, field_name);
  box->setTristate(allow_grayed);
  const Qt::CheckState null_state = allow_grayed ? Qt::PartiallyChecked : Qt::Unchecked;
  b.show = [box, null_state](db::TField* f) {
    box->setCheckState(!f || f->IsNull() ? null_state : (f->AsBoolean() ? Qt::Checked : Qt::Unchecked));
  };
  b.write = [box](db::TField& f) {
    if (box->checkState() == Qt::PartiallyChecked) {
      f.Clear();
    } else {
      f.SetAsBoolean(box->checkState() == Qt::Checked);
    }
  };
  b.set_read_only = [box](bool on) { box->setAttribute(Qt::WA_TransparentForMouseEvents, on); };
  // A click is the whole change: it goes into the record at once.
  connect(box, &QCheckBox::clicked, this, [&b] {
    if (b.Changing()) b.Commit();
  });
  b.Show();
}

void FieldBinder::Bind(QComboBox* combo, const std::string& field_name, LookupListModel* list) {
  auto& b = Add(combo, field_name);
  combo->setModel(list);
  b.show = [combo, list](db::TField* f) {
    combo->setCurrentIndex(!f || f->IsNull() ? -1 : list->RowOfKey(f->GetValue()));
  };
  b.write = [combo, list](db::TField& f) {
    const int row = combo->currentIndex();
    if (row < 0) {
      f.Clear();
    } else {
      f.SetValue(list->KeyOfRow(row));
    }
  };
  b.set_read_only = [combo](bool on) { combo->setEnabled(!on); };
  connect(combo, qOverload<int>(&QComboBox::activated), this, [&b] {
    if (b.Changing()) b.Commit();
  });
  b.Show();
}

void FieldBinder::Bind(QTextEdit* edit, const std::string& field_name,
                       std::function<void(QTextEdit*, const std::string&)> load,
                       std::function<std::string(const QTextEdit*)> save) {
  auto& b = Add(edit, field_name);
  b.show = [edit, load](db::TField* f) { load(edit, f && !f->IsNull() ? f->AsString() : std::string()); };
  b.write = [edit, save](db::TField& f) {
    // Refuses text the stored form could only keep as "?", naming the character.
    (void)ToStoredEngineText(edit->toPlainText(), f.FieldName());
    const std::string stored = edit->toPlainText().isEmpty() ? std::string() : save(edit);
    if (stored.empty()) {
      f.Clear();
    } else {
      f.SetAsString(stored);
    }
  };
  b.set_read_only = [edit](bool on) { edit->setReadOnly(on); };
  connect(edit, &QTextEdit::textChanged, this, [&b, edit] {
    if (RefuseTextPastField(edit->document(), edit->textCursor(), b.Field())) return;
    b.Changing();
  });
  b.Show();
}

namespace {

// The caption a person knows an editor by: the text of the label whose
// buddy it is, else the field's name.
QString EditorCaption(QWidget* editor, const std::string& field_name) {
  for (const QLabel* label : editor->window()->findChildren<QLabel*>()) {
    if (label->buddy() != editor) continue;
    QString text = label->text();
    text.remove(QLatin1Char('&'));
    while (text.endsWith(QLatin1Char(':')) || text.endsWith(QLatin1Char(' '))) text.chop(1);
    if (!text.isEmpty()) return text;
  }
  return QString::fromStdString(field_name);
}

// Turns the calendar of an empty date to today's month whenever it shows.
class CalendarOnToday : public QObject {
 public:
  CalendarOnToday(QDateTimeEdit* edit, QCalendarWidget* calendar, QDateTime null_value)
      : QObject(calendar), edit_(edit), calendar_(calendar), null_value_(std::move(null_value)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == calendar_ && event->type() == QEvent::Show && edit_->dateTime() <= null_value_)
      calendar_->setCurrentPage(QDate::currentDate().year(), QDate::currentDate().month());
    return false;
  }

 private:
  QDateTimeEdit* edit_;
  QCalendarWidget* calendar_;
  QDateTime null_value_;
};

// A keystroke that types a character (not a shortcut).
bool TypesText(const QKeyEvent* key) {
  const Qt::KeyboardModifiers mods = key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
  return mods == Qt::NoModifier && !key->text().isEmpty() && key->text().at(0).isPrint();
}

// A date typed as text: in the editor's own form first, then in the
// locale's and a few common numeric forms.
QDate ReadTypedDate(const QString& text, const QLocale& locale, const QString& shown_format) {
  const QString formats[] = {shown_format,
                             locale.dateFormat(QLocale::ShortFormat),
                             locale.dateFormat(QLocale::LongFormat),
                             QStringLiteral("d MMM yyyy"),
                             QStringLiteral("M/d/yyyy"),
                             QStringLiteral("d.M.yyyy"),
                             QStringLiteral("yyyy-M-d"),
                             QStringLiteral("d-M-yyyy")};
  for (const QString& format : formats) {
    QDate date = locale.toDate(text, format);
    if (!date.isValid()) date = QLocale::c().toDate(text, format);
    if (date.isValid()) return date;
  }
  return QDate();
}

// An empty number shows its special text, a blank: a click left of it puts
// the caret before the blank, and the digits typed there would each go in
// front of the last ("89.95" became 9.98). The first character typed into
// an empty number therefore starts from an empty text.
bool StartTypingIntoEmpty(QAbstractSpinBox* box, QEvent* event) {
  if (event->type() != QEvent::KeyPress || box->isReadOnly()) return false;
  if (!TypesText(static_cast<QKeyEvent*>(event))) return false;
  auto* line = box->findChild<QLineEdit*>();
  if (line != nullptr && !box->specialValueText().isEmpty() && line->text() == box->specialValueText()) line->clear();
  return false;
}

}  // namespace

void FieldBinder::Bind(QDateTimeEdit* edit, const std::string& field_name) {
  auto& b = Add(edit, field_name);
  const QDateTime null_value(QDate(1753, 1, 1), QTime(0, 0));
  edit->setMinimumDateTime(null_value);
  edit->setSpecialValueText(QStringLiteral(" "));
  // An empty date shows no sections to type into: what is typed into it is
  // collected as plain text and read, when the editor is left or Enter is
  // pressed, in the form the editor shows or in another common one
  // ("03/15/2021", "15.03.2021", "2021-03-15"). What cannot be read is
  // refused with a message naming the field, and the date stays empty.
  auto typed = std::make_shared<std::optional<QString>>();
  auto finish = [this, edit, typed, field_name]() {
    if (!typed->has_value()) return;
    const QString text = typed->value().trimmed();
    typed->reset();
    if (text.isEmpty()) return;
    const QDate date = ReadTypedDate(text, edit->locale(), edit->displayFormat());
    if (date.isValid() && QDateTime(date, QTime(0, 0)) >= edit->minimumDateTime()) {
      edit->setDate(date);
      return;
    }
    Services().ShowMessage(date_refused_text_.arg(
        text, EditorCaption(edit, field_name), edit->locale().toString(QDate::currentDate(), edit->displayFormat())));
  };
  b.filter = [edit, null_value, typed, finish](QEvent* event) {
    auto* line = edit->findChild<QLineEdit*>();
    if (event->type() == QEvent::KeyPress && line != nullptr) {
      const auto* key = static_cast<QKeyEvent*>(event);
      const bool empty = edit->dateTime() <= null_value;
      if (!typed->has_value() && empty && TypesText(key) && !edit->isReadOnly()) typed->emplace();
      if (!typed->has_value()) return false;
      if (TypesText(key)) {
        typed->value() += key->text();
      } else if (key->key() == Qt::Key_Backspace) {
        typed->value().chop(1);
      } else if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        finish();
        return true;
      } else if (key->key() == Qt::Key_Escape) {
        typed->reset();
        line->setText(edit->specialValueText());
        return true;
      } else {
        return false;
      }
      line->setText(typed->value());
      return true;
    }
    if (event->type() == QEvent::FocusOut) finish();
    return false;
  };
  // The calendar of an empty date opens on today, not on the oldest date.
  if (edit->calendarPopup()) {
    QCalendarWidget* calendar = edit->calendarWidget();
    calendar->installEventFilter(new CalendarOnToday(edit, calendar, null_value));
  }
  b.show = [edit, null_value](db::TField* f) {
    edit->setDateTime(!f || f->IsNull() ? null_value : FromDays(f->AsDateTime()));
  };
  b.write = [edit, null_value](db::TField& f) {
    if (edit->dateTime() <= null_value) {
      f.Clear();
    } else {
      f.SetAsDateTime(ToDays(edit->dateTime(), f.DataType() == db::ftDate));
    }
  };
  b.set_read_only = [edit](bool on) { edit->setReadOnly(on); };
  connect(edit, &QDateTimeEdit::dateTimeChanged, this, [&b] { b.Changing(); });
  connect(edit, &QDateTimeEdit::editingFinished, this, [&b] { b.Commit(); });
  b.Show();
}

void FieldBinder::Bind(QSpinBox* box, const std::string& field_name) {
  auto& b = Add(box, field_name);
  box->setSpecialValueText(QStringLiteral(" "));
  b.filter = [box](QEvent* event) { return StartTypingIntoEmpty(box, event); };
  b.show = [box](db::TField* f) { box->setValue(!f || f->IsNull() ? box->minimum() : f->AsInteger()); };
  b.write = [box](db::TField& f) {
    if (box->value() == box->minimum()) {
      f.Clear();
    } else {
      f.SetAsInteger(box->value());
    }
  };
  b.set_read_only = [box](bool on) { box->setReadOnly(on); };
  connect(box, &QSpinBox::valueChanged, this, [&b] { b.Changing(); });
  connect(box, &QSpinBox::editingFinished, this, [&b] { b.Commit(); });
  b.Show();
}

void FieldBinder::Bind(QDoubleSpinBox* box, const std::string& field_name) {
  auto& b = Add(box, field_name);
  box->setSpecialValueText(QStringLiteral(" "));
  b.filter = [box](QEvent* event) { return StartTypingIntoEmpty(box, event); };
  b.show = [box](db::TField* f) { box->setValue(!f || f->IsNull() ? box->minimum() : f->AsFloat()); };
  b.write = [box](db::TField& f) {
    if (box->value() <= box->minimum()) {
      f.Clear();
    } else if (f.DataType() == db::ftCurrency) {
      f.SetAsCurrency(box->value());
    } else {
      f.SetAsFloat(box->value());
    }
  };
  b.set_read_only = [box](bool on) { box->setReadOnly(on); };
  connect(box, &QDoubleSpinBox::valueChanged, this, [&b] { b.Changing(); });
  connect(box, &QDoubleSpinBox::editingFinished, this, [&b] { b.Commit(); });
  b.Show();
}

}  // namespace kvdb::ui
