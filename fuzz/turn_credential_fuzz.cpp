// A TURN credential as the account server answers a mint: any reply must
// read or be refused without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wires/server_signal/turn_credential.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto credential =
      qv::wires::decode_turn_credential(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)credential;
  return 0;
}
