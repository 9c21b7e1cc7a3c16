// The errors of the account link, as the core reports them.
#pragma once

#include <string>
#include <variant>

#include "core/domain/error.h"

namespace qv::identity {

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

}  // namespace qv::identity
