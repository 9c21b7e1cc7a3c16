// The commands on an offer already made: respond_transfer_offer accepts or
// declines on this device, respond_transfer_offer_to_device may send the
// accepted transfer to another device of this account; cancel_transfer_offer
// ends an offer made here, retry_offer_send runs the sender's delivery again
// and send_offer_files_via_mailbox sends the offer's files through the
// mailbox. The service judges every offer id.
#include <optional>
#include <string>

#include "core/session/core_session.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/offers/offer_mailbox.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/offers/post_accept.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"

namespace qv::desktop {
namespace offer_answer_commands_detail {

std::expected<OffloadWork, Rejection> respond(CommandContext& c, bool to_device) {
  auto id = arg_string(c, "offerId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto accept = arg_bool(c, "accept");
  if (!accept) return std::unexpected(std::move(accept.error()));
  std::optional<std::string> destination;
  if (to_device) {
    auto device = arg_string(c, "destDeviceId");
    if (!device) return std::unexpected(std::move(device.error()));
    destination = std::move(*device);
  }
  return offload_on_core(c, [id = std::move(*id), accept = *accept,
                             destination = std::move(destination)](session::CoreSession& core) {
    return respond_status(session::respond_to_offer(core, id, accept, destination));
  });
}

std::expected<OffloadWork, Rejection> respond_transfer_offer_command(CommandContext& c) { return respond(c, false); }

std::expected<OffloadWork, Rejection> respond_transfer_offer_to_device_command(CommandContext& c) {
  return respond(c, true);
}

// An offer-id command whose work is one service call on the offer.
template <Status (*Work)(session::CoreSession&, std::string_view)>
std::expected<OffloadWork, Rejection> offer_id_command(CommandContext& c) {
  auto id = arg_string(c, "offerId");
  if (!id) return std::unexpected(std::move(id.error()));
  return offload_on_core(c, [id = std::move(*id)](session::CoreSession& core) { return respond_status(Work(core, id)); });
}

Status retry_offer(session::CoreSession& core, std::string_view offer_id) {
  return session::retry_offer_send(core, offer_id);
}

}  // namespace offer_answer_commands_detail

void install_offer_answer_commands(CommandTable& t) {
  using namespace offer_answer_commands_detail;
  t.async(CommandId::respond_transfer_offer, respond_transfer_offer_command);
  t.async(CommandId::respond_transfer_offer_to_device, respond_transfer_offer_to_device_command);
  t.async(CommandId::cancel_transfer_offer, offer_id_command<session::cancel_transfer_offer_core>);
  t.async(CommandId::retry_offer_send, offer_id_command<retry_offer>);
  t.async(CommandId::send_offer_files_via_mailbox, offer_id_command<session::send_offer_files_via_mailbox_core>);
}

}  // namespace qv::desktop
