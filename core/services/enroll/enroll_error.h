// EnrollError: every failure of adding a device or inviting one into an
// account, as one kind and its detail, and how it becomes the core's QvError
// when it leaves the enrollment code. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/domain/error.h"

namespace qv::enroll {

enum class EnrollErrorKind : std::uint8_t {
  NoAccount,
  AccountExists,
  BadQr,
  BadArgument,
  OfferNotArmed,
  InviteTargetNotDialable,
  Io,
  Link,
  PortInUse,
  LockedOut,
  SasMismatch,
  ProofFailed,
  OfferAborted,
  Cancelled,
  SealFailed,
  Internal,
  CertDeviceMismatch,
  LowOrderPoint,
  UnexpectedMessage,
  BadState,
  EnvelopeFormat,
  Malformed,
  InviteReply,
};

// `detail`: the raiser's text for the kinds that carry one; the peer's reason
// for OfferAborted, the port number for PortInUse; ignored by the kinds whose
// text is fixed.
struct EnrollError {
  EnrollErrorKind kind = EnrollErrorKind::Internal;
  std::string detail;

  friend bool operator==(const EnrollError&, const EnrollError&) = default;
};

// The error's own display text (also for the kinds that carry none into the
// QvError: "no account provisioned", "an account is already provisioned",
// "enrollment join cancelled").
std::string enroll_error_text(const EnrollError& e);

QvError enroll_error_into_core_error(const EnrollError& e);

// `return enroll_fail(EnrollErrorKind::Malformed, "enroll line too long");`
inline std::unexpected<QvError> enroll_fail(EnrollErrorKind kind, std::string detail = {}) {
  return std::unexpected<QvError>(enroll_error_into_core_error(EnrollError{kind, std::move(detail)}));
}

}  // namespace qv::enroll
