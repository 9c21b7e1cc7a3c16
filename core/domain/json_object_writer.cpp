#include "core/domain/json_object_writer.h"

#include "core/domain/json_string.h"

namespace qv {
namespace {

QvError closed_error() { return QvError(ErrorKind::Internal, "json object writer: object already closed"); }

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  append_json_escaped(out, s);  // ill-formed UTF-8 becomes U+FFFD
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

void append_json_key(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

}  // namespace qv
