// The notation of the control-line golden file
// (core/wires/control/testdata/control_lines.golden), read by its table test
// and by whoever seeds the decoder's fuzz target from it:
//
//   # a comment; blank lines are skipped
//   @name text        defines {name} as the (expanded) text
//   > line            an input line
//   = line            the bytes it re-encodes to; "=" alone: the input itself
//   ! text            the exact error text its decode fails with
//
// In every text, {rep:N:x} stands for x written N times and {list:N:x} for N
// copies of x joined by commas; x may hold braces and further macros. A brace
// that opens no known macro stands for itself. Header-only, so that programs
// without the test library can read the file too.
#pragma once

#include <charconv>
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

inline constexpr std::string_view kControlGoldenFile = "core/wires/control/testdata/control_lines.golden";

struct GoldenRow {
  std::size_t source_line = 0;
  std::string input;
  bool expect_error = false;
  std::string expected;  // the re-encoded bytes, or the error text
};

namespace golden_detail {

using Macros = std::map<std::string, std::string, std::less<>>;

// The end of the macro body that starts at `from` (just after "{name:"): the
// index of its closing brace, braces inside balanced.
inline std::size_t golden_body_end(std::string_view s, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}') {
      if (depth == 0) return i;
      --depth;
    }
  }
  return std::string_view::npos;
}

inline std::string golden_expand(std::string_view s, const Macros& macros);

// Expands the macro at s[at] == '{' into `out`; returns the index after it, or
// at + 1 when no macro starts there.
inline std::size_t golden_expand_one(std::string_view s, std::size_t at, const Macros& macros, std::string& out) {
  const std::string_view rest = s.substr(at + 1);
  for (const std::string_view kind : {std::string_view("rep:"), std::string_view("list:")}) {
    if (!rest.starts_with(kind)) continue;
    const std::size_t num_at = at + 1 + kind.size();
    const std::size_t colon = s.find(':', num_at);
    if (colon == std::string_view::npos) break;
    std::size_t n = 0;
    const auto [p, ec] = std::from_chars(s.data() + num_at, s.data() + colon, n);
    if (ec != std::errc{} || p != s.data() + colon) break;
    const std::size_t end = golden_body_end(s, colon + 1);
    if (end == std::string_view::npos) break;
    const std::string item = golden_expand(s.substr(colon + 1, end - colon - 1), macros);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0 && kind == "list:") out += ',';
      out += item;
    }
    return end + 1;
  }
  const std::size_t close = s.find('}', at);
  if (close != std::string_view::npos) {
    if (auto it = macros.find(s.substr(at + 1, close - at - 1)); it != macros.end()) {
      out += it->second;
      return close + 1;
    }
  }
  out += '{';
  return at + 1;
}

inline std::string golden_expand(std::string_view s, const Macros& macros) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '{') {
      i = golden_expand_one(s, i, macros, out);
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace golden_detail

// The rows of a golden file's text, or what is wrong with it (line and why).
inline std::expected<std::vector<GoldenRow>, std::string> parse_golden_rows(std::string_view text) {
  golden_detail::Macros macros;
  std::vector<GoldenRow> rows;
  bool open_row = false;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    const auto where = [&](std::string_view why) { return "golden line " + std::to_string(line_no) + ": " + std::string(why); };
    const char mark = line.front();
    const std::string_view body = line.size() > 2 ? line.substr(2) : std::string_view{};
    if (mark == '@') {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return std::unexpected(where("a definition needs a name and a text"));
      macros[std::string(line.substr(1, space - 1))] = golden_detail::golden_expand(line.substr(space + 1), macros);
    } else if (mark == '>') {
      if (open_row) return std::unexpected(where("the previous input has no outcome"));
      rows.push_back(GoldenRow{line_no, golden_detail::golden_expand(body, macros)});
      open_row = true;
    } else if (mark == '=' || mark == '!') {
      if (!open_row) return std::unexpected(where("an outcome without an input"));
      GoldenRow& row = rows.back();
      row.expect_error = mark == '!';
      row.expected = (mark == '=' && line.size() == 1) ? row.input : golden_detail::golden_expand(body, macros);
      open_row = false;
    } else {
      return std::unexpected(where("unknown mark"));
    }
  }
  if (open_row) return std::unexpected("golden file ends with an input that has no outcome");
  return rows;
}

}  // namespace qv::testing
