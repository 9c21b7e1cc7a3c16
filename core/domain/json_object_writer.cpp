#include "core/domain/json_object_writer.h"

#include "core/domain/utf8.h"

namespace qv {

void append_json_escaped(std::string& out, std::string_view s) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

namespace {

QvError closed_error() { return QvError(ErrorKind::Internal, "json object writer: object already closed"); }

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  if (is_valid_utf8(s)) {
    append_json_escaped(out, s);
  } else {
    append_json_escaped(out, to_valid_utf8(s));
  }
  out += '"';
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out), first_{true} { out_ += '{'; }

Status JsonObjectWriter::begin_member(std::string_view name) {
  if (closed()) return fail(closed_error());
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  append_json_string(out_, name);
  out_ += ':';
  return {};
}

Status JsonObjectWriter::string_member(std::string_view name, std::string_view value) {
  if (auto s = begin_member(name); !s) return s;
  append_json_string(out_, value);
  return {};
}

Status JsonObjectWriter::null_member(std::string_view name) {
  if (auto s = begin_member(name); !s) return s;
  out_ += "null";
  return {};
}

Status JsonObjectWriter::open_object_member(std::string_view name) {
  if (auto s = begin_member(name); !s) return s;
  out_ += '{';
  first_.push_back(true);
  return {};
}

Status JsonObjectWriter::close_object() {
  if (closed()) return fail(closed_error());
  out_ += '}';
  first_.pop_back();
  return {};
}

}  // namespace qv
