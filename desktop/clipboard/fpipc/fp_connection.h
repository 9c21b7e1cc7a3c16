// One connection of the file provider's socket: the caller check, one request
// and its reply. Blocks its own thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/clocks.h"
#include "desktop/clipboard/fpipc/fp_clip_source.h"
#include "desktop/clipboard/fpipc/fp_fetch_progress.h"
#include "desktop/clipboard/fpipc/fp_start_latch.h"
#include "desktop/clipboard/fpipc/fp_timings.h"

namespace qv::desktop::fpipc {

struct FpConnectionContext {
  std::shared_ptr<FpClipSource> source;
  FileProviderTimings timings;
  const Clock* clock = &system_clock();
  std::shared_ptr<FpStartLatch> latch;
  FpProgressSink progress;  // may be empty
  // Refuses a caller before its request is read; empty: everyone is served
  // (only fakes over socketpairs leave it empty).
  std::function<FpResult<void>(int fd)> check_caller;
};

// Serves the connection `fd` and closes it.
void serve_fp_connection(int fd, const FpConnectionContext& ctx);

}  // namespace qv::desktop::fpipc
