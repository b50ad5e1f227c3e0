// Property values: an owned VARIANT, the value syntax of `sefta set`, the
// text shown in tables, and the lossless JSON form of `export` and `show
// --json`.
//
// Value syntax (docs/command.md): TYPE:TEXT with TYPE one of empty, null,
// i1, i2, i4, i8, ui1, ui2, ui4, ui8, int, uint, r4, r8, bool, date, cy,
// error, bstr (any letter case); text without such a prefix is a VT_BSTR.
#ifndef SEFTA_TOOLS_SEFTA_VALUE_H_
#define SEFTA_TOOLS_SEFTA_VALUE_H_

#include <sefta/variant.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace sefta_tool {

using Json = nlohmann::ordered_json;

// A VARIANT that releases what it holds and copies with VariantCopy.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  ~Variant() { VariantClear(&value_); }
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  // Takes a copy of `value` (ToolError for a type that cannot be copied).
  static Variant CopyOf(const VARIANT& value);

  VARIANT* get() { return &value_; }
  const VARIANT* get() const { return &value_; }

 private:
  VARIANT value_;
};

// "VT_I4"; "VT_<number>" for a type outside the supported list.
std::string TypeName(VARTYPE type);

// Parses the value syntax; UsageError naming what is wrong.
Variant ParseTypedValue(const std::string& text);

// The value as a table shows it (texts unquoted, dates in ISO 8601 form),
// with a text's characters escaped as DisplayWide escapes them.
std::string DisplayValue(const VARIANT& value);
// The same with a text as it is, in UTF-8 (a unit that is no character as
// U+FFFD): what `sefta get` writes for a script.
std::string PlainValue(const VARIANT& value);

// An integer as JSON: a number when it lies within ±2^53, where every
// JSON reader (jq, JavaScript, anything that reads numbers as doubles) keeps
// it exact; otherwise its decimal text, "9007199254740993".
Json JsonInteger(int64_t value);
Json JsonInteger(uint64_t value);
// Reads an integer written either way (a JSON integer, or a text of an
// optional '-' and decimal digits); false for anything else.
bool ReadJsonInteger(const Json& json, bool& negative, uint64_t& magnitude);
// The same within [low, high]; ToolError naming `where` and the fault (a
// fraction, a quoted text that is no number, out of range).
int64_t JsonIntegerIn(const Json& json, const std::string& where, int64_t low,
                      int64_t high);

// The JSON text as the command prints it: dumped (indented when `indent` is
// not negative) and made safe for a terminal (JsonTerminalSafe).
std::string DumpJson(const Json& json, int indent = -1);

// {"type": "VT_I4", "value": 42}. Exact for every supported type: doubles
// by their shortest round-trip text, non-finite ones and dates as described
// in docs/command.md. ToolError for an unsupported type.
Json ValueToJson(const VARIANT& value);
// The inverse; ToolError naming `where` and what is wrong.
Variant ValueFromJson(const Json& json, const std::string& where);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_VALUE_H_
