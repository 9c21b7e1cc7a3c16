#include "desktop/clipboard/fpipc/core_clip_streams.h"

#include <fmt/format.h>

#include <span>

#include "core/services/clipboard/clipboard_service.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/clipboard/clip_streams_session.h"
#include "core/session/core_session.h"

namespace qv::desktop::fpipc {
namespace {

const std::string kCoreClosed = "quorvane is not running";

// Where `path_key` stands among the clip's announced paths (a file's relative
// path when every file has one, else its name), in a clip still on its way or already staged.
std::optional<std::size_t> announced_position(session::CoreSession& core, const std::string& clip_id,
                                              const std::string& path_key) {
  return core.clipboard().service().state.with([&](qv::clipboard::ClipState& s) -> std::optional<std::size_t> {
    const qv::clipboard::PendingClip* clip = nullptr;
    if (auto it = s.pending.find(clip_id); it != s.pending.end()) clip = &it->second;
    else if (auto st = s.staged.find(clip_id); st != s.staged.end()) clip = &st->second;
    if (clip == nullptr) return std::nullopt;
    // Relative paths stand only when there is one per file.
    const bool use_paths = clip->rel_paths && clip->rel_paths->size() == clip->files.size();
    for (std::size_t i = 0; i < clip->files.size(); ++i) {
      const std::string& announced = use_paths ? (*clip->rel_paths)[i] : clip->files[i].file_name;
      if (announced == path_key) return i;
    }
    return std::nullopt;
  });
}

class CoreClipStreams final : public ClipStreams {
 public:
  explicit CoreClipStreams(CoreSessionSource session) : session_(std::move(session)) {}

  bool running() override { return session_() != nullptr; }

  FpResult<void> fetch_pending_clip(const std::string& clip_id) override {
    auto core = session_();
    if (!core) return std::unexpected(kCoreClosed);
    if (auto ok = qv::clipboard::fetch_pending_clip(*core, clip_id); !ok) return std::unexpected(ok.error().text);
    return {};
  }

  FpResult<void> open_clip_stream(const std::string& clip_id) override {
    auto core = session_();
    if (!core) return std::unexpected(kCoreClosed);
    if (auto files = qv::clipboard::open_clip_stream(*core, clip_id); !files) return std::unexpected(files.error().text);
    return {};
  }

  FpResult<std::size_t> read_clip_stream(const std::string& clip_id, const std::string& path_key, std::uint64_t position,
                                         char* buf, std::size_t max) override {
    auto core = session_();
    if (!core) return std::unexpected(kCoreClosed);
    auto files = qv::clipboard::open_clip_stream(*core, clip_id);
    if (!files) return std::unexpected(files.error().text);
    const auto at = announced_position(*core, clip_id, path_key);
    if (!at || *at >= files->size()) return std::unexpected(fmt::format("the clip has no file {}", path_key));
    auto n = qv::clipboard::read_clip_stream(*core, clip_id, (*files)[*at].staging_name, position,
                                         std::span(reinterpret_cast<std::uint8_t*>(buf), max));
    if (!n) return std::unexpected(n.error().text);
    return *n;
  }

 private:
  CoreSessionSource session_;
};

}  // namespace

std::shared_ptr<ClipStreams> make_core_clip_streams(CoreSessionSource session) {
  return std::make_shared<CoreClipStreams>(std::move(session));
}

}  // namespace qv::desktop::fpipc
