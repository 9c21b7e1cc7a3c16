// The nearby service's own error: a closed set of variants with fixed English
// texts, handed to the rest of the core as a QvError through one conversion.
// The texts are protocol as much as display: the rung classifiers and the send
// ladder recognise failures by them, so they are matched byte for byte.
//
// Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/domain/error.h"

namespace qv::nearby {

// In declaration order; the number is the variant's position.
enum class NearbyErrorKind : std::uint8_t {
  Failed = 0,
  Bad = 1,
  UnknownSession = 2,
  Rejected = 3,
  ProtocolViolation = 4,
  TlsPinMismatch = 5,
  SendFinished = 6,
  BadLanCandidate = 7,
  NoLanCandidateConfirmed = 8,
  TransportFailure = 9,
  PathDecisionTimedOut = 10,
  ForcedPathUnavailable = 11,
  NoFiles = 12,
  UnknownDevice = 13,
  QuickShareEnded = 14,
  KnownPeerOnStrangerPath = 15,
  PeerNotReachable = 16,
  ControlLinkLost = 17,
  RelayPeerOffline = 18,
  DeviceOffline = 19,
  NoRouteTried = 20,
  BadSessionId = 21,
  VerificationFailed = 22,
  Csprng = 23,
  UnauthenticatedUnknownPeer = 24,
  UnresolvedTransportId = 25,
  NackDeferredMidTransfer = 26,
  Kex = 27,
  TrustLaneMismatch = 28,
  NoKexResponder = 29,
  CertRefused = 30,
  NoInternetConsent = 31,
  Declined = 32,
};

// One variant with its payload: `a` is the first text, `b` the second (the
// suffix of PeerNotReachable and RelayPeerOffline, the reasons of
// NoRouteTried, the served lane of TrustLaneMismatch). Variants without a
// payload ignore both.
struct NearbyError {
  NearbyErrorKind kind = NearbyErrorKind::Failed;
  std::string a;
  std::string b;
};

inline NearbyError nearby_error(NearbyErrorKind kind, std::string a = {}, std::string b = {}) {
  return NearbyError{kind, std::move(a), std::move(b)};
}

// The display text.
std::string nearby_error_text(const NearbyError& e);

// Kind per variant; the message is the display text, or the payload text
// alone for PathDecisionTimedOut, UnknownDevice and VerificationFailed.
QvError nearby_error_to_core_error(NearbyError e);

// `return nearby_fail(NearbyErrorKind::Kex, "bad ack eph_pub");`
inline std::unexpected<QvError> nearby_fail(NearbyErrorKind kind, std::string a = {}, std::string b = {}) {
  return std::unexpected(nearby_error_to_core_error(nearby_error(kind, std::move(a), std::move(b))));
}

// Texts other code of the service matches on.
inline constexpr std::string_view kNoCertKexResponder = "no cert-KEX responder on this rung";
inline constexpr std::string_view kNoSessionAckAfterRetransmits = "no session-ack after hello retransmits";
inline constexpr std::string_view kSignalPeerOffline = "signal: peer offline";
inline constexpr std::string_view kSignalNotConnected = "signal: not connected";

// The relay's word that the server could not reach the peer just now.
inline bool is_signal_peer_offline(const QvError& e) {
  return e.kind == ErrorKind::Transport && e.text == kSignalPeerOffline;
}

// This side's own signalling is between registrations: no relay for now.
inline bool is_signal_not_connected(const QvError& e) {
  return e.kind == ErrorKind::Transport && e.text == kSignalNotConnected;
}

}  // namespace qv::nearby
