// The compact JSON writer of control lines: no spaces, no line breaks, members
// in the order they are written. Strings are escaped (quotation mark, backslash
// and control characters) and otherwise written as UTF-8, so a line never holds
// a raw line feed or carriage return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::wires {

class LineWriter {
 public:
  LineWriter() { out_.reserve(128); }

  void raw(std::string_view s) { out_ += s; }
  void raw(char c) { out_ += c; }
  // A JSON string. Text that is not valid UTF-8 records the writer's error
  // (the first one wins) and writes nothing further of that text.
  void string(std::string_view s);
  // `"name":`, preceded by a comma unless it is the first member of its object.
  void member_name(std::string_view name, bool& first);
  void unsigned_number(std::uint64_t v);
  void signed_number(std::int64_t v);
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void null() { out_ += "null"; }

  const std::optional<std::string>& error() const { return error_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::optional<std::string> error_;
};

}  // namespace qv::wires
