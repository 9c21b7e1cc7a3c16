// Cutting a byte stream into control lines. The assembler keeps the bytes of
// the current line between calls, so a reader that stops in the middle of a
// line (a cancelled receive) loses nothing and the next call goes on with the
// same line. Pure, no I/O; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/domain/error.h"
#include "core/wires/lan/control_tcp/control_line_format.h"

namespace qv::wires::lan {

class ControlLineAssembler {
 public:
  enum class Step : std::uint8_t {
    More,     // every byte was taken; the line goes on
    Line,     // a line feed ended the line; take_line() gives it
    TooLong,  // a byte past the limit arrived before any line feed
  };
  struct Fed {
    std::size_t used;  // bytes of the input consumed (the line feed included)
    Step step;
  };

  // Takes bytes from `in` up to and including the first line feed. On TooLong
  // the byte over the limit is consumed and dropped and the line keeps its
  // bytes, so feeding more bytes other than a line feed refuses again.
  Fed feed(std::span<const std::uint8_t> in);

  // After Line: the line without its line feed and with one trailing carriage
  // return dropped; the assembler starts a new line. Protocol "control line
  // not utf-8: {why}" when the bytes are not UTF-8.
  Result<std::string> take_line();

  // Bytes of the current line so far.
  std::size_t size() const { return partial_.size(); }

 private:
  std::string partial_;
};

// The refusal of a line longer than kMaxControlLineBytes.
QvError control_line_too_long();

}  // namespace qv::wires::lan
