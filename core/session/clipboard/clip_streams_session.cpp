#include "core/session/clipboard/clip_streams_session.h"

#include <fmt/format.h>

#include "core/platform/posix/posix_file_access.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/session/core_session.h"

namespace qv::clipboard {

namespace {

const FileAccessPort& clip_stream_files() {
  static const platform::PosixFileAccess files;
  return files;
}

}  // namespace

Status fetch_pending_clip(session::CoreSession& core, std::string_view clip_id) {
  // No remote file clip is held yet: this device accepts none until the
  // clipboard connection lands, so every clip is unknown here.
  (void)core;
  return fail(ErrorKind::InvalidArgument, fmt::format("no pending clipboard clip {}", clip_id));
}

Result<std::vector<ClipStreamFile>> open_clip_stream(session::CoreSession& core, std::string_view clip_id) {
  auto files = core.clipboard().service().streams.open(clip_id);
  if (!files) return fail(clip_error_to_qv(files.error()));
  return std::move(*files);
}

Result<std::size_t> read_clip_stream(session::CoreSession& core, std::string_view clip_id,
                                     std::string_view staging_name, std::uint64_t offset,
                                     std::span<std::uint8_t> out) {
  auto& service = core.clipboard().service();
  const ClipStreamBounds bounds{service.timings.stall_ms, service.timings.stall_undigested_ms};
  auto n = service.streams.read(clip_id, staging_name, offset, out, core.clock(), clip_stream_files(), bounds);
  if (!n) return fail(clip_error_to_qv(n.error()));
  return *n;
}

}  // namespace qv::clipboard
