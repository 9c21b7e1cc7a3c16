/*
 * Builds compact JSON by appending to the caller's string, with a stack of frames standing for the
 * containers still open. Member calls go through begin_member and element calls through
 * begin_element; these check the innermost frame, write a comma when one is due and clear the
 * frame's first flag, and then the value follows. Opening a container pushes a frame and close
 * pops it. Refused calls go through failed, which keeps the first error. The checks come before
 * anything is appended, so a refused call leaves the text as it was.
 */
#include "core/domain/json_object_writer.h"

#include <fmt/format.h>

#include "core/domain/json_string.h"

namespace qv {
namespace {

constexpr std::string_view kWriterClosed = "json object writer: object already closed";
constexpr std::string_view kNotInObject = "json object writer: not inside an object";
constexpr std::string_view kNotInArray = "json object writer: not inside an array";

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  append_json_escaped(out, s);  // ill-formed UTF-8 becomes U+FFFD
  out += '"';
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : JsonObjectWriter(out, false) {}

// The opening bracket and the first frame go in together, so the depth of frames_ matches the
// brackets still open in the text from the start.
JsonObjectWriter::JsonObjectWriter(std::string& out, bool array) : out_(out), frames_{Frame{true, array}} {
  out_ += array ? '[' : '{';
}

JsonObjectWriter JsonObjectWriter::array(std::string& out) { return JsonObjectWriter(out, true); }

Status JsonObjectWriter::failed(QvError e) {
  // The copy into error_ must come before the move, or an emptied error could be stored. Later
  // failures are returned to their caller but leave error_ alone.
  if (!error_) error_ = e;
  return fail(std::move(e));
}

Status JsonObjectWriter::status() const {
  if (error_) return fail(*error_);
  return {};
}

Status JsonObjectWriter::begin_member(std::string_view name) {
  // This check must come first, because back() on an empty vector is undefined.
  if (closed()) return failed(QvError(ErrorKind::Internal, std::string(kWriterClosed)));
  Frame& f = frames_.back();
  if (f.array) return failed(QvError(ErrorKind::Internal, std::string(kNotInObject)));
  // The flag belongs to the frame, not to the writer: a nested container starts without a comma
  // while its parent still remembers that it has members. After {"a":"1" a member b adds ,"b": to
  // the text.
  if (!f.first) out_ += ',';
  f.first = false;
  append_json_string(out_, name);
  out_ += ':';
  return {};
}

Status JsonObjectWriter::begin_element() {
  if (closed()) return failed(QvError(ErrorKind::Internal, std::string(kWriterClosed)));
  Frame& f = frames_.back();
  if (!f.array) return failed(QvError(ErrorKind::Internal, std::string(kNotInArray)));
  if (!f.first) out_ += ',';
  f.first = false;
  return {};
}

Status JsonObjectWriter::string_member(std::string_view name, std::string_view value) {
  if (auto s = begin_member(name); !s) return s;
  append_json_string(out_, value);
  return {};
}

Status JsonObjectWriter::opt_string_member(std::string_view name, const std::optional<std::string>& value) {
  return value ? string_member(name, *value) : null_member(name);
}

Status JsonObjectWriter::null_member(std::string_view name) { return raw_member(name, "null"); }

Status JsonObjectWriter::bool_member(std::string_view name, bool value) {
  return raw_member(name, value ? "true" : "false");
}

Status JsonObjectWriter::u64_member(std::string_view name, std::uint64_t value) {
  if (auto s = begin_member(name); !s) return s;
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return {};
}

Status JsonObjectWriter::i64_member(std::string_view name, std::int64_t value) {
  if (auto s = begin_member(name); !s) return s;
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return {};
}

Status JsonObjectWriter::raw_member(std::string_view name, std::string_view json) {
  if (auto s = begin_member(name); !s) return s;
  out_ += json;
  return {};
}

Status JsonObjectWriter::open_object_member(std::string_view name) {
  // The parent's flag is cleared here, before the new frame is pushed, so the parent's next member
  // gets its comma after the nested object closes, as in {"b":{},"e":null}.
  if (auto s = begin_member(name); !s) return s;
  out_ += '{';
  frames_.push_back(Frame{true, false});
  return {};
}

Status JsonObjectWriter::open_array_member(std::string_view name) {
  if (auto s = begin_member(name); !s) return s;
  out_ += '[';
  frames_.push_back(Frame{true, true});
  return {};
}

// No frame is consulted here: the caller has to know whether a comma is due.
void append_json_key(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

Status JsonObjectWriter::string_element(std::string_view value) {
  if (auto s = begin_element(); !s) return s;
  append_json_string(out_, value);
  return {};
}

Status JsonObjectWriter::u64_element(std::uint64_t value) {
  if (auto s = begin_element(); !s) return s;
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return {};
}

Status JsonObjectWriter::raw_element(std::string_view json) {
  if (auto s = begin_element(); !s) return s;
  out_ += json;
  return {};
}

Status JsonObjectWriter::open_object_element() {
  if (auto s = begin_element(); !s) return s;
  out_ += '{';
  frames_.push_back(Frame{true, false});
  return {};
}

Status JsonObjectWriter::open_array_element() {
  if (auto s = begin_element(); !s) return s;
  out_ += '[';
  frames_.push_back(Frame{true, true});
  return {};
}

// The flag says which kind of container the caller means to close. On a mismatch nothing is
// written and the frame stays open, so the right close can still follow; close_object with an
// array innermost fails with the kNotInObject text.
Status JsonObjectWriter::close(bool array) {
  if (closed()) return failed(QvError(ErrorKind::Internal, std::string(kWriterClosed)));
  if (frames_.back().array != array) {
    return failed(QvError(ErrorKind::Internal, std::string(array ? kNotInArray : kNotInObject)));
  }
  out_ += array ? ']' : '}';
  frames_.pop_back();
  return {};
}

Status JsonObjectWriter::close_object() { return close(false); }
Status JsonObjectWriter::close_array() { return close(true); }

}  // namespace qv
