// This device's persisted view of its link to the account server
// (server_link.json), read once into the session's memo ("link memo lock")
// and written whole after every change through the core's atomic writer.
//
// A file that is read but does not decode is moved aside
// ("server_link.json.corrupt-<secs>") and the default state is used, so the
// next write cannot silently replace what it held. Writers of one session
// are ordered by the link state's write lock ("link state write lock").
// Blocking on the disk: call from a plain thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

inline constexpr std::string_view kServerLinkFile = "server_link.json";
inline constexpr std::string_view kAccountLogTarget = "qv::svc::account";

struct ProfileFieldEntry {
  std::string value;
  std::uint64_t rev = 0;
  friend bool operator==(const ProfileFieldEntry&, const ProfileFieldEntry&) = default;
};

struct LinkProfile {
  std::map<std::string, ProfileFieldEntry> fields;
  std::set<std::string> dirty;
  friend bool operator==(const LinkProfile&, const LinkProfile&) = default;
};

struct LinkState {
  bool registered = false;
  std::string account_id;
  std::uint64_t roster_version = 0;
  std::vector<std::string> handles;
  std::optional<std::string> primary;
  std::string username;
  std::string avatar;
  LinkProfile profile;
  std::vector<std::string> revoked_device_ids;
  bool revoked = false;
  // Runtime only, never stored (account_summary.h fills them).
  std::int64_t last_server_contact_secs = 0;
  std::int64_t last_friend_reconcile_secs = 0;
  bool server_live = false;
  friend bool operator==(const LinkState&, const LinkState&) = default;
};

// Compact JSON, the ten stored keys in order (primary as null when absent).
std::string encode_link_state(const LinkState& state);
// Strict: registered, account_id and roster_version required; unknown keys
// skipped; a repeated key, a wrong type or trailing text fails.
std::expected<LinkState, std::string> parse_link_state(std::string_view text);

// The memo's copy, reading server_link.json when the memo is empty. Never fails.
LinkState load_link_state(session::CoreSession& core);

// Writes `state` and empties the memo (also on failure). Io "write link state: {}".
Status write_link_state(session::CoreSession& core, const LinkState& state);
// write_link_state; afterwards clears the unfinished-account marker once the
// account's setup is complete (a handle, a primary handle or a username).
Status persist_link_state(session::CoreSession& core, const LinkState& state);

}  // namespace qv::accounts
