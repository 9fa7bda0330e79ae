// The built-in words of the expression language (functions, CASE, CAST,
// aggregates, CURRENT_..., TRUE, FALSE, NULL) with the node each builds and
// the shape of its call, the custom-function lookup the parser consults next,
// and the SQL type names of CAST and of the SQL statement parser.
#pragma once
#include <cstdint>
#include <string_view>

namespace kvdb {

// How a built-in word reads its arguments (the parser's function_syntax.cpp).
enum class CallShape : uint8_t {
  kAggregate,    // W(A), only with the aggregate flag; COUNT adds the star flag
  kOneArg,       // W(A)
  kTwoArgs,      // W(A word-or-comma A)
  kSubstring,    // W(A FROM or , A [FOR or , A])
  kReplace,      // W(A WITH or , A IN or , A)
  kCast,         // W(E AS or , type name)
  kTrim,         // W(LEADING|TRAILING|BOTH P FROM or , A)
  kTrimShort,    // W(A), a " " constant placed before A
  kExtract,      // W(part FROM or , A)
  kOptionalTo,   // W(A [TO or , P])
  kCommaPair,    // W(A , A), the comma required
  kNoArgs,       // the word, or the word and ()
  kRand,         // RAND, RAND(), RAND(A), RAND(RANGE A)
  kIf,           // W(C THEN or , C ELSE or , C)
  kIfNull,       // W(E THEN or , E ELSE or , E)
  kNullIf,       // W(E , E)
  kCase,         // CASE ... END
  kCoalesce,     // W(E {, E})
  kArgInColumn,  // W(A IN or , P)
  kTableName,    // W(P)
  kTrue,
  kFalse,
  kNull,
};

struct BuiltInWord {
  const char* word;
  uint8_t op;
  uint8_t data_type;  // preset result type, 0 none
  uint8_t size;       // preset size, 0 none
  CallShape shape;
  const char* between;  // the keyword of "K or ," between two arguments, if any
};

// The built-in word for an identifier (case-insensitive), nil for none.
const BuiltInWord* FindBuiltInWord(std::string_view word);

// A function registered with the engine: its result type and argument count.
struct CustomFunctionSignature {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint32_t ArgumentCount = 0;
};

// The engine's custom function table as the parser sees it; the engine
// implements it (names compare without regard to case).
class CustomFunctionTable {
 public:
  virtual ~CustomFunctionTable() = default;
  virtual bool FindCustomFunction(std::string_view name, CustomFunctionSignature& signature) const = 0;
};

// The engine's own table (the custom functions of the process's TDataEngine):
// what a parser consults unless its owner names another table or none.
const CustomFunctionTable& EngineCustomFunctions();

// The part names of EXTRACT, in id order from opExtractYear.
std::string_view ExtractPartName(uint8_t op);

}  // namespace kvdb
