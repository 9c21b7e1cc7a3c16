// The FUSE file system of clip files: a read-only tree answered from the
// desktop program's LIST (kept a short while), whose files read through the
// content cache. Kept out of libfuse's types so tests can drive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/clocks.h"
#include "desktop/clipboard/fpipc/fp_timings.h"
#include "fileprovider/content_cache.h"
#include "fileprovider/fp_proto.h"

namespace qv::fileprovider {

using ListFn = std::function<FpClientResult<std::vector<QVClipEntry>>()>;
// A LIST over a new connection to `socket_path`.
ListFn socket_lister(std::string socket_path, desktop::fpipc::FileProviderTimings timings);

struct FuseProviderOptions {
  std::string mount_point;
  desktop::fpipc::FileProviderTimings timings;
  const Clock* clock = &system_clock();
  ListFn list;
  ConnectForFetch connect_fetch;
  std::string cache_folder;  // made under TMPDIR when empty
};

class FuseProvider {
 public:
  // Mounts read-only, nosuid, nodev and noexec, fstype "fuse.quorvane".
  static FpClientResult<std::unique_ptr<FuseProvider>> mount(FuseProviderOptions options);
  ~FuseProvider();  // unmounts

  // Serves on libfuse's multithreaded loop until unmounted or exit().
  int run();
  void exit();
  // A fresh LIST now; when it names a new generation the kernel forgets the
  // old entries' names and pages at once.
  void relist();
  // Drops the copies whose eviction is due (and their pages in the kernel).
  void evict_due();
  // Removes the cached copies' files at once (for an exit that cannot wait).
  void remove_cache();
  // How many opens of files the kernel has not released yet.
  std::size_t open_files() const;

  struct Impl;

 private:
  explicit FuseProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fileprovider
