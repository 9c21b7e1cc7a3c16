/*
 * Turns a nearby error into its text and its core kind. The two switches are independent: one
 * formats the payload, the other groups the variants into the coarser ErrorKind, and the
 * conversion at the end joins them. A new variant needs a case in both, or it falls through to the
 * bare payload and Internal.
 */
#include "core/services/nearby/errors/nearby_error.h"

#include <fmt/format.h>

namespace qv::nearby {

namespace detail_nearby_error {

// The second placeholder directly follows the parenthesis, so a suffix must bring its own leading
// space or dash; an empty one leaves the sentence ending at the parenthesis.
constexpr std::string_view kNotReachable = "peer {} is not reachable right now (no LAN, BLE, or server route){}";

}  // namespace detail_nearby_error
using namespace detail_nearby_error;

std::string nearby_error_text(const NearbyError& e) {
  using K = NearbyErrorKind;
  switch (e.kind) {
    // These payloads pass through without a prefix, which lets exact matches work after
    // conversion: TransportFailure carrying kSignalPeerOffline becomes a Transport error with that
    // same text, so is_signal_peer_offline returns true. Adding words here would break that match.
    case K::Failed:
    case K::Rejected:
    case K::ProtocolViolation:
    case K::TransportFailure:
    case K::PathDecisionTimedOut:
    case K::ForcedPathUnavailable:
    case K::VerificationFailed:
    case K::CertRefused:
    case K::Declined:
      return e.a;
    case K::Bad: return "bad " + e.a;
    case K::UnknownSession: return "unknown session " + e.a;
    case K::TlsPinMismatch:
      return "data-plane TLS pin mismatch: presented cert != pairing-pinned fp (B-N.8)";
    case K::SendFinished: return "nearby send already finished";
    case K::BadLanCandidate: return fmt::format("bad LAN candidate '{}'", e.a);
    case K::NoLanCandidateConfirmed: return "no LAN candidate confirmed a data path";
    case K::NoFiles: return "no files in nearby send session";
    case K::UnknownDevice: return "unknown device " + e.a;
    case K::QuickShareEnded: return fmt::format("quick share with {} ended — ask for a new code", e.a);
    case K::KnownPeerOnStrangerPath:
      return fmt::format(
          "device {} has a known account binding but reached the stranger (candidates) path — closing without an "
          "unknown-peer NACK",
          e.a);
    // Both variants share one sentence and stay distinguishable only by the ErrorKind that
    // core_kind gives them.
    case K::PeerNotReachable:
    case K::RelayPeerOffline:
      // fmt::runtime turns off the compile-time check of the format string, so the arguments must
      // be kept in step with the placeholders in kNotReachable by hand.
      return fmt::format(fmt::runtime(kNotReachable), e.a, e.b);
    case K::ControlLinkLost:
      return fmt::format("peer {} is not reachable right now (the control link went silent mid-exchange)", e.a);
    case K::DeviceOffline:
      return fmt::format("peer {} is not reachable right now: this device has no network route at all", e.a);
    case K::NoRouteTried: return fmt::format("peer {} is not reachable right now: no route was even tried ({})", e.a, e.b);
    case K::BadSessionId: return "bad session id " + e.a;
    case K::Csprng: return "csprng: " + e.a;
    case K::UnauthenticatedUnknownPeer:
      return fmt::format("peer {} replied unknown-peer on an unauthenticated connection — ignored (AR-6); no data path",
                         e.a);
    case K::UnresolvedTransportId:
      return fmt::format("BLE transfer conn peer {} is an unresolved transport id (transient)", e.a);
    case K::NackDeferredMidTransfer:
      return fmt::format("device {} is mid-transfer — deferring the stale-pair unknown-peer NACK", e.a);
    case K::Kex: return "same-account KEX: " + e.a;
    case K::TrustLaneMismatch:
      return fmt::format("trust-lane mismatch: we opened the {} lane, the receiver serves {}", e.a, e.b);
    // Built from the shared constant so that code searching for kNoCertKexResponder keeps finding
    // it within this longer text.
    case K::NoKexResponder: return fmt::format("peer has {}", kNoCertKexResponder);
    case K::NoInternetConsent: return fmt::format("{} for this transfer", "no consent to send over the internet");
  }
  return e.a;
}

namespace detail_nearby_error {

// Many variants fold into one kind here, after which only the text tells them apart: Kex and
// SendFinished both become Protocol, Declined and NoInternetConsent both become Transport.
ErrorKind core_kind(NearbyErrorKind k) {
  using K = NearbyErrorKind;
  switch (k) {
    case K::Failed:
    case K::UnknownSession:
    case K::Rejected:
    case K::ProtocolViolation:
    case K::SendFinished:
    case K::BadLanCandidate:
    case K::QuickShareEnded:
    case K::KnownPeerOnStrangerPath:
    case K::BadSessionId:
    case K::Kex:
    case K::TrustLaneMismatch:
    case K::NoKexResponder:
      return ErrorKind::Protocol;
    case K::Bad:
    case K::NoFiles:
      return ErrorKind::InvalidArgument;
    case K::TlsPinMismatch:
    case K::CertRefused:
      return ErrorKind::CertInvalid;
    case K::NoLanCandidateConfirmed:
    case K::TransportFailure:
    case K::ForcedPathUnavailable:
    case K::UnauthenticatedUnknownPeer:
    case K::UnresolvedTransportId:
    case K::NackDeferredMidTransfer:
    case K::NoInternetConsent:
    case K::Declined:
      return ErrorKind::Transport;
    case K::PathDecisionTimedOut: return ErrorKind::PathDecisionTimedOut;
    case K::UnknownDevice: return ErrorKind::UnknownDevice;
    case K::PeerNotReachable: return ErrorKind::PeerNotReachable;
    case K::ControlLinkLost: return ErrorKind::ControlLinkLost;
    case K::RelayPeerOffline: return ErrorKind::RelayPeerOffline;
    case K::DeviceOffline: return ErrorKind::DeviceOffline;
    // The one route failure whose core kind has a different name; the other four keep theirs.
    case K::NoRouteTried: return ErrorKind::PeerNoApplicableRung;
    case K::VerificationFailed: return ErrorKind::VerificationFailed;
    case K::Csprng: return ErrorKind::Internal;
  }
  return ErrorKind::Internal;
}

}  // namespace detail_nearby_error
using namespace detail_nearby_error;

QvError nearby_error_to_core_error(NearbyError e) {
  using K = NearbyErrorKind;
  const ErrorKind kind = core_kind(e.kind);
  // For UnknownDevice this changes the message: payload "abc" yields "abc", while the display text
  // is "unknown device abc". For the other two the display text already equals the payload, so the
  // branch only moves the string instead of copying it.
  if (e.kind == K::PathDecisionTimedOut || e.kind == K::UnknownDevice || e.kind == K::VerificationFailed) {
    return QvError(kind, std::move(e.a));
  }
  return QvError(kind, nearby_error_text(e));
}

}  // namespace qv::nearby
