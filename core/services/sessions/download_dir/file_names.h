// Names of received files: what a sender's name may become on this disk, the
// program's own state-file names a received file never takes, and the
// numbered form " (n)" that keeps an existing file. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sessions {

// The last path component of `sent` (a trailing "/" ignored), or none when it
// is empty, ".", "..", or not valid UTF-8. "../../etc/x.txt" gives "x.txt".
std::optional<std::string> sanitize_file_name(std::string_view sent);

// One of the 22 state-file names of the data folder, or a name beginning with
// "friend_devices.": a received file of that name always gets a number.
bool is_protected_store_name(std::string_view name);

// "report (2).pdf", "archive.tar (2).gz", ".profile (2)", "README (2)": the
// extension is the text after the last dot unless that dot leads the name.
// `n` is written as a signed decimal (the millisecond stamp of the last
// resort may be any value).
std::string numbered_file_name(std::string_view name, std::int64_t n);

}  // namespace qv::sessions
