// The records of an export, as `sefta export` writes them and `sefta
// import` and `sefta diff` read them: JSON Lines of {"kind", "id", "mixed",
// "elements"}, also as a JSON array, pretty-printed, or in the form of
// `sefta show --json`.
#ifndef SEFTA_TOOLS_SEFTA_EXPORT_FILE_H_
#define SEFTA_TOOLS_SEFTA_EXPORT_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "input.h"
#include "tool.h"
#include "value.h"

namespace sefta_tool {

// "-" (or nothing) names standard input or output, as for most commands.
bool IsStandardStream(const std::string& path);

// The whole text of the file, or of standard input for "-"; ToolError
// naming why it cannot be read.
std::string ReadExportText(const std::string& path);
// "input" for standard input, else the path: how messages name the source.
std::string ExportSourceName(const std::string& path);

// The JSON values of the text (SplitJsonInput); ToolError when the text is
// plainly not JSON at all ("app.db is not JSON: import reads ..." with
// `command` the subcommand that reads it).
std::vector<InputValue> SplitExportText(const std::string& text,
                                        const std::string& source,
                                        const std::string& command);

// One record of an export, serialized as import stores it.
struct ExportRecord {
  RecordKind kind;
  int64_t id;
  std::vector<char> data;
};

// The record of one JSON value; ToolError naming the fault. Only a record
// that the library reads back is accepted.
ExportRecord ParseExportRecord(const Json& line);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_EXPORT_FILE_H_
