/*
 * Builds clip records and converts them to and from JSON in two forms: a body, which carries only
 * the kind and payload, and a pull reply, which also carries the id, origin and time or a null
 * clip. Both forms share the payload writer and reader, so a payload member changed there changes
 * in both. Decoding parses strictly, picks members by position in a name table, and ends for a
 * pull reply in clip_record_of, which a caller holding a decoded body uses as well to supply the
 * missing fields.
 */
#include "core/services/clipboard/clip_record.h"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/lower_hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"
#include "core/services/clipboard/clipboard_timings.h"

namespace qv::clipboard {

namespace {

// An id is written as two hex digits per byte, so 16 bytes give 32 characters.
constexpr std::size_t kClipIdBytes = 16;

// Parse and shape failures all go through here and share one error form; an unknown kind has an
// error of its own.
ClipError clip_decode_error(std::string_view text) { return ClipError::seal("decode: " + std::string(text)); }

void append_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

// An absent list is written as null and an empty one as [], and read_opt_files keeps the two apart
// when reading back.
void append_clip_files(std::string& out, const std::optional<std::vector<transfer::FileMeta>>& files) {
  if (!files) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (i != 0) out += ',';
    out += transfer::file_meta_to_json_text((*files)[i]);
  }
  out += ']';
}

void append_rel_paths(std::string& out, const std::optional<std::vector<std::string>>& paths) {
  if (!paths) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < paths->size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, (*paths)[i]);
  }
  out += ']';
}

// The body's three payload members, after "kind".
void append_clip_payload(std::string& out, const std::optional<std::string>& text,
                         const std::optional<std::vector<transfer::FileMeta>>& files,
                         const std::optional<std::vector<std::string>>& rel_paths) {
  append_json_key(out, "text");
  append_opt_string(out, text);
  append_json_key(out, "files");
  append_clip_files(out, files);
  append_json_key(out, "rel_paths");
  append_rel_paths(out, rel_paths);
}

// A missing member (null pointer) and a JSON null both read as no value, while an empty string
// stays a present value. The two list readers below follow the same rule.
JsonRead<std::optional<std::string>> read_opt_string(const nlohmann::json* v, std::string_view what) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = json_string(*v, what);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

JsonRead<std::optional<std::vector<transfer::FileMeta>>> read_opt_files(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::vector<transfer::FileMeta>>{};
  auto arr = json_array(*v, "files");
  if (!arr) return std::unexpected(std::move(arr.error()));
  std::vector<transfer::FileMeta> out;
  out.reserve((*arr)->size());
  for (const auto& item : **arr) {
    auto meta = transfer::file_meta_from_json(item);
    // JsonRead carries its error as plain text, so only the text of the metadata error is passed
    // on. One bad entry fails the whole list.
    if (!meta) return std::unexpected(std::move(meta.error().text));
    out.push_back(std::move(*meta));
  }
  return std::optional<std::vector<transfer::FileMeta>>(std::move(out));
}

