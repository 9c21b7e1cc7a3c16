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
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/wires/server_api/accounts/account_records.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

inline constexpr std::string_view kServerLinkFile = "server_link.json";
inline constexpr std::string_view kAccountLogTarget = "qv::svc::account";
// Link state, registration, server calls, handles, synced fields, revocation.
inline constexpr std::string_view kAccountLinkLogTarget = "qv::svc::account_link";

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

// The strict reader, for operations a damaged file must stop (account state,
// discard): a missing file is the default state; a read failure is Io with
// its text; a file that does not decode is Io "invalid data: {parse error}".
// While a "server_link.json.corrupt-*" sibling exists (an earlier load moved
// a damaged file aside) it is Io "invalid data: server_link.json was damaged
// and moved aside as {name}" too, so that the damage is not taken for "no
// link". Leaves the memo alone.
Result<LinkState> load_server_link_file(const std::filesystem::path& data_dir);

// True when any member differs, the three runtime ones included.
bool link_state_differs(const LinkState& a, const LinkState& b);

// The served roster's handles into `state`: the first "username" handle
// replaces username; the "email" handles in served order replace handles when
// there is one; the first primary "email" handle replaces primary.
void apply_roster_handles(LinkState& state, const std::vector<wires::RosterHandle>& handles);

// The memo's copy, reading server_link.json when the memo is empty. Never fails.
LinkState load_link_state(session::CoreSession& core);

// Writes `state` and empties the memo (also on failure). Io "write link state: {}".
Status write_link_state(session::CoreSession& core, const LinkState& state);
// write_link_state; afterwards clears the unfinished-account marker once the
// account's setup is complete (a handle, a primary handle or a username).
Status persist_link_state(session::CoreSession& core, const LinkState& state);

// One change of the stored link state as a whole: under the link state's
// write lock, load it, let `change` edit it (its error ends the update with
// nothing written), and persist it when it differs. Every writer of the link
// state goes through here, so that no load-change-persist of one caller can
// overwrite another's (a registration's registered:true over a revocation's
// parked state). `change` runs under the lock: it must not block on the
// network or call back into the link state. Returns the state as it now is.
using LinkStateChange = std::function<Status(LinkState&)>;
Result<LinkState> update_link_state(session::CoreSession& core, const LinkStateChange& change);

}  // namespace qv::accounts
