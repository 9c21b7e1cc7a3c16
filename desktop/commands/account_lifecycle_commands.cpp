// The account lifecycle commands: create an account here, tell how far its
// set-up has come, list the account's devices as the server holds them, and
// end it (discard, sign-out, wipe, deletion by code). Each runs its work on an
// offload thread.
#include "core/domain/json_object_writer.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/services/accounts/account_summary.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/withheld_secrets.h"
#include "desktop/state/core_calls.h"

namespace qv::desktop {
namespace account_lifecycle_commands_detail {

using Core = std::shared_ptr<session::CoreSession>;

template <class T, class Json>
Answer json_or_rejection(Result<T> r, Json json) {
  if (!r) return std::unexpected(Rejection::qv(std::move(r.error())));
  return json(*r);
}

std::expected<OffloadWork, Rejection> create_account_command(CommandContext& c) {
  auto name = arg_string(c, "displayName");
  if (!name) return std::unexpected(std::move(name.error()));
  return offload_on_core(c, [name = std::move(*name)](session::CoreSession& s) {
    return respond_status(accounts::create_account(s, name));
  });
}

std::expected<OffloadWork, Rejection> account_state_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto state = accounts::account_state(s);
    // An account that went while it was looked at reads as none.
    if (state.kind == accounts::AccountState::Kind::Finished && !s.identity().current_account_id())
      state = {accounts::AccountState::Kind::NoAccount, std::nullopt};
    return accounts::account_state_json(state);
  });
}

std::expected<OffloadWork, Rejection> discard_unclaimed_account_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) { return respond_status(accounts::discard_unclaimed_account(s)); });
}

std::expected<OffloadWork, Rejection> sign_out_everywhere_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) {
    return json_or_rejection(accounts::sign_out_everywhere(s), accounts::sign_out_report_json);
  });
}

std::expected<OffloadWork, Rejection> request_delete_account_otp_command(CommandContext& c) {
  auto email = arg_string(c, "email");
  if (!email) return std::unexpected(std::move(email.error()));
  return offload_on_core(c, [email = std::move(*email)](session::CoreSession& s) {
    return respond_status(accounts::request_delete_account_otp(s, email));
  });
}

std::string deletion_receipt_json(const wires::DeletionResp& r) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("receipt_id", r.receipt_id);
  (void)w.i64_member("deleted_at", r.deleted_at);
  (void)w.open_array_member("tables_purged");
  for (const auto& t : r.tables_purged) (void)w.string_element(t);
  (void)w.close_array();
  (void)w.close_object();
  return out;
}

std::expected<OffloadWork, Rejection> delete_account_command(CommandContext& c) {
  auto code = arg_string(c, "code");
  if (!code) return std::unexpected(std::move(code.error()));
  return offload_on_core(c, [code = std::move(*code)](session::CoreSession& s) -> Answer {
    auto receipt = accounts::delete_account(s, code);
    if (!receipt) return std::unexpected(Rejection::qv(withhold_secrets(std::move(receipt.error()), {code})));
    return deletion_receipt_json(*receipt);
  });
}

std::expected<OffloadWork, Rejection> wipe_account_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) { return respond_status(accounts::wipe_account(s)); });
}

std::string server_roster_json(const std::vector<accounts::ServerRosterRow>& rows) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& r : rows) {
    (void)w.open_object_element();
    (void)w.string_member("deviceId", r.device_id);
    (void)w.string_member("name", r.name);
    (void)w.string_member("deviceType", r.device_type);
    (void)w.bool_member("revoked", r.revoked);
    (void)w.bool_member("isSelf", r.is_self);
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

std::expected<OffloadWork, Rejection> get_server_roster_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    // Without this device's id the roster is still listed, no row as this one.
    const std::string self = core::self_device_id(s).value_or(std::string{});
    auto checked = accounts::run_key_chain_check(s);
    if (!checked) return std::unexpected(Rejection::qv(std::move(checked.error())));
    return server_roster_json(accounts::server_roster_rows(checked->roster, self));
  });
}

}  // namespace account_lifecycle_commands_detail

void install_account_lifecycle_commands(CommandTable& t) {
  using namespace account_lifecycle_commands_detail;
  t.async(CommandId::create_account, create_account_command);
  t.async(CommandId::account_state, account_state_command);
  t.async(CommandId::discard_unclaimed_account, discard_unclaimed_account_command);
  t.async(CommandId::sign_out_everywhere, sign_out_everywhere_command);
  t.async(CommandId::request_delete_account_otp, request_delete_account_otp_command);
  t.async(CommandId::delete_account, delete_account_command);
  t.async(CommandId::wipe_account, wipe_account_command);
  t.async(CommandId::get_server_roster, get_server_roster_command);
}

}  // namespace qv::desktop
