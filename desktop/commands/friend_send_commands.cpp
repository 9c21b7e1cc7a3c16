// The live friend send commands: send_to_friend leaves the route to the core
// (live to a device of the friend, else an offer to the friend's account,
// whose id it answers); send_to_friend_device sends to one named device of
// the friend and answers null.
#include "core/session/core_session.h"
#include "core/session/friends/friend_live_send.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/friend_send_files.h"
#include "desktop/events/transfer_events.h"

namespace qv::desktop {
namespace friend_send_commands_detail {

std::expected<OffloadWork, Rejection> live_friend_send(CommandContext& c, TargetDeviceArg target) {
  auto args = read_friend_send_args(c, target);
  if (!args) return std::unexpected(std::move(args.error()));
  auto listener = std::make_shared<ShellSendListener>(c.shell.app());
  const bool answers_offer = target == TargetDeviceArg::Absent;
  return OffloadWork([a = std::move(*args), listener = std::move(listener), answers_offer]() mutable -> Answer {
    auto sent = friends::send_to_friend_device_core(*a.core, a.account, std::move(a.files), std::move(listener),
                                                    std::move(a.target_device));
    if (!sent) return std::unexpected(Rejection::qv(std::move(sent.error())));
    return answers_offer ? respond_opt_string(*sent) : respond_unit();
  });
}

std::expected<OffloadWork, Rejection> send_to_friend_command(CommandContext& c) {
  return live_friend_send(c, TargetDeviceArg::Absent);
}

std::expected<OffloadWork, Rejection> send_to_friend_device_command(CommandContext& c) {
  return live_friend_send(c, TargetDeviceArg::Required);
}

}  // namespace friend_send_commands_detail

void install_friend_send_commands(CommandTable& t) {
  using namespace friend_send_commands_detail;
  t.async(CommandId::send_to_friend, send_to_friend_command);
  t.async(CommandId::send_to_friend_device, send_to_friend_device_command);
}

}  // namespace qv::desktop
