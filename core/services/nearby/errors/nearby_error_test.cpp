/*
 * Pins the core kind and exact message that nearby_error_to_core_error gives for a selection of
 * variants, then checks one display text directly. Since other code recognises failures by these
 * texts, a changed word here means a changed contract, not just new wording.
 */
#include "core/services/nearby/errors/nearby_error.h"

#include <gtest/gtest.h>

namespace qv::nearby {
namespace {

TEST(NearbyError, ConversionKindsAndTexts) {
  using K = NearbyErrorKind;
  struct Case {
    NearbyError e;
    ErrorKind kind;
    std::string text;
  };
  // The rows cover the different ways a message is built: payload alone, fixed text, prefix plus
  // payload, and two payloads. PeerNotReachable and RelayPeerOffline show the shared sentence with
  // an empty suffix and with one that brings its own space and dash. Variants without a row, such
  // as Rejected, are not checked here.
  const std::vector<Case> cases = {
      {nearby_error(K::PathDecisionTimedOut, "nobody settled"), ErrorKind::PathDecisionTimedOut, "nobody settled"},
      {nearby_error(K::UnknownDevice, "abc"), ErrorKind::UnknownDevice, "abc"},
      {nearby_error(K::VerificationFailed, "sig"), ErrorKind::VerificationFailed, "sig"},
      {nearby_error(K::PeerNotReachable, "p"), ErrorKind::PeerNotReachable,
       "peer p is not reachable right now (no LAN, BLE, or server route)"},
      {nearby_error(K::RelayPeerOffline, "p", " — the relay reported x"), ErrorKind::RelayPeerOffline,
       "peer p is not reachable right now (no LAN, BLE, or server route) — the relay reported x"},
      {nearby_error(K::TrustLaneMismatch, "friend", "same-account"), ErrorKind::Protocol,
       "trust-lane mismatch: we opened the friend lane, the receiver serves same-account"},
      {nearby_error(K::NoKexResponder), ErrorKind::Protocol, "peer has no cert-KEX responder on this rung"},
      {nearby_error(K::Kex, "bad ack eph_pub"), ErrorKind::Protocol, "same-account KEX: bad ack eph_pub"},
      {nearby_error(K::NoRouteTried, "p", "a; b"), ErrorKind::PeerNoApplicableRung,
       "peer p is not reachable right now: no route was even tried (a; b)"},
      {nearby_error(K::Csprng, "EIO"), ErrorKind::Internal, "csprng: EIO"},
      {nearby_error(K::CertRefused, "rotation-heal: x"), ErrorKind::CertInvalid, "rotation-heal: x"},
      {nearby_error(K::NoFiles), ErrorKind::InvalidArgument, "no files in nearby send session"},
      {nearby_error(K::Declined, "the transfer was declined: Peer"), ErrorKind::Transport, "the transfer was declined: Peer"},
      {nearby_error(K::NoInternetConsent), ErrorKind::Transport, "no consent to send over the internet for this transfer"},
      {nearby_error(K::DeviceOffline, "p"), ErrorKind::DeviceOffline,
       "peer p is not reachable right now: this device has no network route at all"},
      {nearby_error(K::ControlLinkLost, "p"), ErrorKind::ControlLinkLost,
       "peer p is not reachable right now (the control link went silent mid-exchange)"},
      {nearby_error(K::BadLanCandidate, "x"), ErrorKind::Protocol, "bad LAN candidate 'x'"},
      {nearby_error(K::Bad, "thing"), ErrorKind::InvalidArgument, "bad thing"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected text, as the loop alone would not show which case
    // broke.
    SCOPED_TRACE(c.text);
    // The conversion takes its argument by value and may move the payload out; it works on a copy
    // here, so the row stays intact.
    const QvError got = nearby_error_to_core_error(c.e);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
  }
  // The display text of the payload-only variants still is the payload.
  EXPECT_EQ(nearby_error_text(nearby_error(K::UnknownDevice, "abc")), "unknown device abc");
}

}  // namespace
}  // namespace qv::nearby
