// The file provider's lifecycle on the desktop side: the FUSE program is
// started once at set-up (after a stale mount at its mount point is lazily
// taken down), dies with this program, is asked to list again when the paste
// mount changes, and is stopped at exit. Nothing starts it on demand.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "desktop/clipboard/fpipc/fp_clip_source.h"

namespace qv::desktop::fileprovider {

struct FpDomainOptions {
  std::string extension;    // the FUSE program (fpipc::fp_extension_path())
  std::string socket_path;  // passed as --socket
  std::string mount_point;  // FpMountRoot, made 0700 when missing
};

class FpDomain {
 public:
  // "no file provider domain: FUSE is unavailable ({})" without the FUSE device.
  static fpipc::FpResult<std::unique_ptr<FpDomain>> register_fp_domain(const FpDomainOptions& options);
  // Stops the program and takes its mount down if it is still there.
  ~FpDomain();

  // Asks the program to list again at once and forget the old entries.
  void signal_fp_enumerator() const;
  const std::string& mount_root() const { return mount_point_; }
  pid_t pid() const { return pid_; }

 private:
  FpDomain(pid_t pid, std::string mount_point) : pid_(pid), mount_point_(std::move(mount_point)) {}
  pid_t pid_;
  std::string mount_point_;
};

// Lazily unmounts whatever is mounted at `path` (a mount whose program died
// stays behind as a dead end until then).
void lazy_unmount(const std::string& path);

}  // namespace qv::desktop::fileprovider
