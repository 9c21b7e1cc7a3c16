// The nearby friend ask from the front end: ask_nearby_friend sends an ask to
// a device this one is paired with over BLE, answer_nearby_friend answers the
// ask such a device sent. Each passes its arguments unchanged to the core's
// ask service on an offload thread (both block on the radio and the server);
// the service's refusals reach the page as they are.
#include "core/session/core_session.h"
#include "core/session/friends/session_friend_ask.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"

namespace qv::desktop {
namespace nearby_friend_commands_detail {

std::expected<OffloadWork, Rejection> ask_nearby_friend_command(CommandContext& c) {
  auto device = arg_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  return offload_on_core(c, [device = std::move(*device)](session::CoreSession& core) {
    return respond_status(friends::ask_nearby_friend(core, device));
  });
}

std::expected<OffloadWork, Rejection> answer_nearby_friend_command(CommandContext& c) {
  auto device = arg_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  auto accept = arg_bool(c, "accept");
  if (!accept) return std::unexpected(std::move(accept.error()));
  return offload_on_core(c, [device = std::move(*device), accept = *accept](session::CoreSession& core) {
    return respond_status(friends::answer_nearby_friend(core, device, accept));
  });
}

}  // namespace nearby_friend_commands_detail

void install_nearby_friend_commands(CommandTable& t) {
  using namespace nearby_friend_commands_detail;
  t.async(CommandId::ask_nearby_friend, ask_nearby_friend_command);
  t.async(CommandId::answer_nearby_friend, answer_nearby_friend_command);
}

}  // namespace qv::desktop
