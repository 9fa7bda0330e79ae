// Plan text formatting. The plan is read in fixed-width viewers and log
// files, so every entry is wrapped here once, as it is added.
#include "engine/sql/plan_text.h"

#include <cmath>
#include <cstdio>

namespace kvdb {

namespace {

bool IsBreakAfter(char c) { return c == ' ' || c == ',' || c == '-'; }

}  // namespace

std::string WrapPlanLine(std::string_view line, size_t width) {
  if (width == 0) width = 1;
  std::string out;
  out.reserve(line.size() + line.size() / width * 2 + 2);
  size_t column = 0;                    // characters on the current output line
  size_t break_at = std::string::npos;  // where the current line may be cut (offset into out)
  bool skip_blanks = false;             // after a break made at an overflowing blank
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\r' || c == '\n') {
      out += c;
      if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\n') out += line[++i];
      column = 0;
      break_at = std::string::npos;
      skip_blanks = false;
      continue;
    }
    if (skip_blanks && c == ' ') continue;
    skip_blanks = false;
    if (column >= width) {
      if (c == ' ') {
        out += "\r\n";
        column = 0;
        break_at = std::string::npos;
        skip_blanks = true;
        continue;
      }
      if (break_at != std::string::npos) {
        // The part after the last break place moves to the next line; it
        // holds no break place, so it is shorter than the width.
        out.insert(break_at, "\r\n");
        column = out.size() - (break_at + 2);
        break_at = std::string::npos;
      }
    }
    out += c;
    ++column;
    if (IsBreakAfter(c)) break_at = out.size();
  }
  return out;
}

std::vector<std::string> PlanHeaderLines(PlanBlockKind kind, std::string_view text, std::string_view operation_name) {
  const char rule_char = kind == PlanBlockKind::Statement ? '=' : '-';
  const std::string rule(kPlanLineWidth, rule_char);
  std::string title;
  switch (kind) {
    case PlanBlockKind::Statement: title = "SQL statement (Executed with 4.25 Build 5)"; break;
    case PlanBlockKind::SubQuery: title = "Sub-query"; break;
    case PlanBlockKind::SetOperand: title = std::string(operation_name) + " query"; break;
  }
  while (!text.empty() && uint8_t(text.back()) <= ' ') text.remove_suffix(1);
  return {rule, title, rule, "", std::string(text), ""};
}

std::vector<std::string> PlanTrailerLines(PlanBlockKind kind, int64_t rows_affected, double seconds) {
  if (kind != PlanBlockKind::Statement) return {std::string(kPlanLineWidth, '-'), ""};
  const std::string rule(kPlanLineWidth, '=');
  return {rule,
          ">>>>> " + std::to_string(rows_affected) + " rows affected in " + FormatPlanSeconds(seconds) + " seconds",
          rule};
}

double ElapsedPlanSeconds(uint64_t then_ms, uint64_t now_ms) {
  return now_ms > then_ms ? double(now_ms - then_ms) / 1000.0 : 0.0;
}

std::string FormatPlanSeconds(double seconds) {
  if (!std::isfinite(seconds) || seconds == 0) return "0";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", seconds);
  std::string text = buffer;
  // "1e-05" is written "1E-5".
  const size_t e = text.find('e');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    const char sign = text[e + 1];
    size_t digits = e + 2;
    while (digits + 1 < text.size() && text[digits] == '0') ++digits;
    text = mantissa + "E" + (sign == '-' ? "-" : "") + text.substr(digits);
  }
  return text;
}

std::string JoinPlanLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\r\n";
    text += lines[i];
  }
  return text;
}

}  // namespace kvdb
