// The desktop program's clip source for the file provider: the clip mounted
// for pasting, its bytes read from the clipboard service. The service is
// reached through `ClipStreams`, so the socket server does not depend on how
// clipboard sharing keeps its clips.
#pragma once

#include <memory>
#include <string>

#include "core/platform/clocks.h"
#include "desktop/clipboard/fpipc/fp_clip_source.h"
#include "desktop/clipboard/paste_mount.h"

namespace qv::desktop::fpipc {

class ClipStreams {
 public:
  virtual ~ClipStreams() = default;
  // False once the core session is gone.
  virtual bool running() = 0;
  // Brings the whole clip from the device it was copied on.
  virtual FpResult<void> fetch_pending_clip(const std::string& clip_id) = 0;
  // Whether the clip can still be streamed.
  virtual FpResult<void> open_clip_stream(const std::string& clip_id) = 0;
  // Up to `max` bytes of the file at `position`, waiting for bytes still on their way.
  virtual FpResult<std::size_t> read_clip_stream(const std::string& clip_id, const std::string& path_key,
                                                 std::uint64_t position, char* buf, std::size_t max) = 0;
};

class PasteMountClipSource final : public FpClipSource {
 public:
  PasteMountClipSource(clipboard::PasteMount& mount, std::shared_ptr<ClipStreams> streams,
                       const Clock& clock = system_clock())
      : mount_(mount), streams_(std::move(streams)), clock_(clock) {}

  FpResult<std::vector<FpListEntry>> fp_source_list() override;
  FpResult<void> fp_source_start(const std::string& id) override;
  FpResult<std::unique_ptr<FpItemStream>> fp_source_open(const std::string& id, std::uint64_t offset) override;

 private:
  FpResult<clipboard::MountedItem> file_item(const std::string& id);
  clipboard::PasteMount& mount_;
  std::shared_ptr<ClipStreams> streams_;
  const Clock& clock_;
};

}  // namespace qv::desktop::fpipc
