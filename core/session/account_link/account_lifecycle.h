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
#include <vector>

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
// An account a recovery just installed and the server refused, or one whose
// reset install failed, leaves the device again: the wipe of sign-out with
// its own cause, the revoked mark cleared again when the wipe fails.
Status wipe_for_recovery(session::CoreSession& core);
Status wipe_for_account_reset(session::CoreSession& core);

// What a sign-out's revocation pass did, in the order the ids were tried.
struct SignOutReport {
  std::vector<std::string> revoked;
  std::vector<std::string> not_revoked;
  std::optional<std::string> detail;  // why the first one was not revoked
};
// {"revoked":[...],"not_revoked":[...],"detail":text or null}.
std::string sign_out_report_json(const SignOutReport& r);

// Revokes `ids` on the server in order, within one sign-out budget
// (AccountTimings) for the whole pass. Never fails: without a client, key
// material or account every id is not revoked and the detail says why. This
// device already revoked counts as revoked.
SignOutReport session_sign_out_everywhere(session::CoreSession& core, const std::vector<std::string>& ids);

// Revokes every roster device, this one last, then wipes this device
// whatever the server answered: the report, or the wipe's error.
Result<SignOutReport> sign_out_everywhere(session::CoreSession& core);

// With an account, revokes this device alone on the server; the outcome is not looked at.
void self_revoke_before_wipe(session::CoreSession& core);

// The revoked mark raised, this device revoked on the server when it has an
// account, then the local wipe (also without an account).
Status wipe_account(session::CoreSession& core);

}  // namespace qv::accounts
