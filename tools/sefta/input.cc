#include "input.h"

#include <algorithm>

namespace sefta_tool {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at `pos` (an object, an array, a
// string or a scalar), found by its brackets and quotes alone, without
// judging what lies between; npos when it does not end. A string does not
// go past its line, as JSON strings hold no raw line break, so a cut line
// does not swallow the lines after it.
size_t ValueEnd(const std::string& text, size_t pos) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      } else if (c == '\n') {
        return std::string::npos;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return i;  // a scalar ends before it
        if (--depth == 0) return i + 1;
        break;
      case ',':
        if (depth == 0) return i;
        break;
      default:
        if (depth == 0 && IsSpace(c)) return i;
        break;
    }
  }
  return depth == 0 && !inString ? text.size() : std::string::npos;
}

class Splitter {
 public:
  explicit Splitter(const std::string& text) : text_(text) {}

  std::vector<InputValue> Run() {
    // A byte order mark is no part of the JSON.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (SkipSpace()) {
      if (text_[pos_] == '[') {
        Array();
      } else {
        Value();
      }
    }
    return std::move(values_);
  }

 private:
  size_t LineAt(size_t pos) {
    // Lines are counted forward only: positions come in order.
    while (counted_ < pos && counted_ < text_.size()) {
      if (text_[counted_++] == '\n') ++line_;
    }
    return line_;
  }

  bool SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    return pos_ < text_.size();
  }

  size_t LineEnd(size_t pos) const {
    const size_t end = text_.find('\n', pos);
    return end == std::string::npos ? text_.size() : end;
  }

  // Parses text_[start, end) as one value.
  void Parse(size_t start, size_t end) {
    InputValue value;
    value.line = LineAt(start);
    try {
      value.json = Json::parse(text_.begin() + static_cast<long>(start),
                               text_.begin() + static_cast<long>(end));
      value.parsed = true;
    } catch (const Json::parse_error& error) {
      // The line of the fault inside a value of several lines.
      const size_t at =
          std::min(start + (error.byte > 0 ? error.byte - 1 : 0), end);
      value.line += static_cast<size_t>(
          std::count(text_.begin() + static_cast<long>(start),
                     text_.begin() + static_cast<long>(at), '\n'));
      value.error = std::string("not JSON: ") + error.what();
    } catch (const Json::exception& error) {
      // A number beyond a double (1e999) and the like.
      value.error = std::string("not JSON: ") + error.what();
    }
    values_.push_back(std::move(value));
  }

  void Fail(size_t at, const std::string& why) {
    InputValue value;
    value.line = LineAt(at);
    value.error = why;
    values_.push_back(std::move(value));
  }

  // One value from pos_; on a fault the rest of its first line is given up
  // and the search goes on at the next line.
  void Value() {
    const size_t start = pos_;
    const size_t end = ValueEnd(text_, start);
    const size_t lineEnd = LineEnd(start);
    if (end == std::string::npos || end == start) {
      Fail(start, "not JSON: the line begins no JSON value that ends");
      pos_ = lineEnd;
      return;
    }
    Parse(start, end);
    pos_ = end;
    // After a value of one line only blanks may follow on that line.
    if (end <= lineEnd && !values_.back().parsed) pos_ = lineEnd;
  }

  // An array of records: each element is a value of its own, so that a bad
  // one does not cost the others.
  void Array() {
    const size_t start = pos_;
    const size_t end = ValueEnd(text_, start);
    if (end == std::string::npos) {
      Fail(start, "not JSON: the array that begins here does not end");
      pos_ = LineEnd(start);
      return;
    }
    pos_ = start + 1;
    bool first = true;
    while (true) {
      if (!SkipSpace() || pos_ >= end) break;
      if (text_[pos_] == ']') {
        ++pos_;
        break;
      }
      if (!first) {
        if (text_[pos_] != ',') {
          Fail(pos_, "not JSON: a ',' or ']' is expected in the array");
          pos_ = end;
          return;
        }
        ++pos_;
        if (!SkipSpace()) break;
      }
      first = false;
      const size_t elementStart = pos_;
      const size_t elementEnd = ValueEnd(text_, elementStart);
      if (elementEnd == std::string::npos || elementEnd == elementStart ||
          elementEnd > end) {
        Fail(elementStart, "not JSON: the array's element does not end");
        pos_ = end;
        return;
      }
      Parse(elementStart, elementEnd);
      pos_ = elementEnd;
    }
    pos_ = std::max(pos_, end);
  }

  const std::string& text_;
  size_t pos_ = 0;
  size_t counted_ = 0;
  size_t line_ = 1;
  std::vector<InputValue> values_;
};

}  // namespace

std::vector<InputValue> SplitJsonInput(const std::string& input) {
  return Splitter(input).Run();
}

}  // namespace sefta_tool
