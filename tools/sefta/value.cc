/*
 * Converts single VARIANT values between three forms: the command line's "prefix:text" syntax,
 * text for display, and JSON objects with "type" and "value" or "units". Reading and writing meet
 * in shared helpers, so that the integer, floating-point, currency and date rules are kept in one
 * place; the table of supported types decides which values the parsers and the JSON writer accept.
 * Parsers build a Variant, which owns its contents, and report bad input by exception: UsageError
 * for command-line text, ToolError for JSON. Values that plain JSON cannot carry exactly are
 * written as texts, bit patterns or code units, which the JSON reader accepts again.
 */
#include "value.h"

#include <array>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "text.h"
#include "tool.h"

namespace sefta_tool {

namespace {

// The prefix must be in lower case: ParseTypedValue lowers what the user typed before it compares.
struct TypeInfo {
  VARTYPE type;
  const char* prefix;  // of the value syntax
};

// The set of types that ParseTypedValue, ValueToJson and ValueFromJson accept. A new type also
// needs its name in TypeName and either a shape in IntegerShape, with its cases in SetIntegerBits
// and IntegerValue, or its own case in each converter. Keep the array size equal to the number of
// entries: a surplus element would be zero-filled and carry a null prefix, which ParseTypedValue
// would then compare with a string.
constexpr std::array<TypeInfo, 19> kTypes{{
    {VT_EMPTY, "empty"}, {VT_NULL, "null"}, {VT_I1, "i1"},
    {VT_I2, "i2"},       {VT_I4, "i4"},     {VT_I8, "i8"},
    {VT_UI1, "ui1"},     {VT_UI2, "ui2"},   {VT_UI4, "ui4"},
    {VT_UI8, "ui8"},     {VT_INT, "int"},   {VT_UINT, "uint"},
    {VT_R4, "r4"},       {VT_R8, "r8"},     {VT_BOOL, "bool"},
    {VT_DATE, "date"},   {VT_CY, "cy"},     {VT_ERROR, "error"},
    {VT_BSTR, "bstr"},
}};

const TypeInfo* FindType(VARTYPE type) {
  for (const TypeInfo& info : kTypes) {
    if (info.type == type) return &info;
  }
  return nullptr;
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Width in bits and signedness of the integer types.
bool IntegerShape(VARTYPE type, int& bits, bool& isSigned) {
  switch (type) {
    case VT_I1:
      bits = 8;
      isSigned = true;
      return true;
    case VT_I2:
      bits = 16;
      isSigned = true;
      return true;
    case VT_I4:
    case VT_INT:
      bits = 32;
      isSigned = true;
      return true;
    case VT_I8:
      bits = 64;
      isSigned = true;
      return true;
    case VT_UI1:
      bits = 8;
      isSigned = false;
      return true;
    case VT_UI2:
      bits = 16;
      isSigned = false;
      return true;
    case VT_UI4:
    case VT_UINT:
    case VT_ERROR:
      bits = 32;
      isSigned = false;
      return true;
    case VT_UI8:
      bits = 64;
      isSigned = false;
      return true;
    default:
      return false;
  }
}

// The bits of an integer of the given shape written in decimal (within the
// type's range) or in 0x hex (any bit pattern of the width; for a signed
// type also a negative -0x value within range).
std::optional<uint64_t> ParseIntegerBits(const std::string& text, int bits,
                                         bool isSigned) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool negative = begin != end && *begin == '-';
  if (negative) ++begin;
  bool hex = false;
  // More than two characters are required, so a bare "0x" is not taken as hex; it is then read as
  // decimal, stops at the "x" and is refused.
  if (end - begin > 2 && begin[0] == '0' &&
      (begin[1] == 'x' || begin[1] == 'X')) {
    hex = true;
    begin += 2;
  }
  if (begin == end) return std::nullopt;
  uint64_t magnitude = 0;
  auto [stop, error] = std::from_chars(begin, end, magnitude, hex ? 16 : 10);
  // The whole text must be consumed: "12a" stops at the "a" and is refused, as is a number too
  // large for 64 bits.
  if (error != std::errc() || stop != end) return std::nullopt;
  // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case for the full width.
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const uint64_t signedMax = mask >> 1;
  if (negative) {
    // A negative number may reach one further than a positive one. For 8 bits signedMax is 127, so
    // -128 passes and becomes (0 - 128) & 0xFF = 0x80, while -129 is refused.
    if (!isSigned || magnitude > signedMax + 1) return std::nullopt;
    return (0 - magnitude) & mask;
  }
  // Hex gives the bit pattern itself, so for an 8-bit signed type 0xFF is accepted and later reads
  // as -1, while decimal 255 fails the signedMax test below.
  if (hex || !isSigned) {
    if (magnitude > mask) return std::nullopt;
    return magnitude;
  }
  if (magnitude > signedMax) return std::nullopt;
  return magnitude;
}

// Stores integer bits into the VARIANT member of `type`.
void SetIntegerBits(VARIANT& value, VARTYPE type, uint64_t bits) {
  V_VT(&value) = type;
  switch (type) {
    case VT_I1:
      V_I1(&value) = static_cast<char>(static_cast<uint8_t>(bits));
      break;
    case VT_I2:
      V_I2(&value) = static_cast<int16_t>(static_cast<uint16_t>(bits));
      break;
    case VT_I4:
      V_I4(&value) = static_cast<int32_t>(static_cast<uint32_t>(bits));
      break;
    case VT_INT:
      V_INT(&value) = static_cast<int>(static_cast<uint32_t>(bits));
      break;
    case VT_I8:
      V_I8(&value) = static_cast<int64_t>(bits);
      break;
    case VT_UI1:
      V_UI1(&value) = static_cast<uint8_t>(bits);
      break;
    case VT_UI2:
      V_UI2(&value) = static_cast<uint16_t>(bits);
      break;
    case VT_UI4:
      V_UI4(&value) = static_cast<uint32_t>(bits);
      break;
    case VT_UINT:
      V_UINT(&value) = static_cast<unsigned>(bits);
      break;
    case VT_ERROR:
      V_ERROR(&value) = static_cast<SCODE>(static_cast<uint32_t>(bits));
      break;
    case VT_UI8:
      V_UI8(&value) = bits;
      break;
    default:
      break;
  }
}

// An integer value as signed or unsigned 64 bits, for display and JSON.
bool IntegerValue(const VARIANT& value, int64_t& asSigned, uint64_t& asUnsigned,
                  bool& isSigned) {
  isSigned = true;
  switch (V_VT(&value)) {
    case VT_I1:
      // Plain char is unsigned on some platforms; without the cast the byte 0xFF would read there
      // as 255 instead of -1.
      asSigned = static_cast<int8_t>(V_I1(&value));
      return true;
    case VT_I2:
      asSigned = V_I2(&value);
      return true;
    case VT_I4:
      asSigned = V_I4(&value);
      return true;
    case VT_INT:
      asSigned = V_INT(&value);
      return true;
    case VT_I8:
      asSigned = V_I8(&value);
      return true;
    default:
      break;
  }
  isSigned = false;
  switch (V_VT(&value)) {
    case VT_UI1:
      asUnsigned = V_UI1(&value);
      return true;
    case VT_UI2:
      asUnsigned = V_UI2(&value);
      return true;
    case VT_UI4:
      asUnsigned = V_UI4(&value);
      return true;
    case VT_UINT:
      asUnsigned = V_UINT(&value);
      return true;
    case VT_UI8:
      asUnsigned = V_UI8(&value);
      return true;
    default:
      return false;
  }
}

// Reads the whole text as a decimal or 0x hex floating-point number, or gives nullopt. Parsing
// straight into Float rounds once and lets the range check fit the type: "1e39" is refused for a
// float and accepted for a double.
template <class Float>
std::optional<Float> ParseFloat(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool negative = begin != end && *begin == '-';
  const char* digits = negative ? begin + 1 : begin;
  Float result{};
  std::from_chars_result parsed{};
  if (end - digits > 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'X')) {
    // std::from_chars does not accept a "0x" prefix in hex format, so the prefix is skipped here
    // and the sign, which stands before it, is applied afterwards: "-0x1p3" becomes -8.
    parsed = std::from_chars(digits + 2, end, result, std::chars_format::hex);
    if (negative) result = -result;
  } else {
    parsed = std::from_chars(begin, end, result);
  }
  if (parsed.ec != std::errc() || parsed.ptr != end || begin == end) {
    return std::nullopt;
  }
  return result;
}

// std::to_chars without a precision gives the shortest text that reads back as the same number of
// that type. It has to be called with the value's own type: a float 0.1 gives "0.1", but widened
// to double it would give a long tail of digits.
template <class Float>
std::string ShortestText(Float number) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

// ---- Dates: OLE Automation DATE, days since 1899-12-30 -------------------

constexpr int64_t kOleEpochFromUnix = -25569;  // 1899-12-30 from 1970-01-01
constexpr double kLastOleDay = 2958465.0;      // 9999-12-31

// Days from 1970-01-01 to a date of the Gregorian calendar, negative before it. Years are counted
// from March, so that the leap day is the last day of its year, and in blocks of 400 years, which
// have 146097 days each. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 = 0. The caller must pass a valid month and day.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, where C++ would round
  // towards zero; yoe then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, by the same March-based years. Day 0 gives era 4, doe 135080, yoe
// 369, doy 306 and mp 10, which is January 1 of the following calendar year, 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days that have passed within the 400-year block before dividing by 365;
  // without the corrections the last days of a year would slip into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly count digits at i and moves i past them. On failure i may have stopped part of the
// way, so a caller has to give up on the text rather than try another form from there.
bool ReadDigits(const std::string& text, size_t& i, size_t count,
                unsigned& value) {
  if (i + count > text.size()) return false;
  value = 0;
  for (size_t k = 0; k < count; ++k, ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]]], years 100 to 9999. Null when the
