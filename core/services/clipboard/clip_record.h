// One clip as the clipboard holds it (`ClipRecord`), and the two plaintexts
// that travel sealed between an account's devices: the body of an update
// (`ClipBody`) and the answer to a pull (`ClipPullReply`). Both are compact
// JSON with a fixed member order, byte for byte what every device writes.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/clipboard/clip_error.h"
#include "core/transfer/file_meta.h"

namespace qv::clipboard {

enum class ClipKind : std::uint8_t { Text, Files };

// "text" or "files".
std::string_view clip_kind_name(ClipKind kind);

struct ClipRecord {
  std::string clip_id;
  std::string origin_device;
  ClipKind kind = ClipKind::Text;
  std::optional<std::string> text;
  std::optional<std::vector<transfer::FileMeta>> files;
  std::optional<std::vector<std::string>> rel_paths;
  std::int64_t ts_ms = 0;
  friend bool operator==(const ClipRecord&, const ClipRecord&) = default;
};

// The plaintext of an update. `kind` is kept as written so that a receiver
// can tell an unknown kind from a malformed body.
struct ClipBody {
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::vector<transfer::FileMeta>> files;
  std::optional<std::vector<std::string>> rel_paths;
  friend bool operator==(const ClipBody&, const ClipBody&) = default;
};

// A text clip made here: a fresh id of 16 random bytes in lower-case hex.
ClipResult<ClipRecord> new_text_clip(std::string_view origin_device, std::string text, std::int64_t ts_ms);

// Whether `id` is 32 lower-case hexadecimal characters: the only ids that
// may name a folder (file clips carry nothing else).
bool is_file_clip_id(std::string_view id);

ClipBody clip_body_of(const ClipRecord& record);

// {"kind":…,"text":…,"files":…,"rel_paths":…}, appended to `out`.
Status encode_clip_body(const ClipBody& body, std::string& out);
// A clip's body must fit a pull reply (kClipPullReplyMaxBytes): the
// payload_too_large refusal when it does not, nothing when it does.
std::optional<ClipError> clip_body_over_pull_limit(const ClipRecord& record);
// {"clip":null} or {"clip":{"clip_id",…,"rel_paths"}}, appended to `out`.
Status encode_pull_reply(const std::optional<ClipRecord>& clip, std::string& out);

// The object form (members in any order, unknown ones skipped, "kind"
// required) or the four-value array form. Failures are Seal "decode: …".
ClipResult<ClipBody> decode_clip_body(std::string_view text);
// A pull answer; nothing when it carries no clip. A clip of an unknown kind is
// UnknownKind; other failures are Seal "decode: …".
ClipResult<std::optional<ClipRecord>> decode_pull_reply(std::string_view text);

// The record a received update describes (UnknownKind for a kind other than
// "text" and "files").
ClipResult<ClipRecord> clip_record_of(ClipBody body, std::string clip_id, std::string origin_device,
                                      std::int64_t ts_ms);

}  // namespace qv::clipboard
