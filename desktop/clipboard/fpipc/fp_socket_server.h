// The desktop side of the file provider's socket: listens in the group
// folder, checks every caller and serves each connection on a thread of its
// own. Lives as long as the process.
#pragma once

#include <memory>
#include <string>

#include "desktop/clipboard/fpipc/fp_connection.h"

namespace qv::desktop::fpipc {

class FpSocketServer {
 public:
  // Binds `socket_path` (a socket file an earlier run left is removed first),
  // mode 0600, and starts the first connection thread "qv-fp-ipc".
  static FpResult<std::unique_ptr<FpSocketServer>> start(const std::string& socket_path, FpConnectionContext ctx);
  // Stops accepting and removes the socket file; connections being served end on their own.
  ~FpSocketServer();

  struct Shared;
  const std::string& path() const { return path_; }

 private:
  FpSocketServer(std::string path, std::shared_ptr<Shared> shared) : path_(std::move(path)), shared_(std::move(shared)) {}
  std::string path_;
  std::shared_ptr<Shared> shared_;
};

// The program's start: the group folder, the socket with the caller check
// against fp_trusted_executables(), logged and dropped on failure.
std::unique_ptr<FpSocketServer> start_fp_socket_server(std::shared_ptr<FpClipSource> source, FpProgressSink progress,
                                                       const FileProviderTimings& timings = {});

}  // namespace qv::desktop::fpipc
