// The clipboard's shared state (`ClipState`, under "clip state lock"): the
// switch, the clock of the clip that owns the clipboard now, the two echo
// slots that keep a clip from bouncing between devices, and the remote file
// clips announced (pending) or staged. Also the clip content key the echo
// check compares. Pure; the caller holds the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/transfer/file_meta.h"

namespace qv::clipboard {

struct ClipEcho {
  crypto::Sha256Digest key{};
  std::int64_t seen_ms = 0;
};

struct ClipClock {
  std::int64_t ts_ms = 0;
  std::string origin_device;
  friend bool operator==(const ClipClock&, const ClipClock&) = default;
};

// A remote file clip announced and not yet staged (or, in the staged map,
// staged).
struct PendingClip {
  bool fetching = false;
  std::int64_t fetch_started_ms = 0;
  std::optional<std::int64_t> last_failure;
  std::string origin_device;
  std::vector<transfer::FileMeta> files;
  std::optional<std::vector<std::string>> rel_paths;
  std::int64_t clip_ts_ms = 0;
  // file id (32 lower-case hex) -> staged path
  std::map<std::string, std::filesystem::path> staged_files;
  std::uint64_t generation = 0;
  std::uint32_t attempts = 0;
  bool receiving = false;
};

struct ClipState {
  std::optional<ClipEcho> remote_echo;
  std::optional<ClipEcho> local_echo;
  std::optional<ClipClock> clock;
  std::map<std::string, PendingClip, std::less<>> pending;
  std::map<std::string, PendingClip, std::less<>> staged;
  std::uint64_t local_generation = 0;
  bool enabled = false;
};

// SHA-256 over "text", the text's length (u64 big-endian) and its bytes.
crypto::Sha256Digest text_clip_content_key(std::string_view text);
// SHA-256 over "files" and, per file, its name's length, the name, its size
// and its SHA-256 (zero while unknown): a file edited to the same size is
// another clip.
crypto::Sha256Digest file_clip_content_key(const std::vector<transfer::FileMeta>& files);

enum class EchoVerdict : std::uint8_t { Publish, Skip };

// Whether a local copy with content key `key` at `now_ms` is published: not
// when the same content arrived from another device, or was published from
// here, within `echo_ms`. Publishing moves the local echo, the generation and
// the clock.
EchoVerdict run_echo_check(ClipState& s, const crypto::Sha256Digest& key, std::int64_t now_ms,
                           std::string_view origin_device, std::uint64_t echo_ms);

// 30 s unless some file of the clip carries no digest yet and no byte has
// been asked for: then the long limit.
std::uint64_t pending_stall_limit(const PendingClip& clip, std::uint64_t stall_ms, std::uint64_t undigested_ms);
// The stall limit of a clip looked up in the pending map, then the staged one.
std::uint64_t clip_stall_limit(const ClipState& s, std::string_view clip_id, std::uint64_t stall_ms,
                               std::uint64_t undigested_ms);

// Whether some file's SHA-256 is still all zero.
bool has_undigested_file(const std::vector<transfer::FileMeta>& files);

}  // namespace qv::clipboard
