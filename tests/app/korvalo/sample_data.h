// What the window tests put in to show: rows of the lookup tables, and
// pictures.
#pragma once
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <cstdint>
#include <string>

#include "app/korvalo/data_module.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"

namespace korvalo::test {

// Appends a row to the lookup table `table` with `text` in its column
// `field` and answers the row's key (column I<table>); the two-argument form
// is for the tables whose text column is named as the table.
inline int32_t AddLookup(const char* table, const char* field, const char* text) {
  auto t = NewTable(table);
  t->Append();
  t->FieldByName(field)->SetAsString(text);
  t->Post();
  return t->FieldByName(std::string("I") + table)->AsInteger();
}
inline int32_t AddLookup(const char* table, const char* text) { return AddLookup(table, table, text); }

// An image of `size` in one colour, saved in `format` ("JPG", "BMP", ...).
inline QByteArray Encoded(const QSize& size, const char* format, QColor color = Qt::red) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format));
  return bytes;
}

}  // namespace korvalo::test
