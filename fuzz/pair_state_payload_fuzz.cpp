// A "pair-state" payload from a peer: hex of a CBOR map.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/pair_state/pair_state_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = qv::pair_state::decode_pair_state_payload(text);
  if (!m) {
    QV_FUZZ_CHECK(m.error().kind == qv::ErrorKind::Protocol);
  } else {
    // What decodes writes back to a map that decodes to the same message.
    auto again = qv::pair_state::decode_pair_state_payload(qv::pair_state::encode_pair_state_hex(*m));
    QV_FUZZ_CHECK(again && *again == *m);
  }
  // The raw bytes as CBOR too, without the hex step.
  (void)qv::pair_state::read_pair_state_cbor({data, size});
  return 0;
}
