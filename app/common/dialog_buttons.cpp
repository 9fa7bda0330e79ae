/*
 * Builds the OK and Cancel buttons as children of `owner`, with caption keys as their texts; the
 * row itself has no parent until the caller adds it to a layout.
 */
#include "app/common/dialog_buttons.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace korvalo {

QHBoxLayout* OkCancelRow(QWidget* owner, QPushButton*& ok, QPushButton*& cancel) {
  ok = new QPushButton(QStringLiteral(".btnOK"), owner);
  ok->setObjectName(QStringLiteral("btnOK"));
  ok->setDefault(true);
  cancel = new QPushButton(QStringLiteral(".btnCancel"), owner);
  cancel->setObjectName(QStringLiteral("btnCancel"));
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  row->addWidget(cancel);
  return row;
}

}  // namespace korvalo
