/*
 * Appends JSON tokens to one output string, leaving brackets and member order to the caller.
 * Ill-formed text does not stop the writing: string() notes the first error and goes on, so
 * error() has to be checked before the line is used.
 */
#include <charconv>
#include <cstdio>

#include "core/domain/json_string.h"
#include "core/wires/control/line_writer_internal.h"

namespace qv::wires {

void LineWriter::string(std::string_view s) {
  out_ += '"';
  const std::size_t bad = append_json_escaped(out_, s, {.bad_utf8 = BadUtf8::Stop});
  if (bad != std::string_view::npos && !error_) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", bad,
                  static_cast<unsigned>(static_cast<unsigned char>(s[bad])));
    error_ = buf;
  }
  out_ += '"';
}

void LineWriter::member_name(std::string_view name, bool& first) {
  if (!first) out_ += ',';
  first = false;
  string(name);
  out_ += ':';
}

void LineWriter::unsigned_number(std::uint64_t v) {
  // The longest 64-bit values take 20 characters, so to_chars always has room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void LineWriter::signed_number(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

}  // namespace qv::wires
