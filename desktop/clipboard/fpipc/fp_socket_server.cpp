#include "desktop/clipboard/fpipc/fp_socket_server.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/obs/log.h"
#include "core/platform/posix/errno_text.h"
#include "desktop/clipboard/fpipc/fp_peer_check.h"
#include "desktop/clipboard/fpipc/fp_places.h"

namespace qv::desktop::fpipc {
namespace {
constexpr std::string_view kServerLog = "quorvane_desktop::clipboard::fpipc";
// Threads kept waiting for the next connection once they have served one.
constexpr std::size_t kSpareConnectionThreads = 4;
}  // namespace

// The listening socket and the threads that serve it. Each thread waits in
// accept itself, so a connection reaches a thread without a hand-over; the
// one that takes a connection starts another first when no other waits, so a
// long FETCH never holds up a LIST. Connection threads keep this alive and
// may outlive the server by the length of their last request.
struct FpSocketServer::Shared {
  int listen_fd = -1;
  FpConnectionContext ctx;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t accepting = 0;  // threads waiting in accept
  bool stopping = false;
  ~Shared() { ::close(listen_fd); }
};

namespace {

using SharedPtr = std::shared_ptr<FpSocketServer::Shared>;

bool start_connection_thread(const SharedPtr& s);

void serve_connections(const SharedPtr& s) {
  pthread_setname_np(pthread_self(), "qv-fp-ipc");
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      if (s->stopping) return;
      ++s->accepting;
    }
    const int conn = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    bool another = false;
    {
      std::lock_guard lk(s->mu);
      --s->accepting;
      s->cv.notify_all();
      if (s->stopping) {
        if (conn >= 0) ::close(conn);
        return;
      }
      another = conn >= 0 && s->accepting == 0;
    }
    if (conn < 0) {
      if (err == EINTR || err == ECONNABORTED) continue;
      qv::log::warn(kServerLog, fmt::format("file provider socket accept: {}", qv::platform::errno_text(err)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Someone must be waiting for the next caller while this one is served.
    if (another && !start_connection_thread(s)) {
      ::close(conn);
      continue;
    }
    serve_fp_connection(conn, s->ctx);
    std::lock_guard lk(s->mu);
    if (s->accepting >= kSpareConnectionThreads) return;
  }
}

bool start_connection_thread(const SharedPtr& s) {
  try {
    std::thread([s] { serve_connections(s); }).detach();
    return true;
  } catch (const std::system_error& e) {
    qv::log::warn(kServerLog, fmt::format("spawn {} thread: {}", "qv-fp-ipc", e.what()));
    return false;
  }
}

}  // namespace

FpResult<std::unique_ptr<FpSocketServer>> FpSocketServer::start(const std::string& socket_path, FpConnectionContext ctx) {
  if (auto ok = check_fp_socket_path(socket_path); !ok) return std::unexpected(ok.error());
  ::unlink(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(fmt::format("no file provider socket at {}: {}", socket_path, qv::platform::errno_text(err)));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (!ctx.latch) ctx.latch = std::make_shared<FpStartLatch>(ctx.timings, *ctx.clock);
  auto shared = std::make_shared<Shared>();
  shared->listen_fd = fd;
  shared->ctx = std::move(ctx);
  if (!start_connection_thread(shared)) {
    ::unlink(socket_path.c_str());
    return std::unexpected(fmt::format("no file provider socket at {}: no thread to serve it", socket_path));
  }
  qv::log::info(kServerLog, fmt::format("file provider socket listening at {}", socket_path));
  return std::unique_ptr<FpSocketServer>(new FpSocketServer(socket_path, std::move(shared)));
}

FpSocketServer::~FpSocketServer() {
  if (!shared_) return;
  {
    std::lock_guard lk(shared_->mu);
    shared_->stopping = true;
  }
  // Wakes every thread waiting in accept; nobody can connect any more.
  ::shutdown(shared_->listen_fd, SHUT_RDWR);
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait(lk, [&] { return shared_->accepting == 0; });
  lk.unlock();
  ::unlink(path_.c_str());
}

std::unique_ptr<FpSocketServer> start_fp_socket_server(std::shared_ptr<FpClipSource> source, FpProgressSink progress,
                                                       const FileProviderTimings& timings) {
  const std::string folder = fp_group_folder();
  if (auto ok = provision_fp_group_folder(folder); !ok) {
    qv::log::warn(kServerLog, fmt::format("no file provider socket: {}", ok.error()));
    return nullptr;
  }
  FpConnectionContext ctx;
  ctx.source = std::move(source);
  ctx.timings = timings;
  ctx.progress = std::move(progress);
  ctx.check_caller = [trusted = fp_trusted_executables()](int fd) { return check_fp_caller(fd, trusted); };
  auto server = FpSocketServer::start(fp_socket_path(), std::move(ctx));
  if (!server) {
    qv::log::warn(kServerLog, server.error());
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace qv::desktop::fpipc
