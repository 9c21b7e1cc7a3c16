#include <utility>

#include "core/services/clipboard/clipboard_service.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/core_session.h"
#include "desktop/clipboard/clip_publisher.h"

namespace qv::desktop::clipboard {
namespace {

class CoreClipPublisher final : public ClipPublisher {
 public:
  explicit CoreClipPublisher(std::shared_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  bool enabled() override { return core_->clipboard().service().enabled(); }

  Status publish_text(std::string text) override {
    auto report = qv::clipboard::publish_text_clip(*core_, std::move(text));
    if (!report) return fail(report.error());
    return {};
  }

  Status publish_files(std::vector<std::filesystem::path> paths) override {
    auto clip = qv::clipboard::publish_file_clip(*core_, paths);
    if (!clip) return fail(clip.error());
    return {};
  }

 private:
  std::shared_ptr<session::CoreSession> core_;
};

}  // namespace

std::shared_ptr<ClipPublisher> core_clip_publisher(std::shared_ptr<session::CoreSession> core) {
  return std::make_shared<CoreClipPublisher>(std::move(core));
}

}  // namespace qv::desktop::clipboard
