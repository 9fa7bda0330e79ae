// UNION, INTERSECT and EXCEPT: each operand's result (run before this
// query) is merged into this query's result table, operand by operand.
//
// Rows match when their visible columns hold equal values (BLOBs by their
// contents), whatever their hidden columns, record IDs or BLOB references;
// the matching is kept in memory, beside the table, so the table's stored
// record hashes stay what every table stores. Each INTERSECT operand keeps
// only the rows it matched, so several INTERSECT operands leave the rows
// found in all of them.
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/coding.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"
#include "engine/sql/result_rows.h"

namespace kvdb {

namespace {

using RowMap = std::unordered_map<MD5Digest, std::vector<int32_t>, DigestHash>;

// The result's rows by digest, in physical order; with `unique`, later
// duplicates are deleted on the way.
RowMap IndexRows(TDataCursor& result, uint16_t visible, bool unique) {
  RowMap rows;
  std::vector<uint8_t> buffer = result.CreateRecordBuffer();
  std::vector<int32_t> duplicates;
  result.SelectIndex(kPhysicalOrder);
  result.SetToBegin();
  while (result.GetNextRecord(buffer.data()) == 0) {
    if (TDataCursor::GetRecordStatus(buffer.data()) != kRecordActive) continue;
    std::vector<int32_t>& same = rows[VisibleRowDigest(result, visible, buffer.data())];
    if (unique && !same.empty()) {
      duplicates.push_back(result.GetPhysicalRecordNumber());
    } else {
      same.push_back(result.GetPhysicalRecordNumber());
    }
  }
  for (int32_t phys : duplicates) {
    uint8_t bookmark[4];
    PutI32(bookmark, phys);
    if (result.SetToBookmark(bookmark) && result.GetCurRecord(buffer.data()) == 0)
      result.DeleteRecord(buffer.data(), false);
  }
  return rows;
}

void DeletePhysical(TDataCursor& result, int32_t phys, std::vector<uint8_t>& buffer) {
  result.SelectIndex(kPhysicalOrder);
  uint8_t bookmark[4];
  PutI32(bookmark, phys);
  if (result.SetToBookmark(bookmark) && result.GetCurRecord(buffer.data()) == 0)
    result.DeleteRecord(buffer.data(), false);
}

}  // namespace

void TDataQuery::MergeSetOperands() {
  if (SetOperands.empty() || !ResultCursor) return;
  TDataCursor& result = *ResultCursor;
  ResultMayHoldRows = true;
  result.Resynchronize();
  uint16_t visible = 0;
  for (const auto& f : ResultFields)
    if (!f->HiddenAggregate) ++visible;
  std::vector<uint8_t> row = result.CreateRecordBuffer();
  std::vector<uint8_t> buffer = result.CreateRecordBuffer();
  TExpToken value;
  for (const auto& operand : SetOperands) {
    const uint8_t op = operand->SetOperation;
    TDataCursor* source = operand->ResultCursor;
    if (!source || operand->ResultLive) RaiseError("Internal error: a set operand has no result table");
    const bool distinct = op == soUnion || op == soIntersect || op == soExcept;
    RowMap rows = op == soUnionAll ? RowMap() : IndexRows(result, visible, distinct);
    std::unordered_set<int32_t> marked;
    std::vector<uint8_t> in = source->CreateRecordBuffer();
    source->SetToBegin();
    while (source->GetNextRecord(in.data()) == 0) {
      if (TDataCursor::GetRecordStatus(in.data()) != kRecordActive) continue;
      result.InitRecord(row.data());
      for (auto& b : Generation->blobs) b.reset();
      for (uint16_t k = 1; k <= visible; ++k) {
        const FieldDescriptor* d = result.GetTableFieldDescriptor(k);
        if (!d) continue;
        ReadTableField(*source, k, in.data(), value);
        if (!value.IsNull && d->data_type != dtBlob && value.DataType != d->data_type) {
          const uint32_t size = d->data_type == dtString ? uint32_t(d->physical_size) + 1u : d->physical_size;
          if (!ConvertValue(value.DataType, value.Size, value.Scale, value, d->decimals, size, d->data_type))
            RaiseError("Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
          value.DataType = d->data_type;
          value.SubType = d->sub_type;
          value.Size = size;
          value.Scale = d->decimals;
        }
        WriteColumnValue(row.data(), *ResultFields[k - 1], value);
      }
      if (op == soUnionAll) {
        result.AppendRecord(row.data(), {.reposition = false, .keep_autoinc = true});
        continue;
      }
      const MD5Digest digest = VisibleRowDigest(result, visible, row.data(), &Generation->blobs);
      auto found = rows.find(digest);
      switch (op) {
        case soUnion:
          if (found != rows.end()) break;
          result.AppendRecord(row.data(), {.keep_autoinc = true});
          rows[digest].push_back(result.GetPhysicalRecordNumber());
          continue;
        case soIntersect:
        case soIntersectAll:
          if (found == rows.end()) break;
          for (int32_t phys : found->second) {
            if (marked.insert(phys).second) break;
          }
          break;
        case soExcept:
        case soExceptAll:
          if (found == rows.end() || found->second.empty()) break;
          DeletePhysical(result, found->second.back(), buffer);
          found->second.pop_back();
          break;
        default: break;
      }
      result.FreeRecordBlobs(row.data());
    }
    if (op == soIntersect || op == soIntersectAll) {
      for (const auto& [digest, list] : rows) {
        for (int32_t phys : list)
          if (!marked.count(phys)) DeletePhysical(result, phys, buffer);
      }
    }
    result.SelectIndex(0);
  }
  if (TopCount != -1) {
    std::vector<uint8_t> last = result.CreateRecordBuffer();
    result.SelectIndex(0);
    while (result.GetRecordCount() > TopCount) {
      result.SetToEnd();
      if (result.GetPriorRecord(last.data()) != 0) break;
      result.DeleteRecord(last.data(), false);
    }
  }
}

}  // namespace kvdb
