// The app PIN: a local secret that locks the application's own window. Only a
// salted Argon2id hash is kept (in AppPrefs.pin); failed checks are counted
// and, from the sixth in a row, lock every check for 30, 60, 120, 240, 480 and
// then 900 seconds. The count and lock are stored, so a restart keeps them.
//
// All three changing operations block (the hash takes tens of milliseconds,
// the file write two fsyncs): call from a plain thread. The hash is never
// computed under "app settings lock".
#pragma once

#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::session {

class CoreSession;

inline constexpr std::size_t kAppPinMinBytes = 4;
inline constexpr std::size_t kAppPinMaxBytes = 64;

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes over the PIN's bytes
// as given; 64 lower-case hex digits. Internal "app pin kdf: {}".
Result<std::string> app_pin_kdf(std::string_view pin, crypto::ByteView salt16);

bool app_pin_set(CoreSession& core);

// Replaces the PIN (no old PIN asked for; the count and lock start over).
// Errors: InvalidArgument "app PIN must be 4..=64 characters" (UTF-8 bytes);
// InvalidArgument "app-pin-locked: retry in {n}s" while a lock-out runs (a
// new PIN would otherwise end the lock-out); Internal "app pin kdf: {}"; the
// settings update's "encode app settings: {}" / "write app settings: {}".
Status set_app_pin(CoreSession& core, std::string_view pin);

// Removes the PIN; succeeds (writing and notifying) also when none is set.
// Refused with "app-pin-locked: retry in {n}s" while a lock-out runs.
Status clear_app_pin(CoreSession& core);

// Checks `pin`. The attempt is counted and stored before the candidate is
// examined; a match resets the count. Result: whether it matched. Errors:
// InvalidArgument "app-pin-not-set: no app PIN on this device";
// InvalidArgument "app-pin-locked: retry in {n}s" (even for the right PIN);
// Io "app pin: record attempt: {}" when the counted attempt cannot be
// written (a full disk must not reset the count); Internal "encode app
// settings: {}", "app pin salt decode: {}", "app pin kdf: {}".
Result<bool> verify_app_pin(CoreSession& core, std::string_view pin);

}  // namespace qv::session
