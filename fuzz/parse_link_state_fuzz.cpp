// server_link.json is read back from the disk, where anything may have put
// it. Beyond not crashing: every state that reads writes back to a text that
// reads to the same state, and that text is what the writer makes of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/accounts/link_state.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = qv::accounts::parse_link_state(text);
  if (!state) return 0;
  const std::string written = qv::accounts::encode_link_state(*state);
  const auto again = qv::accounts::parse_link_state(written);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(!qv::accounts::link_state_differs(*again, *state));
  QV_FUZZ_CHECK(qv::accounts::encode_link_state(*again) == written);
  return 0;
}