// text is not of that form; with *why set when it is, but names no moment
// that exists ("2024-02-30": February 2024 has 29 days).
std::optional<double> ParseIsoDate(const std::string& text, std::string* why) {
  size_t i = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each separator is read after a bounds test, and the short-circuit order of the conditions
  // keeps that test ahead of the access. Digits have a fixed count, so "2024-2-3" is not of this
  // form.
  if (!ReadDigits(text, i, 4, year) || i >= text.size() || text[i++] != '-' ||
      !ReadDigits(text, i, 2, month) || i >= text.size() || text[i++] != '-' ||
      !ReadDigits(text, i, 2, day)) {
    return std::nullopt;
  }
  double fraction = 0;
  if (i < text.size()) {
    if (text[i] != 'T' && text[i] != ' ') return std::nullopt;
    ++i;
    if (!ReadDigits(text, i, 2, hour) || i >= text.size() || text[i++] != ':' ||
        !ReadDigits(text, i, 2, minute)) {
      return std::nullopt;
    }
    if (i < text.size()) {
      if (text[i++] != ':' || !ReadDigits(text, i, 2, second))
        return std::nullopt;
      if (i < text.size()) {
        if (text[i] != '.') return std::nullopt;
        const std::optional<double> part =
            ParseFloat<double>("0" + text.substr(i));
        if (!part) return std::nullopt;
        fraction = *part;
      }
    }
  }
  static constexpr const char* kMonthNames[] = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  // February has its leap-year length here; the 29th of other years is refused by a separate test.
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30,
                                            31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The order of the checks matters: the month is known to be within 1 to 12 before it serves as
  // an index into kMonthDays and kMonthNames. Only the first problem found is reported.
  std::string problem;
  if (year < 100) {
    problem = "the year " + std::to_string(year) +
              " is before 100, the first year of a date";
  } else if (month < 1 || month > 12) {
    problem = "there is no month " + std::to_string(month) + " (01 to 12)";
  } else if (day < 1) {
    problem = "there is no day 00";
  } else if (day > kMonthDays[month - 1] ||
             (month == 2 && day == 29 && !leap)) {
    const unsigned days = month == 2 ? (leap ? 29 : 28) : kMonthDays[month - 1];
    problem = "day " + std::to_string(day) +
              " does not exist: " + kMonthNames[month - 1] + " " +
              std::to_string(year) + " has " + std::to_string(days) + " days";
  } else if (hour > 23) {
    problem = "there is no hour " + std::to_string(hour) + " (00 to 23)";
  } else if (minute > 59) {
    problem = "there is no minute " + std::to_string(minute) + " (00 to 59)";
  } else if (second > 59) {
    problem = "there is no second " + std::to_string(second) + " (00 to 59)";
  }
  if (!problem.empty()) {
    if (why != nullptr) *why = problem;
    return std::nullopt;
  }
  // Subtracting the negative offset moves the count from the Unix epoch to the OLE one: 1970-01-01
  // is day 0 there and 25569 here.
  const int64_t days = DaysFromCivil(year, month, day) - kOleEpochFromUnix;
  const double time =
      (hour * 3600.0 + minute * 60.0 + second + fraction) / 86400.0;
  // Before the epoch the time of day counts away from zero: -1.25 is
  // 1899-12-29 06:00.
  return days >= 0 ? static_cast<double>(days) + time
                   : static_cast<double>(days) - time;
}

