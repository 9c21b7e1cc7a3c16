// Back into an account on a device without one: with the recovery phrase and
// a one-time code the server's escrow opens and the account is installed,
// registered and checked against the account's key chain; with the phrase
// lost, a reset gives the handle a new account under a new key.
//
// Every operation blocks on the disk and the network: call from an offload
// thread. The one-time code is checked only by the server.
#pragma once

#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::recovery {

// Ask the server to send a code for a recovery, or a reset, to `handle`.
// Neither looks at the key store.
Status request_recovery_otp(session::CoreSession& core, std::string_view handle);
Status request_reset_code(session::CoreSession& core, std::string_view handle);

// The account id now installed (64 lower-case hex). In this order:
// InvalidArgument "invalid argument: {phrase fault}"; AccountExists; the
// client's and server's errors; VerificationFailed "recovery escrow did not
// open" (no escrow, or another phrase), "recovery: the server named a
// malformed account id" (nothing installed), "recovery could not be verified
// with the server: {}" (the installed account wiped again); the install's
// errors.
Result<std::string> recover_account(session::CoreSession& core, std::string_view handle, std::string_view otp_code,
                                    std::string_view phrase, std::string_view device_name,
                                    std::string_view device_type);

// After a recovered install: registers the device and, for an account whose
// key was rotated (account_id.bin exists), requires the served chain to end
// at the recovered key. A server that cannot be reached now, for an account
// never rotated, is a warning: the boot verbs check again.
Status verify_recovered_key_chain(session::CoreSession& core);

// Reset `handle` into a new account: new account and device keys, a fresh
// escrow, the old device's pairings forgotten. InvalidArgument
// "device_type must be one of [...], got \"...\""; AccountExists; the
// server's refusals and VerificationFailed "account reset: the server named
// account {}, not {}" with nothing installed; the local install's errors
// (the account then wiped again; the reset on the server stands).
Status reset_account(session::CoreSession& core, std::string_view handle, std::string_view code,
                     std::string_view device_name, std::string_view device_type);

}  // namespace qv::recovery
