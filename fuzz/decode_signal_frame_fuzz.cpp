// One message of the signalling WebSocket, as the server (or anyone on its
// path) sends it: decoded, and a frame that decodes must write and read back
// to the same frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wires/server_signal/signal_frame.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = qv::wires::decode_signal_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  auto text = qv::wires::encode_signal_frame(*frame);
  if (!text) return 0;  // a member that is not UTF-8 came in escaped
  auto again = qv::wires::decode_signal_frame(*text);
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *frame);
  return 0;
}
