// The text of a grid cell read from a field's stored bytes. The grids read
// every cell of every row when a list opens; texts and whole numbers then go
// from the record straight into the cell's string, with no value object and
// no intermediate copies between.
#pragma once
#include <QString>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/field.h"

namespace kvdb::ui {

// The texts one column has shown, shared by every cell that shows the same
// stored bytes again: a list of thousands of rows whose lookup columns hold a
// few dozen values keeps a few dozen strings, not one per cell. Holds at most
// kMaxTexts texts of up to kMaxBytes bytes; other texts are made anew for
// each cell.
class CellTextCache {
 public:
  static constexpr size_t kMaxTexts = 256;
  static constexpr size_t kMaxBytes = 256;
  // A full cache that finds fewer than one text in kMinHitShare of
  // kTrialLookups (a column of names or serial numbers, nearly every text
  // its own) stops looking: its texts are then made anew at once.
  static constexpr size_t kTrialLookups = 1024;
  static constexpr size_t kMinHitShare = 8;
  // The text of the stored engine text `bytes` (FromEngineText).
  QString Text(std::string_view bytes);
  // The number of the cache's text for `bytes` (TextAt), added while there
  // is room; -1 where the cache keeps none for them (too long, the cache
  // full without them, or no longer looking). A number stays good until
  // Clear.
  int Index(std::string_view bytes);
  const QString& TextAt(int index) const { return entries_[size_t(index)].text; }
  void Clear() {
    entries_.clear();
    slots_.fill(0);
    lookups_ = hits_ = 0;
    bypass_ = false;
  }
  // Whether the cache has stopped looking.
  bool Bypassed() const { return bypass_; }

 private:
  // Open addressing over twice as many slots as texts, so that a probe ends
  // at a free slot within a few steps; a slot holds its entry's index + 1.
  static constexpr size_t kSlots = 2 * kMaxTexts;
  struct Entry {
    uint64_t hash;
    std::string bytes;
    QString text;
  };
  std::vector<Entry> entries_;
  std::array<uint16_t, kSlots> slots_{};
  // Lookups and hits since the cache filled up.
  size_t lookups_ = 0;
  size_t hits_ = 0;
  bool bypass_ = false;
};

// The engine text of a cell as read from the record, short enough for a
// buffer of its own: a text field's stored bytes, a whole number's digits,
// "True" or "False", a currency amount's text.
struct CellBytes {
  std::string_view bytes;
  char buffer[520];
};

// Whether ReadPlainCellBytes reads fields of `type`: texts, whole numbers
// and booleans.
bool IsPlainCellType(db::TFieldType type);
// The engine text of a native value of such a type, as ReadPlainCellBytes
// gives it: `size` bytes at `native` (a text ends at its first zero byte or
// after them; a whole number or boolean takes its type's full width), the
// text in `out` (pointing at `native` for a text). False for another type.
bool PlainCellBytesOf(db::TFieldType type, const uint8_t* native, uint32_t size, CellBytes& out,
                      double* number = nullptr);
// The engine text of a currency field's native value (8 bytes at `native`),
// as ReadCurrencyCellBytes gives it; false for an amount the value cannot
// hold.
bool CurrencyCellBytesOf(const uint8_t* native, CellBytes& out);

// ReadPlainCell and ReadCurrencyCell with the cell's engine text in `out`
// (valid while `out` lives and is not read into again) instead of its
// string.
bool ReadPlainCellBytes(const db::TField& field, CellBytes& out, bool& null, double* number = nullptr);
bool ReadCurrencyCellBytes(const db::TField& field, CellBytes& out, bool& null);

// Reads a text, whole-number or boolean field of the dataset's active
// record: true with `null` and `text` set (and `number` for whole numbers
// and booleans, 1 for true), false for every other kind of field, or where
// the dataset shows an old or new value of a change rather than its record;
// the caller then reads the value the general way. With a `cache`, texts and
// whole numbers come from it.
bool ReadPlainCell(const db::TField& field, QString& text, bool& null, double* number = nullptr,
                   CellTextCache* cache = nullptr);

// Reads a currency field of the dataset's active record as ReadPlainCell
// reads a text: true with `null` and `text` set, the text being the one of
// the field's value (db::CurrencyText); false for any other field, where
// the dataset shows an old or new value of a change, or for an amount the
// value cannot hold (the general read raises its error).
bool ReadCurrencyCell(const db::TField& field, QString& text, bool& null, CellTextCache* cache = nullptr);

}  // namespace kvdb::ui
