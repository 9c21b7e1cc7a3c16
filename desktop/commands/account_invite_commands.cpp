// Account invites: the inviting device invites a device it already reaches
// into the account, under its armed BLE offer; the invited device asks what
// accepting would mean, then accepts, accepts in place of its own account, or
// declines. The commands only record the answer; the outcome arrives as
// enrollment events.
#include "core/session/core_session.h"
#include "core/session/enroll/session_invite.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"

namespace qv::desktop {
namespace account_invite_commands_detail {

// The user's answers to a pending invite, as the core numbers them.
constexpr std::uint8_t kAcceptReplacing = 2;
constexpr std::uint8_t kDecline = 3;

template <class F>
std::expected<OffloadWork, Rejection> on_string_arg(CommandContext& c, std::string_view key, F work) {
  auto arg = arg_string(c, key);
  if (!arg) return std::unexpected(std::move(arg.error()));
  return offload_on_core(c, [arg = std::move(*arg), work = std::move(work)](session::CoreSession& s) -> Answer {
    return work(s, arg);
  });
}

std::expected<OffloadWork, Rejection> invite_device_to_account_command(CommandContext& c) {
  return on_string_arg(c, "deviceKey", [](session::CoreSession& s, const std::string& key) {
    return respond_status(session::invite_device_to_account(s, key));
  });
}

std::expected<OffloadWork, Rejection> enrollment_invite_info_command(CommandContext& c) {
  return on_string_arg(c, "enrollId", [](session::CoreSession& s, const std::string& id) -> Answer {
    auto info = session::enrollment_invite_info(s, id);
    if (!info) return std::string("null");
    return session::enroll_invite_info_json(*info);
  });
}

std::expected<OffloadWork, Rejection> accept_enrollment_invite_command(CommandContext& c) {
  return on_string_arg(c, "enrollId", [](session::CoreSession& s, const std::string& id) {
    return respond_status(session::accept_enrollment_invite(s, id));
  });
}

template <std::uint8_t Decision>
std::expected<OffloadWork, Rejection> decide_invite_command(CommandContext& c) {
  return on_string_arg(c, "enrollId", [](session::CoreSession& s, const std::string& id) {
    return respond_status(session::decide_enroll_invite(s, id, Decision));
  });
}

}  // namespace account_invite_commands_detail

void install_account_invite_commands(CommandTable& t) {
  using namespace account_invite_commands_detail;
  t.async(CommandId::invite_device_to_account, invite_device_to_account_command);
  t.async(CommandId::enrollment_invite_info, enrollment_invite_info_command);
  t.async(CommandId::accept_enrollment_invite, accept_enrollment_invite_command);
  t.async(CommandId::accept_enrollment_invite_replacing_account, decide_invite_command<kAcceptReplacing>);
  t.async(CommandId::decline_enrollment_invite, decide_invite_command<kDecline>);
}

}  // namespace qv::desktop
