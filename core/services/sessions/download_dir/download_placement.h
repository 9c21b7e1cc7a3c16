// Moving a verified staging file into the download folder under a free name,
// without ever replacing what is there: a same-named file, a file that
// appears meanwhile, or a link someone planted. Blocking file-system work:
// call from a plain thread or the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/domain/error.h"

namespace qv::sessions {

// How many numbered names " (2)" .. " (999)" are tried before the millisecond
// stamp.
inline constexpr int kLastNumberedName = 999;

// Moves `staging` to `folder`/`name` (a name sanitize_file_name gave), or to
// the first free numbered form, or past 999 to the form carrying `now_ms()`.
// Protected state-file names start at " (2)". A name counts as taken when
// anything is there (lstat: a dangling link too); the move itself never
// replaces (renameat2 RENAME_NOREPLACE), and a name taken between the check
// and the move moves on to the next number. Across file systems the file is
// copied as copy_into_new_file does and the source removed. Gives the final
// path; Io with the system's text when the move fails ("Permission denied").
Result<std::filesystem::path> place_in_download_dir(const std::filesystem::path& staging,
                                                    const std::filesystem::path& folder, std::string_view name,
                                                    const std::function<std::int64_t()>& now_ms);

// Moves `staging` to exactly `dst` (a consumer's own destination), never
// replacing anything there. Io with the system's text ("File exists").
Status move_without_replacing(const std::filesystem::path& staging, const std::filesystem::path& dst);

// The copy half of the move: the bytes go to a new file under the atomic
// writer's temporary name beside `dst` (write_atomic.h), are synced, and only
// then take the name `dst`, never replacing anything there (a link there is
// not followed), so `dst` never shows a partial copy. A failed copy removes
// its temporary file; one left by a killed process is removed by
// remove_atomic_temps (the download folder's set-up runs it). Io with the
// system's text; a taken `dst` gives "File exists".
Status copy_into_new_file(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace qv::sessions
