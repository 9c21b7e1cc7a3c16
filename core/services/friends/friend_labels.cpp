/*
 * Cleans and checks the labels a user puts on a friend, writes the label store as JSON and trims a
 * device access list to its limits. A nickname is first made valid UTF-8, then filtered code point
 * by code point, trimmed, and only then measured. checked_friend_label joins these steps with the
 * preset check and returns an error, a label, or an empty optional when nothing is left to keep.
 */
#include "core/services/friends/friend_labels.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/json_object_writer.h"
#include "core/domain/utf8.h"
#include "core/services/friends/synced_contact.h"

namespace qv::friends {
namespace detail_friend_labels {

// The code point of the well-formed sequence of `n` bytes at `s[i]`.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t n) {
  // The step through unsigned char stops bytes from 0x80 up being sign-extended where char is
  // signed. For example, C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  if (n == 1) return b(0);
  if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// U+200D, the joiner inside many emoji, is not in these ranges and stays.
bool dropped_from_nickname(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::size_t char_count(std::string_view s) {
  std::size_t chars = 0;
  // Counts code points, not bytes. The minimum step of 1 guarantees that the loop ends even if a
  // sequence length of 0 is reported.
  for (std::size_t i = 0; i < s.size(); ++chars) i += std::max<std::size_t>(1, utf8_sequence_length(s, i));
  return chars;
}

// An empty text passes here, so the caller sorts it out beforehand as "no preset".
bool preset_ok(std::string_view p) {
  return p.size() <= kAvatarPresetMaxBytes &&
         std::ranges::all_of(p, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace detail_friend_labels

using namespace detail_friend_labels;

std::string clean_nickname(std::string_view text) {
  // Must come first: code_point_at reads all n bytes of a sequence without checking them.
  const std::string valid = to_valid_utf8(text);
  std::string kept;
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t n = std::max<std::size_t>(1, utf8_sequence_length(valid, i));
    if (!dropped_from_nickname(code_point_at(valid, i, n))) kept.append(valid, i, n);
    i += n;
  }
  // Trimming follows the filter because a dropped control can expose white space: U+0001, space,
  // "An" becomes " An" and then "An".
  return std::string(trim_unicode_space(kept));
}

std::expected<std::optional<FriendLabel>, ContactStoreError> checked_friend_label(
    const std::optional<std::string>& nickname, const std::optional<std::string>& avatar_preset) {
  FriendLabel label;
  if (nickname) {
    std::string clean = clean_nickname(*nickname);
    // The limit applies to the cleaned text, so 64 letters with ten control characters among them
    // still pass.
    if (char_count(clean) > kNicknameMaxChars)
      return std::unexpected(ContactInvalidLabel{fmt::format("nickname longer than {} characters", kNicknameMaxChars)});
    if (!clean.empty()) label.nickname = std::move(clean);
  }
  if (avatar_preset && !avatar_preset->empty()) {
    if (!preset_ok(*avatar_preset))
      return std::unexpected(
          ContactInvalidLabel{fmt::format("avatar preset must be 1-{} chars of [a-z0-9-]", kAvatarPresetMaxBytes)});
    label.avatar_preset = *avatar_preset;
  }
  if (!label.nickname && !label.avatar_preset) return std::optional<FriendLabel>{};
  return std::optional<FriendLabel>(std::move(label));
}

std::string encode_label_store(const LabelStore& store) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("owner", store.owner);
  (void)w.open_object_member("labels");
  for (const auto& [account, label] : store.labels) {
    (void)w.open_object_member(account);
    // An absent half is left out, not written as null.
    if (label.nickname) (void)w.string_member("nickname", *label.nickname);
    if (label.avatar_preset) (void)w.string_member("avatar_preset", *label.avatar_preset);
    (void)w.close_object();
  }
  (void)w.close_object();
  (void)w.close_object();
  return out;
}

std::vector<std::string> kept_device_acl(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // Tested against what was kept, so skipped ids use up none of the 256 places.
    if (out.size() == kDeviceAclCap) break;
    if (!id.empty() && id.size() <= kDeviceIdMaxBytes) out.push_back(id);
  }
  return out;
}

}  // namespace qv::friends