JsonRead<std::optional<std::vector<std::string>>> read_opt_paths(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>{};
  auto arr = json_array(*v, "rel_paths");
  if (!arr) return std::unexpected(std::move(arr.error()));
  std::vector<std::string> out;
  out.reserve((*arr)->size());
  for (const auto& item : **arr) {
    auto s = json_string(item, "rel_paths");
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Reads the three payload members into `body`.
std::optional<std::string> read_clip_payload(const nlohmann::json* text, const nlohmann::json* files,
                                             const nlohmann::json* rel_paths, ClipBody& body) {
  // Returns the error text, or nothing on success. The body is assigned only after all three
  // members have been read, so a failure leaves its payload untouched.
  auto t = read_opt_string(text, "text");
  if (!t) return std::move(t.error());
  auto f = read_opt_files(files);
  if (!f) return std::move(f.error());
  auto p = read_opt_paths(rel_paths);
  if (!p) return std::move(p.error());
  body.text = std::move(*t);
  body.files = std::move(*f);
  body.rel_paths = std::move(*p);
  return std::nullopt;
}

}  // namespace

// Must stay the inverse of the kind test in clip_record_of, or a record encoded here would be
// refused on decoding.
std::string_view clip_kind_name(ClipKind kind) { return kind == ClipKind::Files ? "files" : "text"; }

ClipResult<ClipRecord> new_text_clip(std::string_view origin_device, std::string text, std::int64_t ts_ms) {
  const auto id = crypto::random_array<kClipIdBytes>();
  ClipRecord r;
  r.clip_id = crypto::hex_lower(id);
  r.origin_device = std::string(origin_device);
  r.kind = ClipKind::Text;
  r.text = std::move(text);
  r.ts_ms = ts_ms;
  return r;
}

// Checks form only: text clips made by new_text_clip have ids of the same shape, so a match
// doesn't tell the kind. A matching id has no slash or dot and is therefore a single plain path
// component.
bool is_file_clip_id(std::string_view id) { return crypto::is_lower_hex(id, 2 * kClipIdBytes); }

// Leaves out the id, origin and time, which clip_record_of takes back as separate arguments.
ClipBody clip_body_of(const ClipRecord& record) {
  return ClipBody{std::string(clip_kind_name(record.kind)), record.text, record.files, record.rel_paths};
}

// Appends to out without clearing it. All four members are written each time, with null for an
// absent payload.
Status encode_clip_body(const ClipBody& body, std::string& out) {
  out += '{';
  append_json_key(out, "kind", true);
  append_json_string(out, body.kind);
  append_clip_payload(out, body.text, body.files, body.rel_paths);
  out += '}';
  return {};
}

std::optional<ClipError> clip_body_over_pull_limit(const ClipRecord& record) {
  std::string body;
  // Encodes the body for real to learn its size, since JSON escaping can make the text longer than
  // the strings it holds. A failed encode is reported as the largest possible size, so the caller
  // sees a refusal rather than a pass.
  if (!encode_clip_body(clip_body_of(record), body)) {
    return ClipError::payload_too_large(std::numeric_limits<std::size_t>::max(), kClipPullReplyMaxBytes);
  }
  // The limit is inclusive: a body of exactly kClipPullReplyMaxBytes is accepted.
  if (body.size() <= kClipPullReplyMaxBytes) return std::nullopt;
  return ClipError::payload_too_large(body.size(), kClipPullReplyMaxBytes);
}

Status encode_pull_reply(const std::optional<ClipRecord>& clip, std::string& out) {
  out += '{';
  append_json_key(out, "clip", true);
  if (!clip) {
    // No clip is still a complete reply, {"clip":null}, which decode_pull_reply turns into an
    // empty optional and not an error.
    out += "null}";
    return {};
  }
  out += '{';
  append_json_key(out, "clip_id", true);
  append_json_string(out, clip->clip_id);
  append_json_key(out, "origin_device");
  append_json_string(out, clip->origin_device);
  append_json_key(out, "ts_ms");
  out += std::to_string(clip->ts_ms);
  append_json_key(out, "kind");
  append_json_string(out, clip_kind_name(clip->kind));
  append_clip_payload(out, clip->text, clip->files, clip->rel_paths);
  // Closes the clip object and then the reply around it.
  out += "}}";
  return {};
}

ClipResult<ClipBody> decode_clip_body(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return clip_fail(clip_decode_error(doc.error()));
  static constexpr std::array<std::string_view, 4> kNames = {"kind", "text", "files", "rel_paths"};
  // Members come back in the order of kNames, so the indexes below must move with that list. Only
  // the first is dereferenced without a null check, matching the 1 passed here; the payload
  // readers accept null pointers.
  auto m = json_record(*doc, kNames, "clip body", 1);
  if (!m) return clip_fail(clip_decode_error(m.error()));
  auto kind = json_string(*(*m)[0], "kind");
  if (!kind) return clip_fail(clip_decode_error(kind.error()));
  ClipBody body;
  // The kind is kept as received, known or not; clip_record_of is where an unknown one is refused.
  body.kind = std::move(*kind);
  if (auto fault = read_clip_payload((*m)[1], (*m)[2], (*m)[3], body)) return clip_fail(clip_decode_error(*fault));
  return body;
}

ClipResult<ClipRecord> clip_record_of(ClipBody body, std::string clip_id, std::string origin_device,
                                      std::int64_t ts_ms) {
  ClipRecord r;
  // Exact, case-sensitive match. Only the kind is judged here, not whether the payload fits it:
  // "text" with a null text yields a record with no text, so readers must test the optional first,
  // as clip_history_entry_of does.
  if (body.kind == "text") {
    r.kind = ClipKind::Text;
  } else if (body.kind == "files") {
    r.kind = ClipKind::Files;
  } else {
    return clip_fail(ClipError::unknown_kind());
  }
  r.clip_id = std::move(clip_id);
  r.origin_device = std::move(origin_device);
  r.ts_ms = ts_ms;
  r.text = std::move(body.text);
  r.files = std::move(body.files);
  r.rel_paths = std::move(body.rel_paths);
  return r;
}

ClipResult<std::optional<ClipRecord>> decode_pull_reply(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return clip_fail(clip_decode_error(doc.error()));
  static constexpr std::array<std::string_view, 1> kReply = {"clip"};
  auto m = json_record(*doc, kReply, "pull reply");
  if (!m) return clip_fail(clip_decode_error(m.error()));
  const nlohmann::json& clip = *(*m)[0];
  if (clip.is_null()) return std::optional<ClipRecord>{};
  static constexpr std::array<std::string_view, 7> kNames = {"clip_id", "origin_device", "ts_ms",    "kind",
                                                             "text",    "files",         "rel_paths"};
  // The first four members are dereferenced directly below, matching the 4; the three payload
  // members may be absent.
  auto c = json_record(clip, kNames, "pulled clip", 4);
  if (!c) return clip_fail(clip_decode_error(c.error()));
  auto id = json_string(*(*c)[0], "clip_id");
  if (!id) return clip_fail(clip_decode_error(id.error()));
  auto origin = json_string(*(*c)[1], "origin_device");
  if (!origin) return clip_fail(clip_decode_error(origin.error()));
  auto ts = json_i64(*(*c)[2], "ts_ms");
  if (!ts) return clip_fail(clip_decode_error(ts.error()));
  auto kind = json_string(*(*c)[3], "kind");
  if (!kind) return clip_fail(clip_decode_error(kind.error()));
  ClipBody body;
  body.kind = std::move(*kind);
  if (auto fault = read_clip_payload((*c)[4], (*c)[5], (*c)[6], body)) return clip_fail(clip_decode_error(*fault));
  auto record = clip_record_of(std::move(body), std::move(*id), std::move(*origin), *ts);
  // Passed on without the "decode: " wrapping, so a caller can tell an unknown kind from malformed
  // JSON.
  if (!record) return clip_fail(std::move(record.error()));
  return std::optional<ClipRecord>(std::move(*record));
}

}  // namespace qv::clipboard
