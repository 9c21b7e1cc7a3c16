/*
 * Maps a wipe cause to its log name and to whether preferences survive, with two pure switches
 * that list each cause by name.
 */
#include "core/identity/wipe/wipe_cause.h"

namespace qv::identity {

std::string_view wipe_cause_name(WipeCause cause) {
  switch (cause) {
    case WipeCause::SignOut: return "sign_out";
    case WipeCause::Delete: return "delete";
    case WipeCause::Discard: return "discard";
    case WipeCause::RecoveryRefused: return "recovery_refused";
    case WipeCause::ResetFailed: return "reset_failed";
    case WipeCause::BootParked: return "boot_parked";
    case WipeCause::Revoked: return "revoked";
  }
  // Reached only by a value outside the enumerators, such as a cast from 7.
  return "unknown";
}

bool wipe_keeps_preferences(WipeCause cause) {
  switch (cause) {
    case WipeCause::Discard:
    case WipeCause::RecoveryRefused:
    case WipeCause::ResetFailed:
      return true;
    case WipeCause::SignOut:
    case WipeCause::Delete:
    case WipeCause::BootParked:
    case WipeCause::Revoked:
      return false;
  }
  // A value outside the enumerators counts as a cause that resets the preferences.
  return false;
}

}  // namespace qv::identity
