/*
 * Turns a recovery failure into display text or a QvError; the QvError mapping takes its text from
 * the display function for each kind but Server and Invalid, so rewording a message there changes
 * both.
 */
#include "core/services/recovery/recovery_error.h"

#include <fmt/format.h>

namespace qv::recovery {

std::string format_recovery_error(const RecoveryError& e) {
  switch (e.kind) {
    case RecoveryError::Kind::Server: return wires::server_api_error_text(e.server);
    case RecoveryError::Kind::Invalid: return e.text;
    case RecoveryError::Kind::EscrowDidNotOpen: return "recovery escrow did not open";
    case RecoveryError::Kind::Wrap: return fmt::format("recovery wrap: {}", format_qv_error(e.inner));
    case RecoveryError::Kind::AccountMismatch:
      return fmt::format("account reset: the server named account {}, not {}", e.text, e.expected);
  }
  // Reached only if kind holds a value outside the enum, since each case returns.
  return "recovery escrow did not open";
}

QvError recovery_error_to_core_error(const RecoveryError& e) {
  switch (e.kind) {
    case RecoveryError::Kind::Server: return wires::server_error_to_core_error(e.server);
    case RecoveryError::Kind::Invalid: return {ErrorKind::InvalidArgument, e.text};
    case RecoveryError::Kind::Wrap: return {ErrorKind::Internal, format_recovery_error(e)};
    case RecoveryError::Kind::EscrowDidNotOpen:
    // Breaking out shares the return below, so a kind outside the enum also ends as
    // VerificationFailed.
    case RecoveryError::Kind::AccountMismatch: break;
  }
  return {ErrorKind::VerificationFailed, format_recovery_error(e)};
}

}  // namespace qv::recovery
