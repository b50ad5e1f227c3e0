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

// The value as a table shows it (texts unquoted, dates in ISO 8601 form).
std::string DisplayValue(const VARIANT& value);

// {"type": "VT_I4", "value": 42}. Exact for every supported type: doubles
// by their shortest round-trip text, non-finite ones and dates as described
// in docs/command.md. ToolError for an unsupported type.
Json ValueToJson(const VARIANT& value);
// The inverse; ToolError naming `where` and what is wrong.
Variant ValueFromJson(const Json& json, const std::string& where);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_VALUE_H_
