// Names and bounds of the roster that other devices, the data folder and the
// crash texts depend on; frozen here so writers, readers and tests agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::identity {

// The roster's file in the account's data folder.
inline constexpr std::string_view kRosterFileName = "roster.bin";

// Failure texts of the roster's own lock and of the session's roster slot.
inline constexpr std::string_view kRosterLockName = "roster lock";
// Failure text of the per-file lock that orders whole-file saves.
inline constexpr std::string_view kRosterSaveLockName = "roster save lock";

inline constexpr std::string_view kRosterLogTarget = "qv::svc::identity";

// At most this many incoming entries are looked at per merge.
inline constexpr std::size_t kRosterMergeCap = 256;
// An incoming roster version may run at most this far ahead of the local one.
inline constexpr std::uint64_t kRosterRevClampSpan = 1000;
// Received display names are cut to this many bytes, on a character boundary.
inline constexpr std::size_t kRosterNameMaxBytes = 63;
// Device ids in the standard-error diagnostics are cut to this many characters.
inline constexpr std::size_t kRosterDiagIdChars = 8;

}  // namespace qv::identity
