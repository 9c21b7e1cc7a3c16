#include "core/services/clipboard/clip_state.h"

#include <algorithm>

#include "core/domain/crypto/sha256.h"

namespace qv::clipboard {

namespace {

void key_append_u64(crypto::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void key_append_text(crypto::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

bool echo_holds(const std::optional<ClipEcho>& echo, const crypto::Sha256Digest& key, std::int64_t now_ms,
                std::uint64_t echo_ms) {
  if (!echo || echo->key != key) return false;
  const std::uint64_t age = now_ms > echo->seen_ms ? static_cast<std::uint64_t>(now_ms - echo->seen_ms) : 0;
  return age <= echo_ms;
}

}  // namespace

crypto::Sha256Digest text_clip_content_key(std::string_view text) {
  crypto::Bytes in;
  in.reserve(12 + text.size());
  key_append_text(in, "text");
  key_append_u64(in, text.size());
  key_append_text(in, text);
  return crypto::sha256_digest(in);
}

crypto::Sha256Digest file_clip_content_key(const std::vector<transfer::FileMeta>& files) {
  crypto::Bytes in;
  key_append_text(in, "files");
  for (const auto& f : files) {
    key_append_u64(in, f.file_name.size());
    key_append_text(in, f.file_name);
    key_append_u64(in, f.size);
    in.insert(in.end(), f.sha256.begin(), f.sha256.end());
  }
  return crypto::sha256_digest(in);
}

EchoVerdict run_echo_check(ClipState& s, const crypto::Sha256Digest& key, std::int64_t now_ms,
                           std::string_view origin_device, std::uint64_t echo_ms) {
  if (echo_holds(s.remote_echo, key, now_ms, echo_ms)) return EchoVerdict::Skip;
  if (echo_holds(s.local_echo, key, now_ms, echo_ms)) return EchoVerdict::Skip;
  s.local_echo = ClipEcho{key, now_ms};
  ++s.local_generation;
  s.clock = ClipClock{now_ms, std::string(origin_device)};
  return EchoVerdict::Publish;
}

bool has_undigested_file(const std::vector<transfer::FileMeta>& files) {
  return std::ranges::any_of(files, [](const transfer::FileMeta& f) {
    return std::ranges::all_of(f.sha256, [](std::uint8_t b) { return b == 0; });
  });
}

std::uint64_t pending_stall_limit(const PendingClip& clip, std::uint64_t stall_ms, std::uint64_t undigested_ms) {
  return !clip.receiving && has_undigested_file(clip.files) ? undigested_ms : stall_ms;
}

std::uint64_t clip_stall_limit(const ClipState& s, std::string_view clip_id, std::uint64_t stall_ms,
                               std::uint64_t undigested_ms) {
  if (auto it = s.pending.find(clip_id); it != s.pending.end()) {
    return pending_stall_limit(it->second, stall_ms, undigested_ms);
  }
  if (auto it = s.staged.find(clip_id); it != s.staged.end()) {
    return pending_stall_limit(it->second, stall_ms, undigested_ms);
  }
  return stall_ms;
}

}  // namespace qv::clipboard
