// The one all-or-nothing whole-file writer of the core. Every store and
// identity file is replaced through it: the bytes go to a fresh temporary
// sibling, reach stable storage, are renamed over the target, and the folder
// is flushed so that a power loss cannot undo a write already reported.
//
// Temporary name: "." + target name + ".tmp." + process id + "." + a number
// below 10^9 that strictly increases within the process (the wall clock's
// nanoseconds, pushed past the last one handed out), so two writers in one
// process never share, remove or rename each other's half-written file.
//
// Blocks on the disk (two fsyncs): call from a plain thread or the blocking
// pool. Thread-safe; writers of one target order themselves (each store holds
// its write lock across encode and write, so the file holds the latest change).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"

namespace qv::platform {

// The step of write_atomic that failed.
enum class WriteStep : std::uint8_t { RemoveStale, Create, Write, Sync, Close, Rename };

struct WriteAtomicError {
  WriteStep step = WriteStep::Create;
  int err = 0;  // errno
  // The operating system's text for `err` ("No such file or directory").
  std::string text() const;
};

// Replaces `target` with `bytes`, mode 0600. On any failure the temporary file
// is removed and `target` keeps its old content. A failed flush of the folder
// after the rename is logged (warn, "qv::platform::files") and not returned:
// the new file is in place.
std::expected<void, WriteAtomicError> write_atomic(const std::filesystem::path& target, crypto::ByteView bytes);

// The temporary name write_atomic would use now for a target named `name`
// ("store" when `name` is empty or not valid UTF-8). Each call draws a new one.
std::string atomic_temp_name(std::string_view name);

// When `file_name` is a temporary name of write_atomic ("." name ".tmp." pid
// "." digits), the process id in it.
std::optional<pid_t> atomic_temp_owner(std::string_view file_name);

// True when process `pid` exists (signal 0 succeeds or is refused with EPERM).
bool process_alive(pid_t pid);

// Which process a leftover belongs to, told apart from a later process that
// got the same id: the id together with the process's start time.

// The start time of process `pid` in clock ticks after boot (the 22nd field
// of /proc/<pid>/stat), or nothing when it is gone or cannot be read.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// What became of the process that left something under its id and start time.
enum class OwnerState : std::uint8_t {
  Running,  // that very process still runs
  Gone,     // no process has the id, or another one does
  Unknown,  // a process has the id but its start time cannot be read
};
// `started`: none for a leftover that carries no start time; then a process
// with the id counts as Running.
OwnerState owner_state(pid_t pid, std::optional<std::uint64_t> started);

// This process as a leftover's name carries it: "{pid}-t{start ticks}", or
// "{pid}" alone when its start time cannot be read.
std::string own_owner_tag();

// The owner at the head of `text` (an owner tag, then "-" and anything):
// its id, and its start time when the tag has one.
struct OwnerTag {
  pid_t pid = 0;
  std::optional<std::uint64_t> started;
};
std::optional<OwnerTag> parse_owner_tag(std::string_view text);


// Removes from `folder` every temporary file of write_atomic whose process is
// not alive (`only_dead`; files of other users are kept too) or every one
// (`only_dead` false: the local wipe); with `target` given, only those of
// that target name. Entries are examined with lstat and never followed; only
// regular files and links themselves are removed. Returns how many.
std::size_t remove_atomic_temps(const std::filesystem::path& folder, bool only_dead, std::string_view target = {});

}  // namespace qv::platform
