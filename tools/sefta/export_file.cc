/*
 * Reads the text of an export from a file or standard input and turns it into records ready to
 * store. ReadExportText gives the whole text, SplitExportText cuts it into JSON values and refuses
 * text that is plainly something else, and ParseExportRecord checks one value and serializes it.
 * Both accepted record forms go through the same collection model, whose bytes are decoded once
 * more before the record is returned.
 */
#include "export_file.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "model.h"
#include "view.h"

namespace sefta_tool {

bool IsStandardStream(const std::string& path) {
  return path.empty() || path == "-";
}

std::string ReadExportText(const std::string& path) {
  if (IsStandardStream(path)) {
    // The extra parentheses make this a variable; without them the line would declare a function.
    std::string text((std::istreambuf_iterator<char>(std::cin)),
                     std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw ToolError("cannot read standard input");
    return text;
  }
  // Checked before opening, since on POSIX systems a stream can open a folder and fail only when
  // it reads.
  if (IsFolder(path)) {
    throw ToolError("cannot read " + path + ": it is a folder");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw ToolError("cannot read " + path + ": the file does not open" +
                    (MayRead(path) || !std::filesystem::exists(path)
                         ? ""
                         : " (you may not read it)"));
  }
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file sets only the failbit of `text`, which is not looked at, so it gives an empty
  // string and no error.
  if (file.bad()) throw ToolError("cannot read " + path);
  return text.str();
}

std::string ExportSourceName(const std::string& path) {
  return IsStandardStream(path) ? "input" : path;
}

std::vector<InputValue> SplitExportText(const std::string& text,
                                        const std::string& source,
                                        const std::string& command) {
  std::vector<InputValue> values = SplitJsonInput(text);
  bool anyParsed = false;
  for (const InputValue& value : values) {
    anyParsed = anyParsed || (value.parsed && value.json.is_object());
  }
  const size_t first = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  // One parsed object is enough to go on, and so is a leading brace or bracket: a cut record then
  // keeps its own error and line in the result. A lone 5 parses but is no object, so it is refused
  // here, while blank text gives an empty list.
  if (!anyParsed && first != std::string::npos && text[first] != '{' &&
      text[first] != '[') {
    throw ToolError(
        source + " is not JSON: " + command +
        " reads JSON Lines as `sefta export` writes them, "
        "a JSON array of such records, pretty-printed records, or the output "
        "of `sefta show --json`");
  }
  return values;
}

ExportRecord ParseExportRecord(const Json& line) {
  if (!line.is_object()) throw ToolError("a record is a JSON object");
  const bool shown = IsShowJson(line);
  for (const auto& [key, value] : line.items()) {
    if (!shown && key != "kind" && key != "id" && key != "mixed" &&
        key != "elements") {
      throw ToolError("unknown field \"" + key + "\"");
    }
  }
  if (!line.contains("kind") || !line["kind"].is_string()) {
    throw ToolError("\"kind\" (group, user or slp-group) is missing");
  }
  const std::string kindName = line["kind"].get<std::string>();
  const std::optional<RecordKind> kind = KindFromName(kindName);
  if (!kind) {
    throw ToolError("the kind \"" + kindName +
                    "\" does not exist (group, user or slp-group)");
  }
  if (!line.contains("id")) {
    throw ToolError("\"id\" (a signed 64-bit whole number) is missing");
  }
  const int64_t id =
      JsonIntegerIn(line["id"], "id", std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max());
  const std::string label = RecordLabel(*kind, id);
  const CollectionModel model =
      shown ? CollectionFromJson(ShowJsonToCollectionJson(line, label), label)
            : CollectionFromJson(line, label);
  ExportRecord record{*kind, id, EncodeCollection(model)};
  // Only what the library reads back is stored (an element of more
  // objects than an element can hold, for one, would not be).
  try {
    // The decoded model is dropped; what counts is whether this throws.
    DecodeCollection(record.data);
  } catch (const ToolError& error) {
    throw ToolError(label + " would not read back: " + error.what());
  }
  return record;
}

}  // namespace sefta_tool
