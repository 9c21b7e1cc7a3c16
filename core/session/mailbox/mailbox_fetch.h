// Fetching one mailbox item into the download folder: downloaded and checked
// into a part file named after the item, joined to its live prefix when it
// carries only a file's tail (the working file's, else the partial file an
// interrupted live receive of that session and file left), recorded, placed under a free name, and only
// then consumed at the server, so no failure on the way loses the item.
// Blocks on the network and the disk: call from a plain (offload) thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::session {

class CoreSession;

struct FetchedMailboxFile {
  std::filesystem::path saved_path;
  std::string filename;  // as the sender named it
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
};

// Working files in `download_folder`: "{id}.qvdownload" (the finished file,
// or a tail's live prefix), "{id}.qvpart" (the blocks as they arrive, resumed
// by a later fetch) and "{id}.qvassembled". Errors: the listing's;
// InvalidArgument "mailbox item not found: {}"; NoAccount; the download's
// (the block cap, no key opens the item, a block or the whole file fails its
// check); Io "finalize mailbox file: {}"; VerificationFailed "mailbox
// remainder missing assembled SHA"; InvalidArgument "mailbox remainder needs
// a {}-byte live prefix, found {}"; the assembly's; Io "finalize assembled
// remainder: {}"; Io "place mailbox file: {}"; the completion's server error
// (the file is placed and recorded by then; the item stays listed).
Result<FetchedMailboxFile> fetch_mailbox_item_core(CoreSession& core, std::string_view item_id,
                                                   const std::filesystem::path& download_folder);

}  // namespace qv::session
