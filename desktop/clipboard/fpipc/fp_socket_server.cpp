#include "desktop/clipboard/fpipc/fp_socket_server.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/obs/log.h"
#include "core/platform/posix/errno_text.h"
#include "desktop/clipboard/fpipc/fp_peer_check.h"
#include "desktop/clipboard/fpipc/fp_places.h"

namespace qv::desktop::fpipc {
namespace {
constexpr std::string_view kServerLog = "quorvane_desktop::clipboard::fpipc";
// A connection thread with nothing to serve for this long ends.
constexpr auto kIdleConnectionThread = std::chrono::seconds(30);

// The threads that serve connections: an accepted connection goes to one
// that waits for work, else to a new one, so a long FETCH never holds up a
// LIST and a LIST costs no thread start. Threads keep the state alive and
// may outlive the server by the length of their last request.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  explicit ConnectionThreads(FpConnectionContext ctx) : ctx_(std::move(ctx)) {}

  void serve(int conn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(conn);
      // Each waiting connection has a thread of its own to come.
      if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return;
      }
    }
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error& e) {
      qv::log::warn(kServerLog, fmt::format("spawn {} thread: {}", "qv-fp-ipc", e.what()));
      // Unless a thread that came free took it meanwhile.
      std::lock_guard lk(mu_);
      if (std::erase(queue_, conn) > 0) ::close(conn);
    }
  }

  // Idle threads end now; busy ones after their request.
  void stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "qv-fp-ipc");
    std::unique_lock lk(mu_);
    for (;;) {
      if (!queue_.empty()) {
        const int conn = queue_.front();
        queue_.pop_front();
        lk.unlock();
        serve_fp_connection(conn, ctx_);
        lk.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      const bool woken = cv_.wait_for(lk, kIdleConnectionThread, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) return;
    }
  }

  const FpConnectionContext ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  std::size_t idle_ = 0;  // threads waiting for work
  bool stopping_ = false;
};

}  // namespace

struct FpSocketServer::Shared {
  int listen_fd = -1;
  int wake_fd[2] = {-1, -1};
  std::shared_ptr<ConnectionThreads> threads;
  std::thread accept_thread;
};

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
  shared->threads = std::make_shared<ConnectionThreads>(std::move(ctx));
  if (::pipe2(shared->wake_fd, O_CLOEXEC) != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("no file provider socket at {}: {}", socket_path, qv::platform::errno_text(errno)));
  }
  shared->accept_thread = std::thread([s = shared.get()] {
    pthread_setname_np(pthread_self(), "qv-fp-ipc-accep");
    for (;;) {
      pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake_fd[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const int conn = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR) continue;
        qv::log::warn(kServerLog, fmt::format("file provider socket accept: {}", qv::platform::errno_text(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      s->threads->serve(conn);
    }
  });
  qv::log::info(kServerLog, fmt::format("file provider socket listening at {}", socket_path));
  return std::unique_ptr<FpSocketServer>(new FpSocketServer(socket_path, std::move(shared)));
}

FpSocketServer::~FpSocketServer() {
  if (!shared_) return;
  const char b = 1;
  [[maybe_unused]] auto n = ::write(shared_->wake_fd[1], &b, 1);
  shared_->accept_thread.join();
  shared_->threads->stop();
  ::close(shared_->listen_fd);
  ::close(shared_->wake_fd[0]);
  ::close(shared_->wake_fd[1]);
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
