// The byte stream a program or the BLE hub reads from its Unix socket, cut
// into messages and decoded.
#include <cstddef>
#include <cstdint>

#include "ble/sim/hub/hub_wire.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::ble::hub;
  HubFrameReader reader;
  // Fed in two pieces, the stream must cut the same as fed whole.
  const std::size_t half = size / 2;
  const bool first = static_cast<bool>(reader.feed(qv::crypto::ByteView(data, half)));
  const bool second = first && static_cast<bool>(reader.feed(qv::crypto::ByteView(data + half, size - half)));
  HubFrameReader whole;
  const bool at_once = static_cast<bool>(whole.feed(qv::crypto::ByteView(data, size)));
  QV_FUZZ_CHECK(second == at_once);
  while (auto m = reader.next()) {
    auto w = whole.next();
    QV_FUZZ_CHECK(w && *w == *m);
    // What decodes encodes back to a frame that decodes to the same message.
    auto frame = encode_hub_message(*m);
    QV_FUZZ_CHECK(frame.has_value());
    HubFrameReader again;
    QV_FUZZ_CHECK(static_cast<bool>(again.feed(qv::crypto::ByteView(*frame))));
    auto back = again.next();
    QV_FUZZ_CHECK(back && *back == *m);
  }
  return 0;
}
