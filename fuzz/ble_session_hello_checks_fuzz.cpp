// Any line as the certless session hello a BLE link delivers: decoded as a
// control line and, when it is a session hello, put through the hello's field
// checks, record match, signature and pin (one paired peer whose keys the
// input cannot know) and the offered-files caps. Every refusal is one of the
// documented kinds; nothing passes the signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/random.h"
#include "core/transports/ble/ble_session_hello.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::ble::HelloPeer peer{qv::crypto::random_array<32>(), qv::crypto::random_array<32>(),
                                       qv::crypto::random_array<32>()};
  auto m = qv::wires::decode_control_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto* hello = std::get_if<qv::wires::SessionHello>(&*m);
  if (!hello) return 0;
  bool unpaired = false;
  auto checked = qv::ble::check_certless_hello(*hello, std::span(&peer, 1), unpaired);
  QV_FUZZ_CHECK(!checked);
  const auto kind = checked.error().kind;
  QV_FUZZ_CHECK(kind == qv::ErrorKind::Protocol || kind == qv::ErrorKind::VerificationFailed ||
                kind == qv::ErrorKind::CertInvalid);
  if (unpaired) QV_FUZZ_CHECK(kind == qv::ErrorKind::Protocol);
  auto caps = qv::ble::check_offered_files_caps(hello->files);
  if (!caps) QV_FUZZ_CHECK(caps.error().kind == qv::ErrorKind::Protocol);
  return 0;
}
