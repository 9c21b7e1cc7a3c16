// One request over one connection to the desktop program's file provider
// socket. `cancel` may come from any thread: it shuts the socket down so a
// blocked read or write returns at once; the descriptor is closed only when
// the client goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/clipboard/fpipc/fp_timings.h"
#include "fileprovider/fp_proto.h"

namespace qv::fileprovider {

class IPCClient {
 public:
  // An empty path: "quorvane is not installed correctly (no app group)".
  static FpClientResult<std::unique_ptr<IPCClient>> connect(const std::string& socket_path,
                                                           const desktop::fpipc::FileProviderTimings& timings);
  ~IPCClient();
  IPCClient(const IPCClient&) = delete;
  IPCClient& operator=(const IPCClient&) = delete;

  FpClientResult<std::vector<QVClipEntry>> list();
  FpClientResult<void> fetch(const std::string& id, std::uint64_t offset, std::uint64_t length,
                             const QVProto::Consumer& consume, const QVProto::Room& room = {});
  void cancel();

  // For tests: a client over a descriptor already connected.
  static std::unique_ptr<IPCClient> adopt(int fd) { return std::unique_ptr<IPCClient>(new IPCClient(fd)); }

 private:
  explicit IPCClient(int fd) : fd_(fd) {}
  FpClientResult<void> send(const std::string& request);
  // Reads through a small buffer, so a reply's many short fields cost one
  // receive, not one each; a read at least as large as the buffer goes
  // straight into the caller's memory, its tail (the next frame's head) into
  // the buffer.
  FpClientResult<void> readExactly(char* buf, std::size_t n);
  std::mutex mu_;
  int fd_ = -1;
  std::string in_;  // allocated at the first short read
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
};

}  // namespace qv::fileprovider
