#include "core/domain/canonical_json.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/json_string.h"

namespace qv {
namespace {

using nlohmann::json;

// nlohmann's default object is a std::map<std::string, ...>; std::string's
// comparison goes through char_traits<char>, which compares as unsigned char,
// so iterating an object visits its keys in byte order.
static_assert(std::is_same_v<json::object_t::key_compare, std::less<>> ||
              std::is_same_v<json::object_t::key_compare, std::less<std::string>>);

template <class N>
void append_number(N n, std::string& out) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Text is written byte for byte as it is held, U+2028 and U+2029 escaped.
void append_string(std::string_view s, std::string& out) {
  out += '"';
  append_json_escaped(out, s, {.bad_utf8 = BadUtf8::Keep, .escape_line_separators = true});
  out += '"';
}

void append_scalar(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      append_number(v.get<std::int64_t>(), out);
      return;
    case json::value_t::number_unsigned:
      append_number(v.get<std::uint64_t>(), out);
      return;
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d)) {
        append_number(d, out);
      } else {
        out += "null";
      }
      return;
    }
    case json::value_t::string:
      append_string(v.get_ref<const std::string&>(), out);
      return;
    case json::value_t::binary: {
      // Not a JSON type; written in the shape nlohmann itself gives it.
      const auto& b = v.get_binary();
      out += "{\"bytes\":[";
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ',';
        append_number(static_cast<unsigned>(b[i]), out);
      }
      out += "],\"subtype\":";
      if (b.has_subtype()) {
        append_number(static_cast<std::uint64_t>(b.subtype()), out);
      } else {
        out += "null";
      }
      out += '}';
      return;
    }
    case json::value_t::object:
    case json::value_t::array:
      return;  // containers are handled by the caller
  }
}

struct Frame {
  const json* container;
  json::const_iterator next;
  bool first;
};

}  // namespace

void write_canonical_json(const json& value, std::string& out) {
  std::vector<Frame> stack;
  // Writes `v`, or opens it when it is a non-empty container.
  auto begin_value = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      const bool object = v.is_object();
      if (v.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? '{' : '[';
      stack.push_back({&v, v.cbegin(), true});
    } else {
      append_scalar(v, out);
    }
  };

  begin_value(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool object = f.container->is_object();
    if (f.next == f.container->cend()) {
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    const auto it = f.next++;
    if (object) {
      append_string(it.key(), out);
      out += ':';
    }
    begin_value(*it);  // may grow the stack; `f` is not used after this
  }
}

std::string canonical_json(const json& value) {
  std::string out;
  write_canonical_json(value, out);
  return out;
}

}  // namespace qv
