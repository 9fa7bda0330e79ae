// The text of a grid cell read from a field's stored bytes. The grids read
// every cell of every row when a list opens; texts and whole numbers then go
// from the record straight into the cell's string, with no value object and
// no intermediate copies between.
#pragma once
#include <QString>

#include "platform/db/field.h"

namespace kvdb::ui {

// Reads a text, whole-number or boolean field of the dataset's active
// record: true with `null` and `text` set (and `number` for whole numbers
// and booleans, 1 for true), false for every other kind of field, or where
// the dataset shows an old or new value of a change rather than its record;
// the caller then reads the value the general way.
bool ReadPlainCell(const db::TField& field, QString& text, bool& null, double* number = nullptr);

}  // namespace kvdb::ui
