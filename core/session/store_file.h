// The one way the open reads a JSON store of the data folder, and the one way
// every store writes it back (through the core's atomic writer).
//
// Reading: a missing or unreadable file gives nothing, silently. A file that
// is read but does not decode is renamed "<name>.corrupt-<unix seconds>" with
// the warning "{name} unreadable; moved aside as {new name}", and gives
// nothing too: the store starts empty, and its next write cannot destroy what
// the unreadable file held. Blocking; call from a plain thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/identity/files/read_whole_file.h"

namespace qv::session {

// The whole file as text; nothing when it is missing or cannot be read.
std::optional<std::string> read_store_text(const std::filesystem::path& dir, std::string_view name);

// Renames dir/name to "<name>.corrupt-<now_secs>" and logs the warning under
// `log_target`. Returns the new name.
std::string move_store_aside(const std::filesystem::path& dir, std::string_view name, std::uint64_t now_secs,
                             std::string_view log_target);

// Reads dir/name and decodes it with `decode`; a decoding failure moves the
// file aside (above). Nothing for a missing, unreadable or undecodable file.
template <class T>
std::optional<T> load_store_file(const std::filesystem::path& dir, std::string_view name, std::uint64_t now_secs,
                                 std::string_view log_target,
                                 const std::function<std::expected<T, std::string>(std::string_view)>& decode) {
  // Decoded where it was read: a copy of it as a string would add the file's
  // size again to the open's peak memory (a history can run to megabytes).
  auto bytes = identity::read_whole_file(dir / std::string(name));
  if (!bytes) return std::nullopt;
  auto value = decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) {
    move_store_aside(dir, name, now_secs, log_target);
    return std::nullopt;
  }
  return std::optional<T>(std::move(*value));
}

// Writes `bytes` as dir/name through the atomic writer. Io "{what}: {}" with
// the system error on failure; the old file then stays.
Status write_store_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                        std::string_view what);

}  // namespace qv::session
