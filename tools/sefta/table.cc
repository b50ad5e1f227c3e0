/*
 * Print takes two passes over the cells: the first finds the widest cell of each column, counted
 * in terminal columns rather than bytes, and the second writes header and rows padded to those
 * widths.
 */
#include "table.h"

#include <algorithm>

#include "text.h"

namespace sefta_tool {

namespace {

size_t Columns(const std::string& text) { return DisplayColumns(text); }

void PrintLine(std::ostream& out, const std::string& indent,
               const std::vector<std::string>& cells,
               const std::vector<size_t>& widths) {
  std::string line = indent;
  for (size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    if (i + 1 < cells.size()) {
      // Two blanks part the columns: a cell of 3 in a column of 5 gets 4. No width is below its
      // cell's, so the subtraction cannot wrap.
      line.append(widths[i] - Columns(cells[i]) + 2, ' ');
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out << line << '\n';
}

}  // namespace

void Table::Print(std::ostream& out, const std::string& indent) const {
  std::vector<size_t> widths(header_.size(), 0);
  for (size_t i = 0; i < header_.size(); ++i) widths[i] = Columns(header_[i]);
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], Columns(row[i]));
    }
  }
  PrintLine(out, indent, header_, widths);
  for (const auto& row : rows_) {
    std::vector<std::string> cells = row;
    // Short rows gain empty cells and surplus cells are dropped, so PrintLine finds a width for
    // each cell.
    cells.resize(header_.size());
    PrintLine(out, indent, cells, widths);
  }
}

}  // namespace sefta_tool
