// The icons' resource lives in a static library, so it is registered by hand
// before the first icon is made.
#include "app/korvalo/icons.h"

static void RegisterKorvaloResources() { Q_INIT_RESOURCE(korvalo); }

namespace korvalo {

QIcon KvIcon(const QString& name) {
  static const bool registered = (RegisterKorvaloResources(), true);
  (void)registered;
  return QIcon(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
}

}  // namespace korvalo
