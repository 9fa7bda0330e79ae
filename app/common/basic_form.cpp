/*
 * Replaces the caption keys in a window's widgets with their translations. TranslateComponents
 * gathers what the owner holds and passes each object to TranslateOne, which picks the getter and
 * setter for its class; Translate writes back only texts that begin with a dot. The owner itself
 * is not part of that walk, so its title goes through TranslateWindowCaption. LoadDictionaryIfNone
 * comes first, so that the lookups meet a loaded dictionary.
 */
#include "app/common/basic_form.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {
namespace {

template <class Get, class Set>
void Translate(Get get, Set set) {
  const QString text = get();
  if (text.startsWith(QLatin1Char('.'))) set(TranslateText(text));
}

}  // namespace

void TranslateWindowCaption(QWidget* window) {
  Translate([&] { return window->windowTitle(); }, [&](const QString& t) { window->setWindowTitle(t); });
}

void TBasicFormTranslator::LoadDictionaryIfNone() {
  // A damaged table also counts as loaded, so its message appears once and not for every window.
  // When the table cannot be opened at all, nothing is marked as loaded and the next window tries
  // again.
  if (CaptionDictionaryLoaded()) return;
  const std::string folder = GetAppDir();
  const std::optional<std::string> problem =
      LoadCaptionDictionary(folder, ReadIniValue(folder + "/settings.ini", "GENERAL", "LANG", "English"));
  if (problem) {
    kvdb::ui::Services().ShowError(
        QStringLiteral("The language table %1 cannot be read; it may be damaged (%2). The windows show "
                       "their texts untranslated until the language table is installed again.")
            .arg(QString::fromStdString(folder + "/lang.dat"), kvdb::ui::FromEngineText(*problem)));
  }
}

void TBasicFormTranslator::TranslateGridColumns(QAbstractItemView* view) {
  QAbstractItemModel* model = view->model();
  if (!model) return;
  for (int c = 0; c < model->columnCount(); ++c) {
    // A column without a header gives an empty text, which has no dot, so its header is not set.
    Translate([&] { return model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(); },
              [&](const QString& t) { model->setHeaderData(c, Qt::Horizontal, t, Qt::DisplayRole); });
  }
}

// None of the classes tested derives from another, so the order of the tests does not matter.
// Objects of other classes keep their texts.
void TBasicFormTranslator::TranslateOne(QObject* object) {
  if (auto* label = qobject_cast<QLabel*>(object)) {
    Translate([&] { return label->text(); }, [&](const QString& t) { label->setText(t); });
  } else if (auto* button = qobject_cast<QAbstractButton*>(object)) {
    Translate([&] { return button->text(); }, [&](const QString& t) { button->setText(t); });
  } else if (auto* group = qobject_cast<QGroupBox*>(object)) {
    Translate([&] { return group->title(); }, [&](const QString& t) { group->setTitle(t); });
  } else if (auto* tabs = qobject_cast<QTabWidget*>(object)) {
    for (int i = 0; i < tabs->count(); ++i)
      Translate([&] { return tabs->tabText(i); }, [&](const QString& t) { tabs->setTabText(i, t); });
  } else if (auto* menu = qobject_cast<QMenu*>(object)) {
    Translate([&] { return menu->title(); }, [&](const QString& t) { menu->setTitle(t); });
  } else if (auto* action = qobject_cast<QAction*>(object)) {
    Translate([&] { return action->text(); }, [&](const QString& t) { action->setText(t); });
  } else if (auto* view = qobject_cast<QAbstractItemView*>(object)) {
    TranslateGridColumns(view);
  }
}

void TBasicFormTranslator::TranslateComponents(QObject* owner) {
  // Qt stacks override cursors, so each one set here needs its restore at the end.
  SetWaitCursor();
  // Everything the window holds, at any depth, in the order it was made.
  const QList<QObject*> all = owner->findChildren<QObject*>(Qt::FindChildrenRecursively);
  // The list holds plain pointers taken beforehand: no setter called in this walk may delete an
  // object of the window.
  for (QObject* object : all) TranslateOne(object);
  RestoreCursor();
}

}  // namespace korvalo
