// The core's one error type. Every fallible core operation returns Result<T>;
// callers branch on `kind`, people read `text`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// A closed set of kinds, in this order: the order is part of the error-code
// contract and of the front end's `code` names (see kind_name).
enum class ErrorKind : std::uint8_t {
  NoAccount,
  AccountExists,
  InvalidArgument,
  UnknownDevice,
  CertInvalid,
  VerificationFailed,
  Transport,
  Protocol,
  Keystore,
  Cancelled,
  Io,
  Internal,
  NoRadioAvailable,
  BluetoothAdvertiserStuck,
  TransferVerificationFailed,
  PeerNotReachable,
  PeerNoApplicableRung,
  NoLiveBleControlWire,
  BleLinkOpenFailed,
  PathDecisionTimedOut,
  ControlLinkLost,
  RelayPeerOffline,
  DeviceOffline,
};

inline constexpr int kErrorKindCount = 23;

// True for the three kinds that carry no text (NoAccount, AccountExists, Cancelled).
constexpr bool kind_carries_text(ErrorKind k) {
  return k != ErrorKind::NoAccount && k != ErrorKind::AccountExists && k != ErrorKind::Cancelled;
}

struct QvError {
  ErrorKind kind = ErrorKind::Internal;
  std::string text;  // the detail; empty for kinds that carry none

  QvError() = default;
  QvError(ErrorKind k, std::string t = {}) : kind(k), text(kind_carries_text(k) ? std::move(t) : std::string{}) {}

  friend bool operator==(const QvError&, const QvError&) = default;
};

template <class T>
using Result = std::expected<T, QvError>;
using Status = std::expected<void, QvError>;

// `return qv::fail(ErrorKind::Io, "roster.bin: short read");`
inline std::unexpected<QvError> fail(ErrorKind k, std::string text = {}) {
  return std::unexpected<QvError>(QvError(k, std::move(text)));
}
inline std::unexpected<QvError> fail(QvError e) { return std::unexpected<QvError>(std::move(e)); }

// The kind's name as written in CommandError.code ("InvalidArgument").
std::string_view kind_name(ErrorKind k);

// The display form: "io error: {text}", "operation cancelled", ...
std::string format_qv_error(const QvError& e);

// The debug form: the kind's name, then ("text") for kinds that carry one.
std::string debug_qv_error(const QvError& e);

}  // namespace qv
