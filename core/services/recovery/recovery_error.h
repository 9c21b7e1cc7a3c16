// The error of the recovery server calls (escrow fetch, upload, reset), its
// display text and the QvError a caller outside them sees. Plain values;
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::recovery {

inline constexpr std::string_view kRecoveryLogTarget = "qv::svc::recovery";

struct RecoveryError {
  enum class Kind : std::uint8_t { Server, Invalid, EscrowDidNotOpen, Wrap, AccountMismatch };
  Kind kind = Kind::EscrowDidNotOpen;
  wires::ServerApiError server;  // Server
  QvError inner;                 // Wrap
  std::string text;              // Invalid: the text; AccountMismatch: the server's account id
  std::string expected;          // AccountMismatch: the id this device asked for

  static RecoveryError of(wires::ServerApiError e) { return {Kind::Server, std::move(e), {}, {}, {}}; }
  static RecoveryError invalid(std::string text) { return {Kind::Invalid, {}, {}, std::move(text), {}}; }
  static RecoveryError did_not_open() { return {}; }
  static RecoveryError wrap(QvError e) { return {Kind::Wrap, {}, std::move(e), {}, {}}; }
  static RecoveryError mismatch(std::string server_id, std::string expected_id) {
    return {Kind::AccountMismatch, {}, {}, std::move(server_id), std::move(expected_id)};
  }
};

template <class T>
using RecoveryResult = std::expected<T, RecoveryError>;

// "recovery escrow did not open", "recovery wrap: {inner display}", "account
// reset: the server named account {server}, not {expected}", the server
// error's display, or the Invalid text.
std::string format_recovery_error(const RecoveryError& e);

// Server: as server_error_to_core_error; Invalid: InvalidArgument;
// EscrowDidNotOpen and AccountMismatch: VerificationFailed with the display;
// Wrap: Internal with the display.
QvError recovery_error_to_core_error(const RecoveryError& e);

}  // namespace qv::recovery
