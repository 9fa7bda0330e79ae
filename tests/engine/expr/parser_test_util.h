// Helpers of the expression parser tests: parsing with a given owner code and
// flags, catching the engine error, and a compact dump of a tree's shape.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/parser.h"

namespace kvdb::test {

// "(op operands...)" for operators, "(F<op>[:type] args...)" for functions,
// column names, and constants as 5, L5 (largeint), R1.5 (float), 'text', T/F, NULL.
inline std::string Dump(const TExpToken* n) {
  if (!n) return "nil";
  auto join = [](std::string head, const std::vector<TExpToken*>& args) {
    for (const TExpToken* a : args) head += " " + Dump(a);
    return head + ")";
  };
  switch (n->Kind) {
    case ekUnary: return "(" + std::to_string(n->Op) + " " + Dump(n->Left) + ")";
    case ekBinary:
    case ekPrefixCompare:
      return std::string(n->Kind == ekPrefixCompare ? "(P" : "(") + std::to_string(n->Op) +
             (n->CompareLength ? "/" + std::to_string(n->CompareLength) : "") + " " + Dump(n->Left) + " " +
             Dump(n->Right) + ")";
    case ekExtended: return join("(" + std::to_string(n->Op), n->Arguments);
    case ekFunction:
      return join("(F" + std::to_string(n->Op) + (n->DataType ? ":" + std::to_string(n->DataType) : ""), n->Arguments);
    case ekColumn:
      if (n->SubQuery && n->Name.empty()) return "SUB";
      return (n->TableName.empty() ? "" : n->TableName + ".") + n->Name;
    case ekConstant: {
      if (n->DataType == dtNull) return "NULL";
      switch (n->DataType) {
        case dtString: return "'" + std::string(n->ValueText()) + "'";
        case dtBoolean: return GetU16(n->Value()) ? "T" : "F";
        case dtInteger: return std::to_string(GetI32(n->Value()));
        case dtLargeInt: return "L" + std::to_string(GetI64(n->Value()));
        case dtSmallInt: return "S" + std::to_string(GetI16(n->Value()));
        case dtFloat: {
          char buf[64];
          std::snprintf(buf, sizeof buf, "R%g", GetF64(n->Value()));
          return buf;
        }
        default: return "C" + std::to_string(n->DataType);
      }
    }
    default: return "?" + std::to_string(n->Kind);
  }
}

struct ParseOutcome {
  ExpressionPtr tree;
  bool failed = false;
  uint16_t code = 0;
  std::string message;  // the context message (what the parser said)
  std::string full;     // the whole engine message
  uint32_t line = 0, column = 0;
};

// Parses a whole text as a filter (code 10051) or, with sql set, as an SQL
// expression (code 11949, context "SQL statement").
inline ParseOutcome TryParse(const std::string& text, uint8_t flags, bool sql = false,
                             const CustomFunctionTable* functions = nullptr, bool full_message = true) {
  ParseOutcome out;
  TExpressionParser parser;
  parser.CustomFunctions = functions;
  if (sql) {
    parser.ErrorCode = KVDB_SQLPARSE;
    parser.ContextName = "SQL statement";
  } else {
    parser.TableName = "items";
  }
  try {
    out.tree.reset(parser.ParseText(text, flags));
  } catch (const EKVDBEngineError& e) {
    out.failed = true;
    out.code = e.ErrorCode();
    out.message = e.Context().args.message;
    if (full_message) out.full = FormatErrorMessage(e.Context());
    out.line = e.Context().args.line;
    out.column = e.Context().args.column;
  }
  return out;
}

constexpr uint8_t kSqlFlags = pfAggregates | pfStar | pfExtended | pfParameters | pfSubQueries | pfQualifiedNames;

}  // namespace kvdb::test
