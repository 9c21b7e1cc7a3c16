// Share links: up to 64 local files published as one encrypted download on
// the account server, opened by whoever holds the link and the generated
// password; and their withdrawal. The list of this device's shares is kept in
// shares.json, touched only after the server call succeeded.
//
// Each blocks on the disk and the network: call from a plain (offload) thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::share {

struct ShareCreated {
  std::string link;
  std::string password;
  std::string share_id;
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  std::uint64_t expires_ms = 0;
};

// Checks the files (at most 64, each a non-empty file of a shareable name),
// uploads the share and records it in shares.json (dropping entries of the
// same id and expired ones).
Result<ShareCreated> share_create_core(session::CoreSession& core, const std::vector<std::string>& paths);
// The server's withdrawal, then the entry marked revoked.
Status share_revoke_core(session::CoreSession& core, std::string_view share_id);

}  // namespace qv::share
