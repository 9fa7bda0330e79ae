// libFuzzer target of the expression parser. The first byte picks the parse
// flags and the owner's code, the rest is the text. Every input must end in a
// tree or an engine error; a tree must read back unchanged from its SQL text
// and from its serialized form, and have a shape a peer would accept.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/expr/parser.h"
#include "engine/expr/serialized_tree.h"
#include "engine/expr/tree_rewrite.h"

namespace {

using kvdb::ExpressionPtr;
using kvdb::TExpToken;

void ClearTableNames(TExpToken* n) {
  std::vector<TExpToken*> work{n};
  while (!work.empty()) {
    TExpToken* t = work.back();
    work.pop_back();
    if (!t) continue;
    t->TableName.clear();
    work.push_back(t->Left);
    work.push_back(t->Right);
    for (TExpToken* a : t->Arguments) work.push_back(a);
  }
}

ExpressionPtr Parse(const std::string& text, uint8_t flags, bool sql) {
  kvdb::TExpressionParser parser;
  if (sql) {
    parser.ErrorCode = kvdb::KVDB_SQLPARSE;
    parser.ContextName = "SQL statement";
  }
  try {
    return ExpressionPtr(parser.ParseText(text, flags));
  } catch (const kvdb::EKVDBEngineError& e) {
    if (e.ErrorCode() != parser.ErrorCode || e.ErrorMessage().empty()) std::abort();
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = uint8_t(data[0] & 0x3F);
  const bool sql = (data[0] & 0x40) != 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  ExpressionPtr tree = Parse(text, flags, sql);
  if (!tree) return 0;
  try {
    kvdb::CheckExpressionShape(tree.get());  // every parsed tree may travel
  } catch (const kvdb::EKVDBEngineError&) {
    std::abort();
  }

  std::string written = kvdb::ExpressionToText(tree.get());
  ExpressionPtr again = Parse(written, 0xFF, true);
  if (!again || !kvdb::ExpressionsEqual(tree.get(), again.get())) std::abort();

  std::vector<uint8_t> block;
  kvdb::WriteExpressionTree(tree.get(), block);
  ExpressionPtr back(kvdb::ReadExpressionTree(block.data(), block.size()));
  ClearTableNames(tree.get());
  if (!kvdb::ExpressionsEqual(tree.get(), back.get())) std::abort();
  return 0;
}
