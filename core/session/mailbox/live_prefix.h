// Where the first part of a file a mailbox tail completes may still lie: the
// partial file "{session hex}.{file id}.part" that an interrupted live
// receive of that session and file left in a running receiver's scratch
// folder, where the receiver keeps it for a while so the sender can resume.
#pragma once

#include <filesystem>
#include <vector>

#include "core/transfer/file_meta.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::session {

class CoreSession;

// The existing partial files of that session and file, one per running
// receiver that holds one, in the receivers' order.
std::vector<std::filesystem::path> live_receive_partials(CoreSession& core, const transfer::SessionIdBytes& session,
                                                         const transfer::FileId& file);

}  // namespace qv::session
