// The commands that make transfer offers: create_transfer_offer seals the
// files' offer to a whole account, create_transfer_offer_to_device to one
// device of it; each answers the new offer's id.
#include <string>

#include "core/domain/crypto/lower_hex.h"
#include "core/session/core_session.h"
#include "core/session/offers/offer_outbox.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/friend_send_files.h"

namespace qv::desktop {
namespace transfer_offer_commands_detail {

constexpr std::size_t kAccountIdChars = 64;

struct CreateOfferArgs {
  std::shared_ptr<session::CoreSession> core;
  session::CreateOfferRequest request;
};

// The arguments in the commands' order (`toAccount`, `files`, `paths`, then
// `targetDeviceId` for one device), then the core, then the account id, then
// the files in list order. The target device is the service's to judge.
ArgResult<CreateOfferArgs> read_create_offer_args(CommandContext& c, bool to_device) {
  auto account = arg_string(c, "toAccount");
  if (!account) return std::unexpected(std::move(account.error()));
  auto files = deserialize_file_metas(c);
  if (!files) return std::unexpected(std::move(files.error()));
  auto paths = deserialize_file_path_entries(c);
  if (!paths) return std::unexpected(std::move(paths.error()));
  CreateOfferArgs out;
  if (to_device) {
    auto device = arg_string(c, "targetDeviceId");
    if (!device) return std::unexpected(std::move(device.error()));
    out.request.target_device = std::move(*device);
  }
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  if (!crypto::is_lower_hex(*account, kAccountIdChars))
    return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "account_id must be 64 lowercase hex chars"));
  auto checked = checked_send_files(std::move(*files), *paths, "create_transfer_offer: no files");
  if (!checked) return std::unexpected(std::move(checked.error()));
  out.core = std::move(*core);
  out.request.to_account = std::move(*account);
  out.request.files = std::move(*checked);
  return out;
}

std::expected<OffloadWork, Rejection> create_offer(CommandContext& c, bool to_device) {
  auto args = read_create_offer_args(c, to_device);
  if (!args) return std::unexpected(std::move(args.error()));
  return OffloadWork([a = std::move(*args)]() mutable -> Answer {
    auto id = session::create_transfer_offer_core(*a.core, std::move(a.request));
    if (!id) return std::unexpected(Rejection::qv(std::move(id.error())));
    return respond_string(*id);
  });
}

std::expected<OffloadWork, Rejection> create_transfer_offer_command(CommandContext& c) { return create_offer(c, false); }

std::expected<OffloadWork, Rejection> create_transfer_offer_to_device_command(CommandContext& c) {
  return create_offer(c, true);
}

}  // namespace transfer_offer_commands_detail

void install_transfer_offer_commands(CommandTable& t) {
  using namespace transfer_offer_commands_detail;
  t.async(CommandId::create_transfer_offer, create_transfer_offer_command);
  t.async(CommandId::create_transfer_offer_to_device, create_transfer_offer_to_device_command);
}

}  // namespace qv::desktop
