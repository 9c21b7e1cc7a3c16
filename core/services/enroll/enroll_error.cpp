/*
 * Turns an enrollment failure into display text and into the core's error. The two switches are
 * separate: one picks the wording, the other the broader core kind, and the conversion joins their
 * results. Several enrollment kinds share one core kind, so after the conversion only the text can
 * tell those apart.
 */
#include "core/services/enroll/enroll_error.h"

#include <fmt/format.h>

namespace qv::enroll {

std::string enroll_error_text(const EnrollError& e) {
  using K = EnrollErrorKind;
  switch (e.kind) {
    case K::NoAccount:
      return "no account provisioned";
    case K::AccountExists:
      return "an account is already provisioned";
    case K::Cancelled:
      return "enrollment join cancelled";
    case K::BadQr:
      return "enroll QR: " + e.detail;
    case K::InviteTargetNotDialable:
      return "invite target not dialable: the target has no Bluetooth handle; a LAN-only invite is not supported";
    // The detail is the port number as text, put into the sentence as it is.
    case K::PortInUse:
      return fmt::format(
          "could not open the add-device session on port {} — another app or a previous session may still be using "
          "it. Close it and try again.",
          e.detail);
    case K::LockedOut:
      return "enrollment locked out";
    case K::OfferAborted:
      return "offer aborted: " + e.detail;
    case K::CertDeviceMismatch:
      return "enroll credential cert.did != joiner device pubkey (B.9.4)";
    case K::LowOrderPoint:
      return "low-order X25519 point";
    // The other kinds show the raiser's detail unchanged, so an empty detail gives an empty text.
    default:
      return e.detail;
  }
}

QvError enroll_error_into_core_error(const EnrollError& e) {
  using K = EnrollErrorKind;
  // The switch has no default: a kind added to the enum without a case here would come out as
  // Internal.
  ErrorKind kind = ErrorKind::Internal;
  switch (e.kind) {
    case K::NoAccount:
      kind = ErrorKind::NoAccount;
      break;
    case K::AccountExists:
      kind = ErrorKind::AccountExists;
      break;
    case K::BadQr:
    case K::BadArgument:
    case K::OfferNotArmed:
    case K::InviteTargetNotDialable:
      kind = ErrorKind::InvalidArgument;
      break;
    case K::Io:
    case K::Link:
    case K::PortInUse:
      kind = ErrorKind::Transport;
      break;
    case K::LockedOut:
    case K::SasMismatch:
    case K::ProofFailed:
    // The peer ending the offer counts as a failed verification: detail "lockout" becomes
    // VerificationFailed with "offer aborted: lockout".
    case K::OfferAborted:
      kind = ErrorKind::VerificationFailed;
      break;
    case K::Cancelled:
      kind = ErrorKind::Cancelled;
      break;
    case K::SealFailed:
    case K::Internal:
      kind = ErrorKind::Internal;
      break;
    case K::CertDeviceMismatch:
    case K::LowOrderPoint:
      kind = ErrorKind::CertInvalid;
      break;
    case K::UnexpectedMessage:
    case K::BadState:
    case K::EnvelopeFormat:
    case K::Malformed:
    case K::InviteReply:
      kind = ErrorKind::Protocol;
      break;
  }
  return QvError(kind, enroll_error_text(e));
}

}  // namespace qv::enroll
