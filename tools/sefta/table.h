// A plain text table with a header line and left-aligned columns.
#ifndef SEFTA_TOOLS_SEFTA_TABLE_H_
#define SEFTA_TOOLS_SEFTA_TABLE_H_

#include <ostream>
#include <string>
#include <vector>

namespace sefta_tool {

class Table {
 public:
  explicit Table(std::vector<std::string> header)
      : header_(std::move(header)) {}
  void AddRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  // Every line starts with `indent`; trailing blanks are not written.
  void Print(std::ostream& out, const std::string& indent = "") const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_TABLE_H_
