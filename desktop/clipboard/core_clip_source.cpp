#include <utility>

#include "core/session/clipboard/clip_streams_session.h"
#include "core/session/core_session.h"
#include "desktop/clipboard/clip_source.h"

namespace qv::desktop::clipboard {
namespace {

class CoreClipSource final : public ClipSource {
 public:
  explicit CoreClipSource(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  bool alive() override { return !core_.expired(); }

  Status fetch(std::string_view clip_id) override {
    auto core = core_.lock();
    if (!core) return gone();
    return qv::clipboard::fetch_pending_clip(*core, clip_id);
  }

  Result<std::vector<qv::clipboard::ClipStreamFile>> open(std::string_view clip_id) override {
    auto core = core_.lock();
    if (!core) return gone();
    return qv::clipboard::open_clip_stream(*core, clip_id);
  }

  Result<std::size_t> read(std::string_view clip_id, std::string_view staging_name, std::uint64_t offset,
                           std::span<std::uint8_t> out) override {
    auto core = core_.lock();
    if (!core) return gone();
    return qv::clipboard::read_clip_stream(*core, clip_id, staging_name, offset, out);
  }

 private:
  static std::unexpected<QvError> gone() { return fail(ErrorKind::Internal, "the core is gone"); }
  std::weak_ptr<session::CoreSession> core_;
};

}  // namespace

std::shared_ptr<ClipSource> core_clip_source(std::weak_ptr<session::CoreSession> core) {
  return std::make_shared<CoreClipSource>(std::move(core));
}

}  // namespace qv::desktop::clipboard
