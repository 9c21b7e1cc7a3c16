/*
 * Turns a name given by a sender into one usable in the download folder, using string work alone
 * and no file-system call. A name is first cut to its last component, then may be checked against
 * the protected names, and gets a number when it is protected or taken.
 */
#include "core/services/sessions/download_dir/file_names.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/domain/utf8.h"

namespace qv::sessions {
namespace detail_download_file_names {

constexpr std::array<std::string_view, 22> kProtectedNames = {
    "keystore.bin",        "keystore.bin.v1",   "self_cert.bin",        "account_id.bin",
    "account_unfinished",  "roster.bin",        "rotations.bin",        "pairings.bin",
    "contacts.json",       "friend_labels.json", "proven_devices.json", "groups.json",
    "group_sends.json",    "transfer_history.json", "pending_sends.json", "answered_offers.json",
    "app_settings.json",   "retention_prefs.json", "clipboard_prefs.json", "shares.json",
    "lan_addr_book.json",  "server_link.json",
};

}  // namespace detail_download_file_names

std::optional<std::string> sanitize_file_name(std::string_view sent) {
  // Path semantics: repeated and trailing separators do not make components.
  while (!sent.empty() && sent.back() == '/') sent.remove_suffix(1);
  // "dir/sub/" has become "dir/sub" here, so the slash at index 3 leaves "sub". "/" has become
  // empty and is refused below.
  const auto slash = sent.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? sent : sent.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (!is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

bool is_protected_store_name(std::string_view name) {
  using detail_download_file_names::kProtectedNames;
  // The dot belongs to the prefix: "friend_devices.x" is protected, "friend_devices" alone is not.
  if (name.starts_with("friend_devices.")) return true;
  return std::find(kProtectedNames.begin(), kProtectedNames.end(), name) != kProtectedNames.end();
}

std::string numbered_file_name(std::string_view name, std::int64_t n) {
  const auto dot = name.rfind('.');
  // A dot at index 0 makes a hidden file's name, not an extension, so the number goes at the end.
  // A trailing dot does split: "a." with 2 gives "a (2).".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

}  // namespace qv::sessions