// Formats to the nearest whole second and leaves the time out when it is midnight. A number that
// is not finite, or lies further than kLastOleDay from zero, is shown as a plain number, so the
// conversion to an integer day below stays in range.
std::string FormatDate(double date) {
  if (!std::isfinite(date) || std::fabs(date) > kLastOleDay) {
    return ShortestText(date);
  }
  double whole = std::trunc(date);
  // The absolute value makes the time of day count forwards on both sides of the epoch, as
  // ParseIsoDate stores it: for -1.25 whole is -1 and the time is 0.25 * 86400 = 21600 seconds,
  // 06:00.
  int64_t seconds = std::llround(std::fabs(date - whole) * 86400.0);
  // Rounding can reach a full day, for example from 23:59:59.9. The moment is then midnight of the
  // following day, which is whole + 1 before the epoch too.
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += 1;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(static_cast<int64_t>(whole) + kOleEpochFromUnix, year, month,
                day);
  char buffer[48];
  if (seconds == 0) {
    std::snprintf(buffer, sizeof buffer, "%04" PRId64 "-%02u-%02u", year, month,
                  day);
  } else {
    std::snprintf(
        buffer, sizeof buffer, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02d", year,
        month, day, static_cast<int>(seconds / 3600),
        static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  }
  return buffer;
}

// ---- Currency: a 64-bit integer scaled by 10 000 -------------------------

std::optional<int64_t> ParseCurrency(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  uint64_t whole = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    // Tested before the multiplication, so that whole * 10 plus a digit cannot wrap around.
    if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10)
      return std::nullopt;
    whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  uint64_t fraction = 0;
  size_t fractionDigits = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (++fractionDigits > 4) return std::nullopt;
      fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
    }
  }
  if (i != text.size() || digits + fractionDigits == 0) return std::nullopt;
  for (size_t k = fractionDigits; k < 4; ++k) fraction *= 10;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // Keeps the next multiplication and addition within 64 bits; the exact limit is tested on the
  // result.
  if (whole > kLimit / 10000) return std::nullopt;
  const uint64_t magnitude = whole * 10000 + fraction;
  // The negative side reaches one unit further: -922337203685477.5808 is accepted, while the same
  // amount without the sign is refused.
  if (negative ? magnitude > kLimit : magnitude > kLimit - 1)
    return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
}

