// The splash window shown between the login and the main window: borderless,
// on top, centred, showing the product picture; it closes itself two seconds
// after it was shown.
#pragma once
#include <QTimer>

#include "app/common/basic_form.h"

namespace korvalo {

class TfrmSplash : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmSplash(QWidget* parent = nullptr);
  QTimer Timer1;

 protected:
  void OnShow() override;
};

}  // namespace korvalo
