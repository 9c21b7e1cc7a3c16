// The desktop program's `ClipStreams`: the core session's clip streams. The
// mount names a file by its announced clip-relative path, the core by its
// staging name; both lists keep the clip's order, so the position of the path
// among the clip's announced paths picks the staging name.
#pragma once

#include <functional>
#include <memory>

#include "desktop/clipboard/fpipc/paste_mount_source.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop::fpipc {

// The core session now, or none while it is not open (it opens when the page asks).
using CoreSessionSource = std::function<std::shared_ptr<session::CoreSession>()>;

std::shared_ptr<ClipStreams> make_core_clip_streams(CoreSessionSource session);

}  // namespace qv::desktop::fpipc