// The sign is written apart from the digits because the whole part alone can lose it: -5000 has
// the whole part 0 and must show as "-0.5".
std::string FormatCurrency(int64_t scaled) {
  const bool negative = scaled < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled)
                                      : static_cast<uint64_t>(scaled);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    char digits[8];
    // The padding keeps leading zeros: a fraction of 500 is "0500" and, with the trailing zeros
    // cut off, ".05". As the fraction is not zero here, the cutting stops at a digit.
    std::snprintf(digits, sizeof digits, "%04u",
                  static_cast<unsigned>(fraction));
    std::string part(digits);
    while (part.back() == '0') part.pop_back();
    text += "." + part;
  }
  return text;
}

// The width is in bits and sets the number of digits: 32 gives eight, so 5 is written as
// 0x00000005.
std::string HexBits(uint64_t bits, int width) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%0*" PRIX64, width / 4, bits);
  return buffer;
}

// The length is passed explicitly, so NUL characters inside the text are kept. The caller owns the
// result and has to free it or put it into a Variant.
BSTR NewBstr(const std::wstring& text) {
  BSTR result =
      SysAllocStringLen(text.data(), static_cast<unsigned>(text.size()));
  if (result == nullptr) throw std::bad_alloc();
  return result;
}

// `utf8` is the text to store, `whole` the argument as typed, which the message quotes; they
// differ when a "bstr:" prefix was cut off.
Variant FromBstrText(const std::string& utf8, const std::string& whole) {
  const std::optional<std::wstring> wide = WideFromUtf8(utf8);
  if (!wide)
    throw UsageError("bad value '" + whole + "': the text is not UTF-8");
  Variant result;
  V_VT(result.get()) = VT_BSTR;
  V_BSTR(result.get()) = NewBstr(*wide);
  return result;
}

[[noreturn]] void BadValue(const std::string& whole, const std::string& why) {
  throw UsageError("bad value '" + whole + "': " + why);
}

// VariantCopy reads its source only, but the system's declaration on
// Windows takes it unconst.
HRESULT CopyVariant(VARIANT* dest, const VARIANT* source) {
  return VariantCopy(dest, const_cast<VARIANT*>(source));
}

}  // namespace

Variant::Variant(const Variant& other) {
  // VariantCopy clears its destination before it copies, so the destination has to be a valid,
  // empty VARIANT first.
  VariantInit(&value_);
  if (CopyVariant(&value_, &other.value_) != S_OK) throw std::bad_alloc();
}

Variant& Variant::operator=(const Variant& other) {
  // VariantCopy releases the old contents of the destination itself, so nothing is cleared here.
  if (this != &other && CopyVariant(&value_, &other.value_) != S_OK) {
    throw std::bad_alloc();
  }
  return *this;
}

Variant Variant::CopyOf(const VARIANT& value) {
  Variant result;
  const HRESULT copied = CopyVariant(&result.value_, &value);
  // Lack of memory is told apart from a type that VariantCopy refuses, as only the latter can be
  // explained to the user by naming the type.
  if (copied == E_OUTOFMEMORY) throw std::bad_alloc();
  if (copied != S_OK) {
    throw ToolError("a value of type " + TypeName(V_VT(&value)) +
                    " cannot be copied");
  }
  return result;
}

// The table is indexed by the VARTYPE number, so the order and the gaps must stay: VT_I1 is 16 and
// stands at index 16. A number without a name gives, for example, "VT_9". ValueToJson writes these
// names and ValueFromJson looks them up again, so changing one changes the JSON format.
std::string TypeName(VARTYPE type) {
  static constexpr const char* kNames[] = {
      "VT_EMPTY", "VT_NULL", "VT_I2",   "VT_I4",  "VT_R4",    "VT_R8",
      "VT_CY",    "VT_DATE", "VT_BSTR", nullptr,  "VT_ERROR", "VT_BOOL",
      nullptr,    nullptr,   nullptr,   nullptr,  "VT_I1",    "VT_UI1",
      "VT_UI2",   "VT_UI4",  "VT_I8",   "VT_UI8", "VT_INT",   "VT_UINT"};
  if (type < std::size(kNames) && kNames[type] != nullptr) return kNames[type];
  return "VT_" + std::to_string(type);
}

