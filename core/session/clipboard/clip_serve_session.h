// Serving a fetched file clip: the fetching device proved itself on the
// clipboard connection; its files go to it as an ordinary LAN send whose
// handshake must prove that same device again, so whoever holds the peer's
// address cannot take them.
#pragma once

#include <string>

namespace qv::session {
class CoreSession;
}

namespace qv::clipboard {

// Admits a fetch of `clip_id` by `peer` (the clip is served, the peer shows
// a LAN address, the serve caps allow it) and starts its serve on a thread
// of its own; a refusal is logged and nothing is sent. Never blocks.
void clip_serve_fetch(session::CoreSession& core, const std::string& clip_id, const std::string& peer);

}  // namespace qv::clipboard
