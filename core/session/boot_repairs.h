// What the open repairs of an earlier run's leftovers. None can fail the open.
// Blocking on the disk; run on the open's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qv::session {

class CoreSession;

inline constexpr std::string_view kScratchPrefix = "qv-dataplane-";
inline constexpr std::uint64_t kScratchMaxAgeSecs = 3600;

// Removes the clipboard staging folder "clipboard" of the data folder; errors ignored.
void remove_clipboard_staging(const std::filesystem::path& data_dir);

// Removes from `parent` the data-plane scratch entries of other processes:
// at once those named after a process and its start time ("qv-dataplane-
// <pid>-t<start>-…") whose process is gone or whose id another process now
// has; those named by a process id alone when they were last modified
// `kScratchMaxAgeSecs` or more before `now_secs`. Entries are examined with lstat and never followed;
// entries of other users, links, and those whose process is still alive
// (a running instance's scratch) are kept. Logs "reclaimed data-plane scratch
// dirs left by a prior run" with `removed` when it removed any; returns how many.
std::size_t reclaim_dataplane_scratch(const std::filesystem::path& parent, std::uint64_t now_secs, pid_t own_pid);

// Re-signs a "mobile" or "Tablet" self certificate as "desktop" (updating the
// own roster entry), then publishes "device.<id>.device_type" and
// "device.<id>.os" = "linux". Skipped without an identity and on a revoked
// device (`revoked`).
void heal_device_type_and_publish(CoreSession& core, bool revoked);

// The wipe at boot of a device found revoked: marks it revoked, tears down,
// wipes the account files, mints a fresh nearby identity. A failed wipe
// clears the mark again (unless it was set before) and logs "revoked device
// wipe at boot failed — retried at next boot".
void wipe_revoked_device_at_boot(CoreSession& core);

}  // namespace qv::session
