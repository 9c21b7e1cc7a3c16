// The error of nearby pairing: a kind the pairing code branches on and the text
// the user and the peer's logs read. It becomes a QvError at the edge of the
// pairing service (into_qv_error).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/domain/error.h"
#include "core/platform/runtime/task_result.h"

namespace qv::wires::pairing {

enum class PairingErrorKind : std::uint8_t {
  Transport,
  LineTooLong,
  Decode,
  Internal,
  Field,
  Verification,
  Cancelled,
  TooManyConcurrent,
  DuplicatePairingId,
  ListenerMissing,
  UnknownPairing,
  Protocol,
};

struct PairingError {
  PairingErrorKind kind = PairingErrorKind::Internal;
  std::string text;
  friend bool operator==(const PairingError&, const PairingError&) = default;
};

template <class T>
using PairingResult = std::expected<T, PairingError>;

inline std::unexpected<PairingError> pairing_fail(PairingErrorKind k, std::string text) {
  return std::unexpected<PairingError>(PairingError{k, std::move(text)});
}

inline constexpr std::string_view kCancelledText = "nearby pairing: cancelled";

inline PairingError cancelled_error() { return PairingError{PairingErrorKind::Cancelled, std::string(kCancelledText)}; }

// Transport, LineTooLong → Protocol, Decode → Protocol, Internal, Field →
// Protocol, Verification → VerificationFailed, Cancelled (no text), the
// registry and listener refusals and Protocol → Protocol.
QvError into_qv_error(const PairingError& e);

}  // namespace qv::wires::pairing

namespace qv {

// A pairing step that throws, where it leaves the runtime (with_timeout), is
// an Internal failure of the step.
template <>
struct TaskFailureError<wires::pairing::PairingError> {
  static wires::pairing::PairingError make(std::string text) {
    return wires::pairing::PairingError{wires::pairing::PairingErrorKind::Internal, std::move(text)};
  }
};

}  // namespace qv
