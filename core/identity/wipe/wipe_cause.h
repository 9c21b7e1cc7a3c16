// Why the local wipe runs: logged as its `cause`, and deciding whether the
// device-level preferences survive.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::identity {

enum class WipeCause : std::uint8_t {
  SignOut = 0,          // sign out everywhere, the wipe-account command, a self-revoking sign-out
  Delete = 1,           // account deletion
  Discard = 2,          // discarding an account that was never claimed
  RecoveryRefused = 3,  // the account recovery path
  ResetFailed = 4,      // the account reset path
  BootParked = 5,       // found revoked at core open
  Revoked = 6,          // revoked while running
};

// "sign_out", "delete", "discard", "recovery_refused", "reset_failed",
// "boot_parked", "revoked".
std::string_view wipe_cause_name(WipeCause cause);

// Discard, RecoveryRefused and ResetFailed keep the app settings, retention
// and clipboard preferences; every other cause resets them.
bool wipe_keeps_preferences(WipeCause cause);

}  // namespace qv::identity
