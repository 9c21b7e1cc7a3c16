// What the identity area shows about the account: the account link's errors,
// whether an account id is this device's own, and the marker of an account
// whose creation has not finished.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain/error.h"
#include "core/identity/identity_names.h"
#include "core/identity/state/identity_slot.h"

namespace qv::identity {

// The errors of the account link, as the core reports them.

// The server answered for another account than the one asked about.
struct AccountIdMismatch {
  std::string returned;
  std::string expected;
};
// A profile sync came from a device that is not in this account's roster.
struct ProfileSyncRejected {};
// An error of the server API, already in the form the server link gives it.
struct ServerApiFailure {
  QvError error;
};

using AccountLinkError = std::variant<ServerApiFailure, AccountIdMismatch, ProfileSyncRejected>;

// ServerApiFailure: its error as it is. AccountIdMismatch: Internal "server
// returned account id {returned}, expected {expected}". ProfileSyncRejected:
// Protocol "profile-sync rejected: sender is not a same-account roster member".
QvError qv_error_from_account_error(const AccountLinkError& error);

// Which account this device belongs to, as the account-scoped stores ask it.
// Thread-safe; each call copies under the identity state lock.
// True only when an identity is installed and its account id equals `text`
// byte for byte (an upper-case spelling of the same id is not this account).
bool is_own_account(const IdentitySlot& slot, std::string_view text);

// The installed account id, or "" without one: the owner field of the
// contact, label, group, group-send and proven-device stores.
std::string current_owner_account(const IdentitySlot& slot);

// The account_unfinished marker: a file in the data folder that remembers an
// account whose creation (or handle verification) has not finished. Its text
// is the account id, optionally followed by a line feed and the e-mail address
// being verified. Blocks on disk I/O.
using names::kAccountUnfinishedFile;

struct UnfinishedMarker {
  enum class Kind { None, WithoutAddress, WithAddress };
  Kind kind = Kind::None;
  std::string address;  // only for WithAddress

  friend bool operator==(const UnfinishedMarker&, const UnfinishedMarker&) = default;
};

// What the marker in `data_dir` says about `account_id`. A missing or
// unreadable file, or one about another account (including a longer id that
// starts with this one), is None. The id alone, or followed by a bare line
// feed or an address that is not UTF-8, is WithoutAddress.
UnfinishedMarker read_account_unfinished_marker(const std::filesystem::path& data_dir, std::string_view account_id);

}  // namespace qv::identity