// Only the text before the first colon can be a prefix, in any case of letters. Without a known
// prefix the whole argument is a string: "42" and "12:30" are texts, not numbers. "bstr:" forces a
// string that would otherwise be read as typed: "bstr:i4:5" gives the text "i4:5".
Variant ParseTypedValue(const std::string& text) {
  const size_t colon = text.find(':');
  const TypeInfo* info = nullptr;
  if (colon != std::string::npos) {
    const std::string prefix = Lower(text.substr(0, colon));
    for (const TypeInfo& candidate : kTypes) {
      if (prefix == candidate.prefix) info = &candidate;
    }
  }
  if (info == nullptr) return FromBstrText(text, text);

  const std::string rest = text.substr(colon + 1);
  Variant result;
  VARIANT& value = *result.get();
  int bits = 0;
  bool isSigned = false;
  switch (info->type) {
    case VT_EMPTY:
    case VT_NULL:
      if (!rest.empty())
        BadValue(text, std::string(info->prefix) + " takes no text");
      V_VT(&value) = info->type;
      return result;
    case VT_BSTR:
      return FromBstrText(rest, text);
    case VT_R4: {
      const std::optional<float> number = ParseFloat<float>(rest);
      if (!number)
        BadValue(text, "'" + rest + "' is not a 32-bit floating-point number");
      V_VT(&value) = VT_R4;
      V_R4(&value) = *number;
      return result;
    }
    case VT_R8: {
      const std::optional<double> number = ParseFloat<double>(rest);
      if (!number)
        BadValue(text, "'" + rest + "' is not a floating-point number");
      V_VT(&value) = VT_R8;
      V_R8(&value) = *number;
      return result;
    }
    case VT_DATE: {
      std::string why;
      std::optional<double> date = ParseIsoDate(rest, &why);
      // A text in date form that names no existing moment ends here with its reason. Falling
      // through to the number would only give the general message.
      if (!why.empty()) BadValue(text, why);
      // The fallback is a raw day number: "date:25569" is the same value as "date:1970-01-01".
      if (!date) date = ParseFloat<double>(rest);
      if (!date) {
        BadValue(text,
                 "'" + rest +
                     "' is neither YYYY-MM-DD[THH:MM[:SS]] nor a day number");
      }
      V_VT(&value) = VT_DATE;
      V_DATE(&value) = *date;
      return result;
    }
    case VT_BOOL: {
      const std::string word = Lower(rest);
      if (word != "true" && word != "false")
        BadValue(text, "a bool is true or false");
      V_VT(&value) = VT_BOOL;
      V_BOOL(&value) = word == "true" ? VARIANT_TRUE : VARIANT_FALSE;
      return result;
    }
    case VT_CY: {
      const std::optional<int64_t> scaled = ParseCurrency(rest);
      if (!scaled) {
        BadValue(
            text,
            "'" + rest + "' is not an amount with at most 4 decimals in range");
      }
      V_VT(&value) = VT_CY;
      V_CY(&value).int64 = *scaled;
      return result;
    }
    default:
      break;
  }
  // The types left are integers and VT_ERROR, each with a shape. A type added to kTypes without a
  // case above or a shape would arrive here with bits still 0.
  IntegerShape(info->type, bits, isSigned);
  const std::optional<uint64_t> parsed = ParseIntegerBits(rest, bits, isSigned);
  if (!parsed) {
    BadValue(text, "'" + rest + "' is not " +
                       (isSigned ? "a signed " : "an unsigned ") +
                       std::to_string(bits) + "-bit integer");
  }
  SetIntegerBits(value, info->type, *parsed);
  return result;
}

// Text for people, not for reading back: it does not name the type, so the integer 5 and the
// string "5" can look alike.
std::string DisplayValue(const VARIANT& value) {
  int64_t asSigned = 0;
  uint64_t asUnsigned = 0;
  bool isSigned = false;
  if (V_VT(&value) != VT_ERROR &&
      IntegerValue(value, asSigned, asUnsigned, isSigned)) {
    return isSigned ? std::to_string(asSigned) : std::to_string(asUnsigned);
  }
  switch (V_VT(&value)) {
    case VT_EMPTY:
      return "(empty)";
    case VT_NULL:
      return "(null)";
    case VT_R4:
      return ShortestText(V_R4(&value));
    case VT_R8:
      return ShortestText(V_R8(&value));
    case VT_DATE:
      return FormatDate(V_DATE(&value));
    case VT_CY:
      return FormatCurrency(V_CY(&value).int64);
    case VT_ERROR:
      // V_ERROR is signed; without the cast to 32 unsigned bits a code such as 0x80004005 would be
      // sign-extended and show sixteen digits.
      return HexBits(static_cast<uint32_t>(V_ERROR(&value)), 32);
    case VT_BOOL:
      if (V_BOOL(&value) == VARIANT_TRUE) return "true";
      if (V_BOOL(&value) == VARIANT_FALSE) return "false";
      // A VT_BOOL holds 16 bits, and VARIANT_TRUE is -1. Other values, such as 1, are shown as
      // numbers so that they are not mistaken for it.
      return std::to_string(V_BOOL(&value));
    case VT_BSTR:
      if (V_BSTR(&value) == nullptr) return "(null BSTR)";
      return DisplayWide(V_BSTR(&value), SysStringLen(V_BSTR(&value)));
    default:
      return "(" + TypeName(V_VT(&value)) + ")";
  }
}

namespace {

// Up to 2^53 a double holds every integer exactly; 2^53 + 1 is the first one it cannot hold.
constexpr uint64_t kExactInDouble = uint64_t{1} << 53;

}  // namespace

