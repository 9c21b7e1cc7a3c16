// A sequence of BLE frames on one link, as a peer may write them. The input
// is a run of frames, each as a 16-bit little-endian length and its bytes (a
// last, shorter piece is a frame of what is left).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/domain/utf8.h"
#include "core/wires/ble/ble_frame.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::wires::BleFrameReassembler r;
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = at + 2 <= size ? static_cast<std::size_t>(data[at] | (data[at + 1] << 8)) : 0;
    at += at + 2 <= size ? 2 : size - at;
    if (n > size - at) n = size - at;
    auto got = r.push("fuzz", qv::crypto::ByteView(data + at, n));
    at += n;
    if (!got) {
      QV_FUZZ_CHECK(got.error().kind == qv::ErrorKind::Protocol);
      QV_FUZZ_CHECK(!r.in_message());  // a refusal loses the message in progress
      continue;
    }
    if (!*got) continue;
    // What is delivered is a whole checked line, and cuts into frames that
    // deliver it again at any budget.
    const std::string& line = **got;
    QV_FUZZ_CHECK(line.size() <= qv::wires::kBleMaxMessage);
    QV_FUZZ_CHECK(qv::is_valid_utf8(line));
    for (std::size_t budget : {20u, 512u}) {
      qv::wires::BleFrameReassembler again;
      qv::wires::BleFrameSplitter s(7, budget, qv::crypto::as_bytes(line));
      std::string back;
      bool done = false;
      while (auto f = s.next()) {
        auto one = again.push("fuzz", *f);
        QV_FUZZ_CHECK(one.has_value());
        if (*one) {
          back = **one;
          done = true;
        }
      }
      QV_FUZZ_CHECK(done && back == line);
    }
  }
  return 0;
}
