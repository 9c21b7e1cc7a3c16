// One mailbox item into the download folder: fetched and checked into its
// part file, finished (a remainder joined to its live prefix), recorded in
// the transfer history, placed under a free name, and only then completed on
// the server. A failure at any step before that keeps the item on the server
// and the working files for a retry. Blocks on the network and the disk: call
// from an offload thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop {

struct FetchedMailboxFile {
  std::string saved_path;
  std::string filename;  // as the sender named it
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
};

// InvalidArgument "mailbox item not found: {}" for an id the listing lacks
// (an id that could leave the folder is never listed); the service's errors;
// Io "finalize mailbox file: {}", "finalize assembled remainder: {}", "place
// mailbox file: {}"; VerificationFailed "mailbox remainder missing assembled
// SHA"; InvalidArgument "mailbox remainder needs a {}-byte live prefix, found {}".
Result<FetchedMailboxFile> fetch_mailbox_item_to_downloads(session::CoreSession& core, std::string_view item_id);

// {"saved_path","filename","group_id","group_name"}
std::string fetched_mailbox_file_json(const FetchedMailboxFile& f);

}  // namespace qv::desktop
