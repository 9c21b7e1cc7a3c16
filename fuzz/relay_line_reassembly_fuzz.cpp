// Chunk payloads of a relayed control line, as deliver frames bring them from
// whoever the server says sent them: the input is cut into payloads at each
// 0xFE 0xFD pair. A completed line is within the bound and valid UTF-8, and
// the buffer never holds more than the bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/domain/utf8.h"
#include "core/wires/server_signal/relay_line.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMax = 4'096;  // small, so inputs reach it
  qv::wires::RelayLineAssembler assembler(kMax);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    const bool cut = i == size || (i + 1 < size && data[i] == 0xFE && data[i + 1] == 0xFD);
    if (!cut) continue;
    auto fed = assembler.feed(std::span<const std::uint8_t>(data + start, i - start));
    QV_FUZZ_CHECK(assembler.pending_bytes() <= kMax);
    if (fed && *fed) {
      QV_FUZZ_CHECK((*fed)->size() <= kMax);
      QV_FUZZ_CHECK(qv::is_valid_utf8(**fed));
    }
    start = i + 2;
    ++i;
  }
  return 0;
}
