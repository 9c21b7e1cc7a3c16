// A remote candidate's line as the negotiation reads it: its type, its
// connection address and that address's scope, and the probe's address form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/transports/webrtc/ice_trace.h"
#include "core/transports/webrtc/reflexive.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::transports::webrtc;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto type = candidate_type(line);
  QV_FUZZ_CHECK(type.size() <= line.size());
  const auto cls = candidate_class(type);
  QV_FUZZ_CHECK(static_cast<int>(cls) <= 4);
  const auto address = candidate_field(line, 4);
  const auto scope = address_scope_text(address);
  QV_FUZZ_CHECK(!scope.empty());
  const std::string probed = reflexive_address_of(line);
  QV_FUZZ_CHECK(probed.size() <= line.size() + 1);
  return 0;
}
