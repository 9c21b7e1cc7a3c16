// The recovery phrase of the account on this device (shown, confirmed as
// written down, its status) and the two ways back into an account on a device
// without one: recovery by phrase and mailed code, and a reset of the handle
// into a new account when the phrase is lost. The phrase and the codes pass
// through here unlogged; the core judges them.
#include <string_view>

#include "core/session/core_session.h"
#include "core/session/recovery/account_recovery.h"
#include "core/session/recovery/recovery_phrase_ops.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/withheld_secrets.h"

namespace qv::desktop {
namespace recovery_commands_detail {

std::expected<OffloadWork, Rejection> reveal_recovery_phrase_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) -> Answer {
    auto phrase = recovery::reveal_recovery_phrase(s);
    if (!phrase) return std::unexpected(Rejection::qv(std::move(phrase.error())));
    const auto bytes = phrase->view();
    return respond_string(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
}

std::expected<OffloadWork, Rejection> confirm_recovery_phrase_command(CommandContext& c) {
  return offload_on_core(c, [](session::CoreSession& s) { return respond_status(recovery::confirm_recovery_phrase(s)); });
}

// Runs on the calling thread and answers at once, unlike the other commands here, which hand their
// work to an offload. Without a core the rejection from current_core goes back unchanged.
Answer recovery_phrase_status_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return recovery::recovery_phrase_status_json(recovery::recovery_phrase_status(**core));
}

// The core call is a template argument, so the two code requests share this body and the lambda
// has nothing but the handle to capture. Each instantiation is a plain function that the command
// table can take.
template <Status (*Ask)(session::CoreSession&, std::string_view)>
std::expected<OffloadWork, Rejection> code_request_command(CommandContext& c) {
  auto handle = arg_string(c, "handle");
  if (!handle) return std::unexpected(std::move(handle.error()));
  // The closure owns the handle, since the work may run after this function has returned.
  return offload_on_core(c, [handle = std::move(*handle)](session::CoreSession& s) { return respond_status(Ask(s, handle)); });
}

// Arguments are read one at a time and the first bad one decides the rejection: with both otpCode
// and phrase missing, the caller hears about otpCode. No core work is offloaded until all five
// have been read.
std::expected<OffloadWork, Rejection> recover_account_command(CommandContext& c) {
  auto handle = arg_string(c, "handle");
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto otp = arg_string(c, "otpCode");
  if (!otp) return std::unexpected(std::move(otp.error()));
  auto phrase = arg_string(c, "phrase");
  if (!phrase) return std::unexpected(std::move(phrase.error()));
  auto name = arg_string(c, "deviceName");
  if (!name) return std::unexpected(std::move(name.error()));
  auto type = arg_string(c, "deviceType");
  if (!type) return std::unexpected(std::move(type.error()));
  return offload_on_core(c, [handle = std::move(*handle), otp = std::move(*otp), phrase = std::move(*phrase),
                             name = std::move(*name), type = std::move(*type)](session::CoreSession& s) -> Answer {
    auto account = recovery::recover_account(s, handle, otp, phrase, name, type);
    // The lambda is not mutable and recover_account gets the captured strings themselves, so otp
    // and phrase are still intact here. Both go through withhold_secrets with the error before it
    // becomes a Rejection; a new secret argument would have to join this list.
    if (!account) return std::unexpected(Rejection::qv(withhold_secrets(std::move(account.error()), {otp, phrase})));
    return respond_string(*account);
  });
}

// Same shape as recover_account_command, but the mailed code is the one secret and no phrase is
// asked for. Success carries no value, where recovery answers with the account string.
std::expected<OffloadWork, Rejection> reset_account_command(CommandContext& c) {
  auto handle = arg_string(c, "handle");
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto code = arg_string(c, "code");
  if (!code) return std::unexpected(std::move(code.error()));
  auto name = arg_string(c, "deviceName");
  if (!name) return std::unexpected(std::move(name.error()));
  auto type = arg_string(c, "deviceType");
  if (!type) return std::unexpected(std::move(type.error()));
  return offload_on_core(c, [handle = std::move(*handle), code = std::move(*code), name = std::move(*name),
                             type = std::move(*type)](session::CoreSession& s) -> Answer {
    auto reset = recovery::reset_account(s, handle, code, name, type);
    if (!reset) return std::unexpected(Rejection::qv(withhold_secrets(std::move(reset.error()), {code})));
    return respond_unit();
  });
}

}  // namespace recovery_commands_detail

// A handler's return type decides how it is registered: those returning OffloadWork go in with
// async, the one returning an Answer directly with sync.
void install_recovery_commands(CommandTable& t) {
  using namespace recovery_commands_detail;
  t.async(CommandId::reveal_recovery_phrase, reveal_recovery_phrase_command);
  t.async(CommandId::confirm_recovery_phrase, confirm_recovery_phrase_command);
  t.sync(CommandId::recovery_phrase_status, recovery_phrase_status_command);
  // Both code requests are the same template; the core function named here is all that sets them
  // apart.
  t.async(CommandId::request_recovery_otp, code_request_command<recovery::request_recovery_otp>);
  t.async(CommandId::recover_account, recover_account_command);
  t.async(CommandId::request_reset_code, code_request_command<recovery::request_reset_code>);
  t.async(CommandId::reset_account, reset_account_command);
}

}  // namespace qv::desktop