// Differs from DisplayValue for strings alone: the text comes out as its own UTF-8, without the
// treatment of DisplayWide. The null BSTR still shows as "(null BSTR)", apart from an empty
// string, which gives an empty text.
std::string PlainValue(const VARIANT& value) {
  if (V_VT(&value) != VT_BSTR || V_BSTR(&value) == nullptr) {
    return DisplayValue(value);
  }
  const BSTR text = V_BSTR(&value);
  const unsigned length = SysStringLen(text);
  if (std::optional<std::string> utf8 = Utf8FromWide(text, length)) {
    return *utf8;
  }
  // The text does not convert as a whole, so it is converted unit by unit, and each unit that
  // fails becomes U+FFFD in UTF-8.
  std::string shown;
  for (unsigned i = 0; i < length; ++i) {
    const std::optional<std::string> one = Utf8FromWide(text + i, 1);
    shown += one ? *one : "\xEF\xBF\xBD";
  }
  return shown;
}

// JSON readers commonly hold numbers as doubles, so an integer beyond 2^53 in magnitude is written
// as decimal text: 9007199254740993 becomes "9007199254740993". ReadJsonInteger accepts both
// forms.
Json JsonInteger(int64_t value) {
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
                                       : static_cast<uint64_t>(value);
  if (magnitude <= kExactInDouble) return value;
  return std::to_string(value);
}

Json JsonInteger(uint64_t value) {
  if (value <= kExactInDouble) return value;
  return std::to_string(value);
}

// Reads a JSON integer or its decimal text as sign and magnitude, which covers the ranges of
// int64_t and uint64_t together. Fractions, hex, spaces and a leading "+" are refused. The outputs
// mean something only when it returns true.
bool ReadJsonInteger(const Json& json, bool& negative, uint64_t& magnitude) {
  // Has to come before the signed test: the JSON library counts unsigned numbers as integers too,
  // and one above the int64_t maximum would turn negative when fetched as int64_t.
  if (json.is_number_unsigned()) {
    negative = false;
    magnitude = json.get<uint64_t>();
    return true;
  }
  if (json.is_number_integer()) {
    const int64_t value = json.get<int64_t>();
    negative = value < 0;
    magnitude = negative ? 0 - static_cast<uint64_t>(value)
                         : static_cast<uint64_t>(value);
    return true;
  }
  if (!json.is_string()) return false;
  const std::string& text = json.get_ref<const std::string&>();
  const char* begin = text.data();
  const char* end = begin + text.size();
  negative = begin != end && *begin == '-';
  if (negative) ++begin;
  if (begin == end || *begin < '0' || *begin > '9') return false;
  const auto [stop, error] = std::from_chars(begin, end, magnitude);
  return error == std::errc() && stop == end;
}

// `where` names the place in the JSON document and starts each message. The limits are compared as
// magnitudes, as the value read may be too large for int64_t: with -128 to 127, the text "-128"
// passes with magnitude 128, while 128 exceeds 127 and is refused.
int64_t JsonIntegerIn(const Json& json, const std::string& where, int64_t low,
                      int64_t high) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ReadJsonInteger(json, negative, magnitude)) {
    if (json.is_number_float()) {
      throw ToolError(where + ": a whole number is expected, not " +
                      json.dump());
    }
    if (json.is_string()) {
      throw ToolError(where + ": a whole number is expected; the text " +
                      json.dump() + " is not one");
    }
    throw ToolError(where + ": a whole number is expected");
  }
  const uint64_t lowMagnitude = low < 0 ? 0 - static_cast<uint64_t>(low) : 0;
  const bool fits =
      negative ? (low < 0 && magnitude <= lowMagnitude)
               : (high >= 0 && magnitude <= static_cast<uint64_t>(high) &&
                  (low <= 0 || magnitude >= static_cast<uint64_t>(low)));
  if (!fits) {
    throw ToolError(where + ": " + (negative ? "-" : "") +
                    std::to_string(magnitude) + " is out of range (" +
                    std::to_string(low) + " to " + std::to_string(high) + ")");
  }
  return negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
}

// An indent of -1 makes the JSON library write one line; other callers' indents give one level per
// nesting. JsonTerminalSafe is applied to the finished text, so it covers keys as well as values.
std::string DumpJson(const Json& json, int indent) {
  return JsonTerminalSafe(json.dump(indent));
}

