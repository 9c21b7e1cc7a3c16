/*
 * Sorts one text line into a LineFamily by its type alone. Scan walks the line after nlohmann has
 * accepted it as JSON, and type_only uses it to borrow the type as a view into the line, with no
 * copy. The two prefix tests run on that view; lines that match neither are parsed in full to look
 * for an enroll type.
 */
#include "core/transports/ble/line_family.h"

#include <nlohmann/json.hpp>

namespace qv::ble {
namespace {

// A cursor over a line already known to be one valid JSON value.
struct Scan {
  std::string_view s;
  std::size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Leading whitespace stays consumed even on a mismatch, but the character itself does not, so
  // callers can try one character after another.
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // A string token; `raw` is its text between the quotes as written and
  // `escaped` whether it holds an escape sequence.
  bool string(std::string_view& raw, bool& escaped) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t start = ++i;
    escaped = false;
    while (i < s.size() && s[i] != '"') {
      // The character after a backslash is stepped over unseen, so the \" in "a\"b" does not end
      // the token.
      if (s[i] == '\\') {
        escaped = true;
        ++i;
      }
      ++i;
    }
    if (i >= s.size()) return false;
    raw = s.substr(start, i - start);
    ++i;
    return true;
  }
  // Skips one value (valid JSON, so brackets balance outside strings).
  void skip_value() {
    ws();
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      // Strings are jumped as a whole, so brackets and commas inside them never touch the depth.
      if (c == '"') {
        std::string_view raw;
        bool esc = false;
        string(raw, esc);
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // At depth 0 a closing bracket belongs to the enclosing object and is left for the caller:
        // for the 1 in {"v":1} the cursor stops on the brace.
        if (depth == 0) return;
        --depth;
        ++i;
        if (depth == 0) return;
        continue;
      }
      if (depth == 0 && (c == ',' )) return;
      ++i;
    }
  }
  bool null_literal() {
    ws();
    if (s.substr(i, 4) == "null") {
      i += 4;
      return true;
    }
    return false;
  }
};

// The type value at the cursor: a text without escapes, or null (none).
// Anything else is an error.
bool read_type_value(Scan& sc, std::optional<std::string_view>& out) {
  if (sc.null_literal()) {
    out.reset();
    return true;
  }
  std::string_view raw;
  bool escaped = false;
  // An escaped text is refused because the view would show the escape as written, not the
  // character it stands for.
  if (!sc.string(raw, escaped) || escaped) return false;
  out = raw;
  return true;
}

// The borrowed type, or std::nullopt wrapped in an error flag.
bool type_only(std::string_view line, std::optional<std::string_view>& type) {
  // Scan relies on this check for balanced brackets and finished strings, so it must come first.
  if (!nlohmann::json::accept(line)) return false;
  Scan sc{line};
  type.reset();
  if (sc.eat('[')) {
    if (!read_type_value(sc, type)) return false;
    return sc.eat(']');
  }
  if (!sc.eat('{')) return false;
  if (sc.eat('}')) return true;
  bool seen = false;
  do {
    std::string_view key;
    bool escaped = false;
    if (!sc.string(key, escaped) || !sc.eat(':')) return false;
    if (key == "type" && !escaped) {
      // A flag of its own is needed because a first type of null leaves `type` empty, yet a second
      // one is still an error.
      if (seen) return false;
      seen = true;
      if (!read_type_value(sc, type)) return false;
    } else {
      sc.skip_value();
    }
  } while (sc.eat(','));
  return sc.eat('}');
}

}  // namespace

std::string_view line_family_name(LineFamily f) {
  switch (f) {
    case LineFamily::Pairing: return "Pairing";
    case LineFamily::Enroll: return "Enroll";
    case LineFamily::QuickCode: return "QuickCode";
    case LineFamily::Control: return "Control";
  }
  return "Control";
}

std::optional<std::string_view> borrowed_line_type(std::string_view line) {
  std::optional<std::string_view> type;
  // An error can leave `type` filled, as a second type does, so it is not returned. A returned
  // view points into `line` and is valid only as long as that text.
  if (!type_only(line, type)) return std::nullopt;
  return type;
}

bool is_nearby_pairing_line(std::string_view line) {
  auto t = borrowed_line_type(line);
  return t && t->size() >= 12 && t->starts_with("nearby-pair-");
}

bool is_quick_code_line(std::string_view line) {
  auto t = borrowed_line_type(line);
  return t && t->size() >= 11 && t->starts_with("quick-code-");
}

LineFamily classify_ble_line(std::string_view line) {
  if (is_nearby_pairing_line(line)) return LineFamily::Pairing;
  if (is_quick_code_line(line)) return LineFamily::QuickCode;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object()) {
    auto t = j.find("type");
    if (t != j.end() && t->is_string()) {
      const auto& s = t->get_ref<const std::string&>();
      if (s.size() >= 7 && s.starts_with("enroll-")) return LineFamily::Enroll;
    }
  }
  return LineFamily::Control;
}

}  // namespace qv::ble
