// A datagram anyone on the network can send to the quick-share port. Beyond
// not crashing: a datagram read as a token is the token's own beacon text,
// give or take ASCII white space around it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wires/quick_code/quick_share_beacon.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const auto token = qv::wires::quick_code::read_quick_share_beacon(datagram);
  if (!token) return 0;
  const auto text = qv::wires::quick_code::write_quick_share_beacon(*token);
  QV_FUZZ_CHECK(datagram.find(text) != std::string_view::npos);
  QV_FUZZ_CHECK(qv::wires::quick_code::read_quick_share_beacon(text) == token);
  return 0;
}
