/*
 * Gathers stream bytes in partial_ until a line feed, then gives the line out as checked UTF-8.
 * After Step::Line, take_line() must run before the rest of the input is fed, or the next line is
 * joined to this one.
 */
#include "core/wires/lan/control_tcp/control_line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/domain/utf8.h"

namespace qv::wires::lan {

namespace {

// Where a UTF-8 check first fails, in the words the decoder's peers use.
std::string utf8_failure_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const int n = utf8_sequence_at(s, i);
    if (n < 0) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", -n, i);
    i += static_cast<std::size_t>(n);
  }
  return "invalid utf-8";
}

}  // namespace

ControlLineAssembler::Fed ControlLineAssembler::feed(std::span<const std::uint8_t> in) {
  const auto* nl = static_cast<const std::uint8_t*>(std::memchr(in.data(), kControlLineEnd, in.size()));
  const std::size_t before = nl ? static_cast<std::size_t>(nl - in.data()) : in.size();
  // Cannot wrap below zero, since feed() never lets partial_ grow past the limit. With 262,140
  // bytes held and 10 more without a line feed, room is 4: four are kept, used is 5, and five stay
  // with the caller.
  const std::size_t room = kMaxControlLineBytes - partial_.size();
  if (before > room) {
    partial_.append(reinterpret_cast<const char*>(in.data()), room);
    return {room + 1, Step::TooLong};
  }
  partial_.append(reinterpret_cast<const char*>(in.data()), before);
  if (!nl) return {before, Step::More};
  return {before + 1, Step::Line};
}

Result<std::string> ControlLineAssembler::take_line() {
  // Emptied before the checks, so a refused line leaves nothing behind for the next one.
  std::string line = std::exchange(partial_, std::string{});
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) {
    return fail(ErrorKind::Protocol, fmt::format("control line not utf-8: {}", utf8_failure_text(line)));
  }
  return line;
}

QvError control_line_too_long() {
  return QvError(ErrorKind::Protocol,
                 fmt::format("control line exceeds {} bytes before newline", kMaxControlLineBytes));
}

}  // namespace qv::wires::lan
