// What applying and saving a remote file clip read of clipboard sharing: the
// clip's files and their bytes, and the fetch that brings them. The desktop
// program hands in the core's, held weakly; tests a scripted one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/clipboard/clip_streams.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop::clipboard {

class ClipSource {
 public:
  virtual ~ClipSource() = default;
  // False once the core is gone.
  virtual bool alive() = 0;
  virtual Status fetch(std::string_view clip_id) = 0;
  virtual Result<std::vector<qv::clipboard::ClipStreamFile>> open(std::string_view clip_id) = 0;
  virtual Result<std::size_t> read(std::string_view clip_id, std::string_view staging_name, std::uint64_t offset,
                                   std::span<std::uint8_t> out) = 0;
};

// The core's clip streams; every call fails with Internal "the core is gone"
// once the core has closed.
std::shared_ptr<ClipSource> core_clip_source(std::weak_ptr<session::CoreSession> core);

}  // namespace qv::desktop::clipboard
