// The condition optimiser: decides for every node of a condition tree whether
// an index of the cursor's table can answer it, marks it with an optimisation
// level (0 record by record, 1 partly, 2 wholly from indexes), estimates rows
// and costs on request, moves the most promising operand of every AND chain
// to the front, chooses the index for a column, and turns a comparison with a
// constant into index key ranges.
//
// Key ranges are exact: a bound is a key and, for an exclusive bound, the
// number of leading key bytes over which keys equal to it are left out. That
// answers "> 'abc'" on a collated string field, where many byte strings
// collate equal to 'abc', without stepping keys through the collation.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/cursor/btree.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_key.h"
#include "engine/expr/exp_token.h"

namespace kvdb {

// One bound of a key range. `exclusive_length` 0: the key itself is
// inclusive over the whole key length; otherwise keys whose first
// `exclusive_length` bytes compare equal to the bound's are outside.
struct KeyBound {
  std::vector<uint8_t> key;
  uint16_t exclusive_length = 0;
};

struct KeyRange {
  KeyBound start;
  KeyBound end;
};

// An index chosen for a column, with its key setup and tree.
struct ChosenIndex {
  uint8_t number = kPhysicalOrder;
  const IndexKeys* keys = nullptr;
  BTreeIndex* tree = nullptr;
  bool Found() const { return keys != nullptr; }
};

class ConditionOptimiser {
 public:
  explicit ConditionOptimiser(TDataCursor& cursor);

  uint8_t Estimate(TExpToken* node, bool estimate);
  bool ReorderAndOperands(TExpToken* root, bool estimate);

  // The qualifying index with the shortest key (the lower number on a tie)
  // whose first field is `field_no`; not the full-text index.
  ChosenIndex ChooseIndex(int32_t field_no, bool case_insensitive, bool any_case);
  ChosenIndex IndexByNumber(uint8_t number);

  // The key ranges of `index` holding exactly the records for which
  // (column op value) holds, op 3 to 8 (and 33/34 through BetweenRanges);
  // `prefix_length` > 0 compares only that many characters of a string.
  void ComparisonRanges(const ChosenIndex& index, uint8_t op, uint32_t prefix_length, const TExpToken* value,
                        std::vector<KeyRange>& ranges);
  void BetweenRanges(const ChosenIndex& index, uint8_t op, const TExpToken* low, const TExpToken* high,
                     std::vector<KeyRange>& ranges);
  // The low key of the range (column = value) for a non-NULL value of the
  // first field's own type; the range's high key is the same key from
  // EqualitySignificant() bytes on filled high (FillKeyHighBound).
  void EqualityLowKey(const ChosenIndex& index, const TExpToken* value, std::vector<uint8_t>& key) const;
  static uint16_t EqualitySignificant(const ChosenIndex& index);
  // The same low key (KeyLength() bytes at `key`) from a stored value of
  // the first field's own type and size.
  void EqualityLowKeyOfStored(const ChosenIndex& index, const uint8_t* stored, uint8_t* key) const;
  // Keys of the ranges' union (ranges never overlap).
  int64_t CountRanges(const ChosenIndex& index, const std::vector<KeyRange>& ranges);
  int64_t CountKeyRange(const ChosenIndex& index, const KeyRange& range);
  int64_t EstimateRows(const ChosenIndex& index, uint8_t op, uint32_t prefix_length, const TExpToken* value);

  // Whether a constant can be turned into a key of the field: its type is
  // the field's, it is NULL, or it is a number the comparison can be
  // restated for in the field's type (FoldComparisonConstant), which the
  // range building then does.
  static bool ValueFitsIndex(const ChosenIndex& index, const TExpToken* value);
  // Whether the index orders its first field as the language does for `op`.
  static bool OpFitsIndex(const ChosenIndex& index, uint8_t op);
  static bool PrefixFitsIndex(const ChosenIndex& index, uint32_t prefix_length);

  // Index answers are possible for a column node, or with `ignore_case` an
  // UPPER/LOWER of one column; gives the column and whether it was wrapped.
  static const TExpToken* IndexableColumn(const TExpToken* operand, bool ignore_case, bool& wrapped);

 private:
  int64_t Overhead(const ChosenIndex& index, int64_t bytes) const;
  uint8_t EstimateComparison(TExpToken* node, bool estimate);
  uint8_t EstimateExtended(TExpToken* node, bool estimate);
  void SetDefaults(TExpToken* node) const;
  TExpToken* BestInChain(TExpToken* node, bool estimate);
  static TExpToken* PreferCondition(TExpToken* a, TExpToken* b, bool estimate);
  bool Reorder(TExpToken* node, bool estimate, int depth);

  // A full key over the index with the first field's not-null byte `not_null`
  // and value bytes from `value` (none: zeros), the rest filled low or high
  // from `keep` bytes on.
  void MakeKey(const ChosenIndex& index, const TExpToken* value, uint8_t not_null, uint16_t keep, bool high,
               std::vector<uint8_t>& key) const;
  void AddValueRange(const ChosenIndex& index, const TExpToken* low, bool low_exclusive, const TExpToken* high,
                     bool high_exclusive, uint16_t significant, std::vector<KeyRange>& ranges) const;
  void AddNullRange(const ChosenIndex& index, std::vector<KeyRange>& ranges) const;
  std::vector<uint8_t> KeyOf(const ChosenIndex& index, const TExpToken* value, uint16_t keep, bool high) const;

  TDataCursor& cursor_;
  int64_t physical_ = 0;
  int64_t record_size_ = 0;
};

}  // namespace kvdb
