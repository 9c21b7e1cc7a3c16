// The beacon bytes a scanned advert or tag read carries.
#include <cstddef>
#include <cstdint>

#include "core/wires/ble/advert_beacon.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto b = qv::wires::parse_ble_scan_response(qv::crypto::ByteView(data, size));
  if (!b) {
    QV_FUZZ_CHECK(size < 8 && b.error().kind == qv::ErrorKind::Protocol);
    return 0;
  }
  // What parses writes back to bytes that parse to the same beacon.
  const auto form = b->identity_form ? qv::wires::BeaconForm::Identity : qv::wires::BeaconForm::Rendezvous;
  auto again = qv::wires::parse_ble_scan_response(qv::wires::encode_advert_beacon(form, b->hidden, b->token));
  QV_FUZZ_CHECK(again && *again == *b);
  return 0;
}
