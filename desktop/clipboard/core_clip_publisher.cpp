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

  // Publishing copied files is the core's file clip, which this build's
  // clipboard sharing does not offer yet; until it does the copy is refused
  // here, the one place that calls it.
  Status publish_files(std::vector<std::filesystem::path> /*paths*/) override {
    return fail(ErrorKind::Protocol, "this build publishes no file clips");
  }

 private:
  std::shared_ptr<session::CoreSession> core_;
};

}  // namespace

std::shared_ptr<ClipPublisher> core_clip_publisher(std::shared_ptr<session::CoreSession> core) {
  return std::make_shared<CoreClipPublisher>(std::move(core));
}

}  // namespace qv::desktop::clipboard
