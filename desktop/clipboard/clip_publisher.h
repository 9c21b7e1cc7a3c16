// What the clipboard watcher asks of clipboard sharing: whether it is on, and
// the publish of a copied text or of copied files. The desktop program hands
// it the core's (core_clip_publisher); tests a recording one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop::clipboard {

class ClipPublisher {
 public:
  virtual ~ClipPublisher() = default;
  virtual bool enabled() = 0;
  // Both block on the LAN: called from the watcher's and the publish threads.
  virtual Status publish_text(std::string text) = 0;
  virtual Status publish_files(std::vector<std::filesystem::path> paths) = 0;
};

// The core's clipboard sharing; holds the core for as long as it lives.
std::shared_ptr<ClipPublisher> core_clip_publisher(std::shared_ptr<session::CoreSession> core);

}  // namespace qv::desktop::clipboard
