#include <charconv>
#include <cstdio>

#include "core/wires/control/line_writer_internal.h"

#include "core/domain/json_object_writer.h"
#include "core/domain/utf8.h"

namespace qv::wires {

void LineWriter::string(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      // The line is refused as a whole, so nothing of the text is written.
      if (!error_) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", i,
                      static_cast<unsigned>(static_cast<unsigned char>(s[i])));
        error_ = buf;
      }
      return;
    }
    i += len;
  }
  out_ += '"';
  append_json_escaped(out_, s);
  out_ += '"';
}

void LineWriter::member_name(std::string_view name, bool& first) {
  if (!first) out_ += ',';
  first = false;
  string(name);
  out_ += ':';
}

void LineWriter::unsigned_number(std::uint64_t v) {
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