Json ValueToJson(const VARIANT& value) {
  const VARTYPE type = V_VT(&value);
  // Types outside kTypes are refused before anything is written, so the switch below meets
  // supported types only.
  if (FindType(type) == nullptr) {
    throw ToolError("a value of the unsupported type " + TypeName(type));
  }
  Json json = Json::object();
  json["type"] = TypeName(type);
  int64_t asSigned = 0;
  uint64_t asUnsigned = 0;
  bool isSigned = false;
  if (type != VT_ERROR && IntegerValue(value, asSigned, asUnsigned, isSigned)) {
    if (isSigned) {
      json["value"] = JsonInteger(asSigned);
    } else {
      json["value"] = JsonInteger(asUnsigned);
    }
    return json;
  }
  switch (type) {
    case VT_EMPTY:
    case VT_NULL:
      break;
    case VT_R4: {
      const float number = V_R4(&value);
      uint32_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      // JSON has no infinity or NaN. Their bit pattern is written instead, which also keeps the
      // payload of a NaN: positive infinity as a float is "0x7F800000".
      if (std::isfinite(number)) {
        json["value"] = static_cast<double>(number);  // exact
      } else {
        json["value"] = HexBits(bits, 32);
      }
      break;
    }
    case VT_R8:
    case VT_DATE: {
      const double number = type == VT_R8 ? V_R8(&value) : V_DATE(&value);
      uint64_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      if (std::isfinite(number)) {
        json["value"] = number;
      } else {
        json["value"] = HexBits(bits, 64);
      }
      break;
    }
    case VT_CY:
      // An amount is a text, so that its four decimals do not pass through a binary fraction.
      json["value"] = FormatCurrency(V_CY(&value).int64);
      break;
    case VT_ERROR:
      json["value"] = HexBits(static_cast<uint32_t>(V_ERROR(&value)), 32);
      break;
    case VT_BOOL:
      if (V_BOOL(&value) == VARIANT_TRUE || V_BOOL(&value) == VARIANT_FALSE) {
        json["value"] = V_BOOL(&value) == VARIANT_TRUE;
      } else {
        json["value"] = V_BOOL(&value);
      }
      break;
    case VT_BSTR: {
      BSTR text = V_BSTR(&value);
      if (text == nullptr) {
        // A null BSTR is JSON null and an empty one is "", so the reader can restore the
        // difference.
        json["value"] = nullptr;
        break;
      }
      const unsigned length = SysStringLen(text);
      if (std::optional<std::string> utf8 = Utf8FromWide(text, length)) {
        json["value"] = *utf8;
      } else {
        // A string with no valid UTF-8 form, such as one with half of a surrogate pair, is kept as
        // the numbers of its wchar_t units under "units" in place of "value".
        Json units = Json::array();
        for (unsigned i = 0; i < length; ++i) {
          units.push_back(static_cast<uint32_t>(text[i]) &
                          (sizeof(wchar_t) == 2 ? 0xFFFFu : 0xFFFFFFFFu));
        }
        json["units"] = units;
      }
      break;
    }
    default:
      break;
  }
  return json;
}

namespace {

[[noreturn]] void BadJson(const std::string& where, const std::string& why) {
  throw ToolError(where + ": " + why);
}

// Accepts a JSON number, the texts "inf", "-inf" and "nan", or a 0x bit pattern as ValueToJson
// writes it. `width` is the size of Float in bits and bounds the pattern. A float written by
// ValueToJson was widened exactly, so narrowing it here gives the same float back.
template <class Float>
Float FloatFromJson(const Json& json, const std::string& where, int width) {
  if (json.is_number()) return static_cast<Float>(json.get<double>());
  if (!json.is_string())
    BadJson(where, "a number or a bit pattern text is expected");
  const std::string text = json.get<std::string>();
  if (text == "inf") return std::numeric_limits<Float>::infinity();
  if (text == "-inf") return -std::numeric_limits<Float>::infinity();
  if (text == "nan") return std::numeric_limits<Float>::quiet_NaN();
  const bool hexText =
      text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // A quoted number such as "1.5" gets a message of its own. Hex is left out of this test because
  // "0x7F800000" would also read as a hex number, although it is meant as bits.
  if (!hexText && ParseFloat<double>(text)) {
    BadJson(where, "a number is expected, and " + json.dump() +
                       " is a text: write it without the quotes");
  }
  const std::optional<uint64_t> bits = ParseIntegerBits(text, width, false);
  if (!bits || !hexText) {
    BadJson(where, "'" + text + "' is not a 0x bit pattern of " +
                       std::to_string(width) + " bits");
  }
  if constexpr (sizeof(Float) == 4) {
    // Copying four bytes straight from the 64-bit value would take the wrong half on a big-endian
    // machine, so it is narrowed first.
    const auto narrow = static_cast<uint32_t>(*bits);
    Float number;
    std::memcpy(&number, &narrow, sizeof number);
    return number;
  } else {
    Float number;
    std::memcpy(&number, &*bits, sizeof number);
    return number;
  }
}

}  // namespace

