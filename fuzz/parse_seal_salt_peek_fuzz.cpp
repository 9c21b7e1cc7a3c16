// A peer's opening "seal-salt" line on a control connection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/sessions/receiver/opening_line.h"
#include "fuzz/fuzz_check.h"

// Runs one arbitrary line through the peek and then line_type; a successful peek must come from a
// line containing seal-salt, while line_type only has to return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto peek = qv::sessions::parse_seal_salt_peek(line);
  if (peek) QV_FUZZ_CHECK(line.find("seal-salt") != std::string_view::npos);
  (void)qv::sessions::line_type(line);
  return 0;
}
