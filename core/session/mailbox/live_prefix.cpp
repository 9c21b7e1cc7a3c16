#include "core/session/mailbox/live_prefix.h"

#include <system_error>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/transports/lan/lan_data_server.h"

namespace qv::session {

std::vector<std::filesystem::path> live_receive_partials(CoreSession& core, const transfer::SessionIdBytes& session,
                                                         const transfer::FileId& file) {
  // Both names come from raw bytes, so the file name is always 32 + 1 + 32
  // hex characters and ".part": nothing in it can leave the folder.
  const std::string name = fmt::format("{}.{}.part", crypto::hex_lower(session), crypto::hex_lower(file));
  std::vector<std::filesystem::path> found;
  for (const auto& receiver : sessions::snapshot_receivers(core)) {
    auto server = receiver->data_server.lock();
    if (!server) continue;
    auto path = server->scratch_dir() / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) found.push_back(std::move(path));
  }
  return found;
}

}  // namespace qv::session
