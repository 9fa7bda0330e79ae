// Reads back what the program writes as .xlsx: a small zip reader (stored
// and deflated members, through zlib) and the cells of one worksheet with
// shared strings resolved, for the tests of the grid's and the windows'
// spreadsheet exports.
#pragma once
#include <QString>
#include <map>
#include <string>
#include <vector>

namespace kvdb::test {

// The members of the zip file at `path`, by name. Raises std::runtime_error
// when the file is no zip or a member is damaged.
std::map<std::string, std::string> ReadZip(const std::string& path);

struct XlsxSheet {
  // The cell texts by row and column (0-based; missing cells are empty):
  // strings as written, numbers in their shortest form, booleans "TRUE" or
  // "FALSE".
  std::vector<std::vector<QString>> rows;
  // The outline level of each row (0 where none is set).
  std::vector<int> outline_levels;
  // The style number of each cell (0 where none is set), by row and column.
  std::vector<std::vector<int>> styles;
  QString Cell(size_t row, size_t column) const {
    return row < rows.size() && column < rows[row].size() ? rows[row][column] : QString();
  }
};

// The worksheet `sheet` (1-based, in workbook order) of the .xlsx at `path`.
XlsxSheet ReadXlsxSheet(const std::string& path, int sheet = 1);

}  // namespace kvdb::test
