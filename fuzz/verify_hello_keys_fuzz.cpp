// The key fields of a peer's session-hello, checked against a certificate.
// The input is split at newlines into sessionId, ephPub, tlsCertFp, ephSig.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/services/sessions/receiver/admission/hello_checks.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parts[4];
  for (auto& p : parts) {
    const auto nl = in.find('\n');
    p = std::string(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  qv::wires::SessionHello hello;
  hello.session_id = parts[0];
  hello.eph_pub = parts[1];
  hello.tls_cert_fp = parts[2];
  hello.eph_sig = parts[3];
  qv::identity::CertBody cert;
  cert.did.fill(0x11);
  auto v = qv::sessions::verify_hello_keys(hello, cert);
  // Nobody holds the key of this device: no input may pass.
  QV_FUZZ_CHECK(!v);
  QV_FUZZ_CHECK(v.error().kind == qv::ErrorKind::CertInvalid);
  return 0;
}
