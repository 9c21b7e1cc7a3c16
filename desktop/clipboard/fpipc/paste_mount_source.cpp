#include "desktop/clipboard/fpipc/paste_mount_source.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/obs/log.h"

namespace qv::desktop::fpipc {
namespace {

const std::string kNotRunning = "quorvane is not running";

class ClipItemStream final : public FpItemStream {
 public:
  ClipItemStream(std::shared_ptr<ClipStreams> s, std::string clip, clipboard::MountItem item, std::uint64_t pos)
      : streams_(std::move(s)), clip_(std::move(clip)), item_(std::move(item)), pos_(pos) {}
  FpResult<std::size_t> fp_stream_read(char* buf, std::size_t max) override {
    if (pos_ >= item_.size) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, item_.size - pos_));
    auto n = streams_->read_clip_stream(clip_, item_.path_key, pos_, buf, want);
    if (!n) return std::unexpected(fmt::format("{}: {}", item_.path_key, n.error()));
    if (*n == 0) return std::unexpected(fmt::format("{} ended at {} of {} bytes", item_.path_key, pos_, item_.size));
    const std::size_t got = std::min(*n, want);
    pos_ += got;
    return got;
  }

 private:
  std::shared_ptr<ClipStreams> streams_;
  std::string clip_;
  clipboard::MountItem item_;
  std::uint64_t pos_;
};

}  // namespace

FpResult<std::vector<FpListEntry>> PasteMountClipSource::fp_source_list() {
  auto mounted = mount_.mounted();
  if (!mounted) return std::vector<FpListEntry>{};
  if (!streams_->running()) return std::unexpected(kNotRunning);
  if (auto ok = streams_->open_clip_stream(mounted->first); !ok) {
    qv::log::debug("quorvane_desktop::clipboard::fpipc",
                   fmt::format("file provider: clip {} is gone ({})", mounted->first, ok.error()));
    mount_.forget(mounted->first);
    return std::vector<FpListEntry>{};
  }
  std::vector<FpListEntry> out;
  for (const auto& it : mounted->second) out.push_back({it.id, it.parent_id, it.name, it.size, it.is_folder});
  return out;
}

FpResult<clipboard::MountedItem> PasteMountClipSource::file_item(const std::string& id) {
  auto found = mount_.find_mount_item(id);
  if (!found) return std::unexpected(fmt::format("that clipboard item is gone ({})", id));
  if (found->item.is_folder) return std::unexpected(fmt::format("{} is a folder; there is nothing to download", found->item.name));
  if (!streams_->running()) return std::unexpected(kNotRunning);
  return *found;
}

FpResult<void> PasteMountClipSource::fp_source_start(const std::string& id) {
  if (clock_.unix_ms() >= mount_.paste_window_until_ms()) {
    return std::unexpected(std::string(
        "quorvane has not been asked to paste this item recently; copy it again on the other device, or use "
        "\"Paste from quorvane\""));
  }
  auto item = file_item(id);
  if (!item) return std::unexpected(item.error());
  if (auto ok = streams_->fetch_pending_clip(item->clip_id); !ok) {
    return std::unexpected(fmt::format("could not start the transfer of {} ({})", item->item.name, ok.error()));
  }
  return {};
}

FpResult<std::unique_ptr<FpItemStream>> PasteMountClipSource::fp_source_open(const std::string& id, std::uint64_t offset) {
  auto item = file_item(id);
  if (!item) return std::unexpected(item.error());
  return std::make_unique<ClipItemStream>(streams_, item->clip_id, item->item, offset);
}

}  // namespace qv::desktop::fpipc
