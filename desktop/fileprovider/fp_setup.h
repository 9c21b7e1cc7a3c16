// The file provider as the desktop program runs it: the paste mount, the
// socket server over it (set-up step 3) and the FUSE program's domain (step
// 4), with the fetch reports going to the paste progress. Destroying it takes
// the domain down first (the program stops and its mount goes), then the
// socket.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/clipboard/fpipc/fp_socket_server.h"
#include "desktop/clipboard/fpipc/paste_mount_source.h"
#include "desktop/clipboard/paste_mount.h"
#include "desktop/clipboard/paste_mount_slot.h"
#include "desktop/clipboard/paste_progress.h"
#include "desktop/fileprovider/fp_domain.h"

namespace qv::desktop::fileprovider {

class FileProviderSetup {
 public:
  // Never fails: without the socket or without FUSE it logs why and goes on
  // with what it has (clips then paste through the save folder).
  // `sinks.mounted_clip_of` is filled from the mount. `slot` gets the mount
  // (and its root once the FUSE program shows it) for applying file clips,
  // and is emptied first when this goes.
  static std::unique_ptr<FileProviderSetup> start(std::shared_ptr<fpipc::ClipStreams> streams,
                                                  clipboard::PasteProgressSinks sinks,
                                                  const fpipc::FileProviderTimings& timings = {},
                                                  std::shared_ptr<clipboard::PasteMountSlot> slot = {});
  ~FileProviderSetup();

  clipboard::PasteMount& mount() { return *mount_; }
  // None when FUSE or the socket was not to be had.
  const FpDomain* domain() const { return domain_.get(); }
  bool serving() const { return server_ != nullptr; }

 private:
  struct Enumerator {
    std::mutex mu;
    const FpDomain* domain = nullptr;
  };
  FileProviderSetup() = default;
  std::shared_ptr<Enumerator> enumerator_ = std::make_shared<Enumerator>();
  std::shared_ptr<clipboard::PasteMount> mount_;
  std::shared_ptr<clipboard::PasteMountSlot> slot_;
  std::shared_ptr<clipboard::PasteProgressPublisher> progress_;
  std::unique_ptr<fpipc::FpSocketServer> server_;
  std::unique_ptr<FpDomain> domain_;
};

}  // namespace qv::desktop::fileprovider