// The inverse of ValueToJson, but stricter than reading needs: an unknown field is an error, so a
// misspelt key is reported instead of ignored. Messages start with `where`, the place of the value
// in the document.
Variant ValueFromJson(const Json& json, const std::string& where) {
  if (!json.is_object()) BadJson(where, "an object with \"type\" is expected");
  for (const auto& [key, item] : json.items()) {
    if (key != "type" && key != "value" && key != "units") {
      BadJson(where, "unknown field \"" + key + "\"");
    }
  }
  // Indexing a const JSON object by a missing key is undefined in the JSON library, hence the
  // contains test before each access.
  if (!json.contains("type") || !json["type"].is_string()) {
    BadJson(where, "\"type\" (a text such as \"VT_I4\") is missing");
  }
  const std::string typeName = json["type"].get<std::string>();
  const TypeInfo* info = nullptr;
  for (const TypeInfo& candidate : kTypes) {
    if (TypeName(candidate.type) == typeName) info = &candidate;
  }
  if (info == nullptr)
    BadJson(where, "unknown or unsupported type \"" + typeName + "\"");
  const std::string at = where + ".value";
  const bool hasValue = json.contains("value");
  if (json.contains("units") && info->type != VT_BSTR) {
    BadJson(where, "\"units\" belongs to VT_BSTR only");
  }

  Variant result;
  VARIANT& value = *result.get();
  if (info->type == VT_EMPTY || info->type == VT_NULL) {
    if (hasValue) BadJson(where, typeName + " has no value");
    V_VT(&value) = info->type;
    return result;
  }
  // A string comes from exactly one of three forms: "units", null for a null BSTR, or a UTF-8
  // text. An empty "units" array gives an empty string, not a null one.
  if (info->type == VT_BSTR) {
    std::wstring text;
    if (json.contains("units")) {
      if (hasValue) BadJson(where, "give \"value\" or \"units\", not both");
      const Json& units = json["units"];
      if (!units.is_array())
        BadJson(where + ".units", "an array of numbers is expected");
      for (const Json& unit : units) {
        // The limit follows the size of wchar_t, so units above 0xFFFF are refused where it has 16
        // bits.
        const uint64_t limit = sizeof(wchar_t) == 2 ? 0xFFFF : 0xFFFFFFFF;
        if (!unit.is_number_unsigned() || unit.get<uint64_t>() > limit) {
          BadJson(where + ".units",
                  "a unit is a number from 0 to " + std::to_string(limit));
        }
        text += static_cast<wchar_t>(unit.get<uint64_t>());
      }
    } else if (!hasValue) {
      BadJson(where, "\"value\" is missing");
    } else if (json["value"].is_null()) {
      V_VT(&value) = VT_BSTR;
      V_BSTR(&value) = nullptr;
      return result;
    } else if (json["value"].is_string()) {
      const std::optional<std::wstring> wide =
          WideFromUtf8(json["value"].get<std::string>());
      if (!wide) BadJson(at, "the text is not UTF-8");
      text = *wide;
    } else {
      BadJson(at, "a text is expected");
    }
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = NewBstr(text);
    return result;
  }
  if (!hasValue) BadJson(where, "\"value\" is missing");
  const Json& item = json["value"];
  int bits = 0;
  bool isSigned = false;
  switch (info->type) {
    case VT_R4:
      V_VT(&value) = VT_R4;
      V_R4(&value) = FloatFromJson<float>(item, at, 32);
      return result;
    case VT_R8:
      V_VT(&value) = VT_R8;
      V_R8(&value) = FloatFromJson<double>(item, at, 64);
      return result;
    case VT_DATE:
      V_VT(&value) = VT_DATE;
      V_DATE(&value) = FloatFromJson<double>(item, at, 64);
      return result;
    case VT_CY: {
      if (!item.is_string())
        BadJson(at, "an amount text such as \"12.5\" is expected");
      const std::optional<int64_t> scaled =
          ParseCurrency(item.get<std::string>());
      if (!scaled)
        BadJson(at, "not an amount with at most 4 decimals in range");
      V_VT(&value) = VT_CY;
      V_CY(&value).int64 = *scaled;
      return result;
    }
    case VT_BOOL:
      V_VT(&value) = VT_BOOL;
      if (item.is_boolean()) {
        V_BOOL(&value) = item.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
      } else if (item.is_number_integer() &&
                 (item.is_number_unsigned()
                      ? item.get<uint64_t>() <= INT16_MAX
                      : item.get<int64_t>() >= INT16_MIN &&
                            item.get<int64_t>() <= INT16_MAX)) {
        V_BOOL(&value) = static_cast<VARIANT_BOOL>(item.get<int64_t>());
      } else if (item.is_string() && (item == "true" || item == "false")) {
        BadJson(at, "true or false is expected, and " + item.dump() +
                        " is a text: write it without the quotes");
      } else {
        BadJson(at, "true, false or a 16-bit number is expected");
      }
      return result;
    case VT_ERROR: {
      if (!item.is_string())
        BadJson(at, "a 0x text such as \"0x80004005\" is expected");
      const std::optional<uint64_t> parsed =
          ParseIntegerBits(item.get<std::string>(), 32, false);
      if (!parsed) BadJson(at, "not a 32-bit code");
      SetIntegerBits(value, VT_ERROR, *parsed);
      return result;
    }
    default:
      break;
  }
  IntegerShape(info->type, bits, isSigned);
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ReadJsonInteger(item, negative, magnitude)) {
    if (item.is_number_float()) {
      BadJson(at, "a whole number is expected, not " + item.dump());
    }
    BadJson(at, "a whole number (or its decimal text) is expected");
  }
  // The number is put back into decimal text so that ParseIntegerBits applies the same range rules
  // as on the command line: 200 for VT_I1 is refused because 200 exceeds 127, and -1 for VT_UI4
  // because the type is unsigned.
  const std::optional<uint64_t> parsed = ParseIntegerBits(
      (negative ? "-" : "") + std::to_string(magnitude), bits, isSigned);
  if (!parsed) BadJson(at, "out of the range of " + typeName);
  SetIntegerBits(value, info->type, *parsed);
  return result;
}

}  // namespace sefta_tool
