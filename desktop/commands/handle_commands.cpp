// The account's e-mail handles: each change is proved by a code the server
// mails to the address, so every change is a pair of calls (ask for the code,
// then use it). Addresses and codes go to the core exactly as typed; the
// server judges them. Each runs its work on an offload thread.
#include "core/services/accounts/account_summary.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/withheld_secrets.h"

namespace qv::desktop {
namespace handle_commands_detail {

using Summary = Result<accounts::AccountSummary>;

// The mailed code stays out of the refusal's text.
Answer summary_answer(Summary r, std::string_view code) {
  if (!r) return std::unexpected(Rejection::qv(withhold_secrets(std::move(r.error()), {code})));
  return accounts::account_info_json(*r);
}

// A command of the address alone whose work answers null.
template <Status (*Ask)(session::CoreSession&, std::string_view)>
std::expected<OffloadWork, Rejection> code_request_command(CommandContext& c) {
  auto email = arg_string(c, "email");
  if (!email) return std::unexpected(std::move(email.error()));
  return offload_on_core(c, [email = std::move(*email)](session::CoreSession& s) { return respond_status(Ask(s, email)); });
}

// A command of the address and its mailed code whose work answers the link.
template <Summary (*Prove)(session::CoreSession&, std::string_view, std::string_view)>
std::expected<OffloadWork, Rejection> code_proof_command(CommandContext& c) {
  auto email = arg_string(c, "email");
  if (!email) return std::unexpected(std::move(email.error()));
  auto code = arg_string(c, "code");
  if (!code) return std::unexpected(std::move(code.error()));
  return offload_on_core(c, [email = std::move(*email), code = std::move(*code)](session::CoreSession& s) {
    return summary_answer(Prove(s, email, code), code);
  });
}

// Which account an address belongs to; the address as typed, spaces and all.
std::expected<OffloadWork, Rejection> resolve_handle_command(CommandContext& c) {
  auto email = arg_string(c, "email");
  if (!email) return std::unexpected(std::move(email.error()));
  return offload_on_core(c, [email = std::move(*email)](session::CoreSession& s) -> Answer {
    auto account = accounts::resolve_handle_on_server(s, email);
    if (!account) return std::unexpected(Rejection::qv(std::move(account.error())));
    return respond_string(*account);
  });
}

}  // namespace handle_commands_detail

void install_handle_commands(CommandTable& t) {
  using namespace handle_commands_detail;
  // Claiming an address: a marked (unfinished) account records it, so its
  // Welcome can name the address; the proof adds it and drops the mark.
  t.async(CommandId::request_handle_otp, code_request_command<accounts::request_handle_otp>);
  t.async(CommandId::verify_handle_otp, code_proof_command<accounts::verify_handle_otp>);
  t.async(CommandId::request_change_primary_otp, code_request_command<accounts::request_change_primary_otp>);
  t.async(CommandId::set_primary_handle, code_proof_command<accounts::set_primary_handle>);
  t.async(CommandId::request_remove_handle_otp, code_request_command<accounts::request_remove_handle_otp>);
  t.async(CommandId::remove_handle, code_proof_command<accounts::remove_handle>);
  t.async(CommandId::resolve_handle, resolve_handle_command);
}

}  // namespace qv::desktop
