// The life of an account on this device: its creation here, the e-mail
// handles proven by one-time code, the state the front end shows while no
// handle claims it yet (the unfinished-account mark), and its end by
// deletion on the server or by discard of an account nothing claims.
//
// Every operation blocks on the disk or the network: call from an offload
// thread. Addresses and codes go to the server as given; it judges them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/services/accounts/account_summary.h"
#include "core/services/accounts/unfinished_mark.h"
#include "core/wires/server_api/accounts/account_records.h"

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

struct AccountState {
  enum class Kind : std::uint8_t { Unfinished, NoAccount, Finished };
  Kind kind = Kind::NoAccount;
  std::optional<std::string> email;  // Unfinished: the address of the last code request
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

// {"state":"Unfinished","email":...}, {"state":"NoAccount"} or {"state":"Finished"}.
std::string account_state_json(const AccountState& s);

// A fresh account key, installed as this device's account ("desktop", the
// given name), its roster opened, the mark written. No server call: the
// account reaches the server when the device registers. AccountExists when
// the key store already holds an account seed.
Status create_account(session::CoreSession& core, std::string_view display_name);

// Asks the server for a verification code to `email`; a marked account
// records the address in its mark.
Status request_handle_otp(session::CoreSession& core, std::string_view email);
// Proves the code: the address joins the handles, the mark goes.
Result<AccountSummary> verify_handle_otp(session::CoreSession& core, std::string_view email, std::string_view code);
Result<AccountSummary> set_primary_handle(session::CoreSession& core, std::string_view email, std::string_view code);
Status request_change_primary_otp(session::CoreSession& core, std::string_view email);
Status request_remove_handle_otp(session::CoreSession& core, std::string_view email);
Result<AccountSummary> remove_handle(session::CoreSession& core, std::string_view email, std::string_view code);

AccountState account_state(session::CoreSession& core);

// The first of "a claimed email", "a claimed username", "another linked
// device" that applies to this account, or none.
Result<std::optional<std::string>> account_discard_blockers(session::CoreSession& core, const LinkState& link);

Status request_delete_account_otp(session::CoreSession& core, std::string_view email);
// The server deletes the account (proven by the code), then the device wipes
// it; a wrong code leaves every local file.
Result<wires::DeletionResp> delete_account(session::CoreSession& core, std::string_view code);
// Drops an account nothing claims, without the server. InvalidArgument
// "account is not discardable: {reason}" otherwise.
Status discard_unclaimed_account(session::CoreSession& core);

}  // namespace qv::accounts
