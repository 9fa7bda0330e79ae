// libFuzzer target of the serialized-tree reader: any block must give a tree
// or an engine error. A tree that is read must survive every structural
// helper and write back into a block that reads as an equal tree.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/expr/serialized_tree.h"
#include "engine/expr/tree_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvdb::ExpressionPtr tree;
  try {
    tree.reset(kvdb::ReadExpressionTree(data, size));
  } catch (const kvdb::EKVDBEngineError& e) {
    if (e.ErrorCode() != kvdb::KVDB_REMOTEINVREQUEST) std::abort();
    return 0;
  }
  if (!tree) return 0;
  try {
    kvdb::CheckExpressionShape(tree.get());
  } catch (const kvdb::EKVDBEngineError& e) {
    if (e.ErrorCode() != kvdb::KVDB_REMOTEINVREQUEST) std::abort();
  }
  kvdb::ExpressionKindsFromWire(tree.get());
  kvdb::ExpressionKindsToWire(tree.get());
  (void)kvdb::ExpressionToText(tree.get());
  (void)kvdb::LastPositionedToken(tree.get());
  (void)kvdb::ReferencesColumn(tree.get());
  (void)kvdb::HasColumnOutsideAggregate(tree.get());
  kvdb::ExpressionPtr copy(kvdb::CopyExpression(tree.get()));
  if (!kvdb::ExpressionsEqual(tree.get(), copy.get())) std::abort();
  std::vector<uint8_t> block;
  kvdb::WriteExpressionTree(tree.get(), block);
  kvdb::ExpressionPtr back(kvdb::ReadExpressionTree(block.data(), block.size()));
  if (!kvdb::ExpressionsEqual(tree.get(), back.get())) std::abort();
  return 0;
}
