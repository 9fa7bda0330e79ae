// Helpers shared by the two halves of the SQL parser.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kvdb {

class TExpressionParser;

namespace sql_parser {

// Where a table entry of a source list stands; each ends a table at its own words.
enum SourceContext : uint8_t {
  kSourceSelect = 0,        // FROM of a SELECT
  kSourceInsertSelect = 1,  // FROM of the SELECT of an INSERT (COMMIT ends it too)
  kSourceChange = 2,        // FROM of UPDATE and DELETE
  kSourceJoin = 3,          // the table after JOIN
};

bool IsAnyKeyword(const TExpressionParser& p, std::initializer_list<std::string_view> words);
// The current token names a correlation for the table just read.
bool IsBareAlias(const TExpressionParser& p, uint8_t context);

}  // namespace sql_parser
}  // namespace kvdb
