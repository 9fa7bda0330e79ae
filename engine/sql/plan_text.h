// The execution plan's text: the lines a statement writes while it runs,
// wrapped for an 80-column reader, and the header and trailer blocks that
// frame each statement, sub-query and set-operation operand.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvdb {

inline constexpr size_t kPlanLineWidth = 80;

// One plan entry as stored: the line wrapped at `width` columns with CR LF at
// each break. A break goes after a blank, comma or hyphen; a word with no such
// place in it runs past the width. Line breaks already in the text (CR LF, CR
// or LF) stay as they are and start a new column count, so a block built with
// CR LF pairs (the join description) keeps its shape. A blank that would
// stand in the column after the last is dropped along with the blanks that
// follow it, so no continuation line starts with a blank.
std::string WrapPlanLine(std::string_view line, size_t width = kPlanLineWidth);

// Which block a header or trailer frames.
enum class PlanBlockKind : uint8_t { Statement, SubQuery, SetOperand };

// The header of a block: a rule, the title, a rule, an empty line, the text
// (trailing blanks and control characters removed) and an empty line. The
// statement's title names the engine version; a set operand's title is its
// operation's name ("UNION ALL", ...) + " query".
std::vector<std::string> PlanHeaderLines(PlanBlockKind kind, std::string_view text,
                                         std::string_view operation_name = {});
// The trailer: for a sub-query or operand a rule and an empty line; for the
// statement a rule, the rows-affected line with the seconds, a rule.
std::vector<std::string> PlanTrailerLines(PlanBlockKind kind, int64_t rows_affected, double seconds);

// Seconds between two readings of a millisecond tick counter; a counter that
// wrapped (or did not move) gives 0.
double ElapsedPlanSeconds(uint64_t then_ms, uint64_t now_ms);
// Seconds in the shortest general decimal form with up to 15 significant
// digits: 0 as "0", 0.016 as "0.016", 12.5 as "12.5".
std::string FormatPlanSeconds(double seconds);

// The plan as one text: its entries joined with CR LF.
std::string JoinPlanLines(const std::vector<std::string>& lines);

}  // namespace kvdb
