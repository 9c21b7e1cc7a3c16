// A JSON SAX handler that writes each event down as a line of text and takes
// every one: feeding the library's parser and the readers' quick pass the same
// text shows whether they saw the same values in the same order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::testing {

struct JsonEventLog {
  using json = nlohmann::json;
  std::vector<std::string> events;

  bool null() { return put("null"); }
  bool boolean(bool v) { return put(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return put("int " + std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put("uint " + std::to_string(v)); }
  bool number_float(json::number_float_t v, const std::string& literal) {
    return put("float " + literal + " " + std::to_string(std::bit_cast<std::uint64_t>(v)));
  }
  bool string(std::string& v) { return put("string " + v); }
  bool binary(json::binary_t&) { return put("binary"); }
  bool start_object(std::size_t n) { return put("{" + std::to_string(n)); }
  bool key(std::string& k) { return put("key " + k); }
  bool end_object() { return put("}"); }
  bool start_array(std::size_t n) { return put("[" + std::to_string(n)); }
  bool end_array() { return put("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool put(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

// The library's events for `text`, or nothing when it refuses the text.
inline std::optional<std::vector<std::string>> library_json_events(std::string_view text) {
  JsonEventLog log;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &log, nlohmann::json::input_format_t::json, true)) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
  return log.events;
}

}  // namespace qv::testing
