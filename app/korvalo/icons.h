// The program's icons: SVG drawings of our own, compiled into the program.
#pragma once
#include <QIcon>
#include <QString>

namespace korvalo {

// The icon named `name` (the file name without ".svg" in the icons folder).
QIcon KvIcon(const QString& name);

}  // namespace korvalo
