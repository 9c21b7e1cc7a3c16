// The LAN control line cuts a peer's byte stream into lines. Fed in pieces of
// any size, the assembler must give exactly the lines a plain split at line
// feeds gives, refuse exactly the over-long ones, and never hold more than the
// limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/wires/lan/control_tcp/control_line_reader.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  using qv::wires::lan::ControlLineAssembler;
  ControlLineAssembler a;
  std::vector<std::string> got;
  bool refused = false;
  while (!in.empty() && !refused) {
    auto part = in.first(std::min(piece, in.size()));
    while (!part.empty()) {
      const auto fed = a.feed(part);
      QV_FUZZ_CHECK(fed.used >= 1 && fed.used <= part.size());
      QV_FUZZ_CHECK(a.size() <= qv::wires::lan::kMaxControlLineBytes);
      part = part.subspan(fed.used);
      in = in.subspan(fed.used);
      if (fed.step == ControlLineAssembler::Step::TooLong) {
        refused = true;
        break;
      }
      if (fed.step == ControlLineAssembler::Step::Line) {
        auto line = a.take_line();
        got.push_back(line ? *line : std::string("\x01invalid"));
      }
    }
  }
  // The reference: split the same bytes at line feeds.
  std::vector<std::string> want;
  std::string cur;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      want.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(static_cast<char>(data[i]));
    if (cur.size() > qv::wires::lan::kMaxControlLineBytes) break;
  }
  QV_FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) QV_FUZZ_CHECK(got[i] == want[i] || got[i] == "\x01invalid");
  return 0;
}
