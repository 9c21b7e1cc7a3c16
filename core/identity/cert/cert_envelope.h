// The certificate envelope: how a device certificate travels inside a control
// message (deviceCert of session-hello, session-ack and session-resume):
// unpadded base64url of the body length (4 bytes, big-endian), the body and the
// 64-byte signature. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"

namespace qv::identity {

std::string encode_cert_envelope(const SignedCertBody& cert);

// The body and signature, or CertInvalid: "cert not base64url", "cert envelope
// too short" (fewer than 68 bytes), "cert envelope length mismatch". The
// certificate itself is not checked: verify_device_cert does that.
Result<SignedCertBody> decode_cert_envelope(std::string_view text);

}  // namespace qv::identity
