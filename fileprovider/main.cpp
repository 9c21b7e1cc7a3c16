// QuorvaneFileProvider [--socket PATH] MOUNTPOINT: shows the clip files the
// desktop program holds as a read-only FUSE file system, and fetches their
// bytes over its socket when they are read. Runs in the foreground until
// unmounted or sent SIGTERM; SIGUSR1 asks it to list again at once.
#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/clipboard/fpipc/fp_places.h"
#include "fileprovider/fuse_provider.h"

namespace {

int g_wake[2] = {-1, -1};
std::atomic<qv::fileprovider::FuseProvider*> g_provider{nullptr};

void on_signal(int sig) {
  const char b = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(g_wake[1], &b, 1);
}

int usage() {
  std::fputs("usage: QuorvaneFileProvider [--socket PATH] MOUNTPOINT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals only wake the helper thread; it does the work libfuse must not
  // see from a signal handler. Set up first: the desktop program starts this
  // one with SIGUSR1 blocked, so a signal it sends early waits here.
  if (::pipe2(g_wake, O_CLOEXEC) != 0) return 1;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::sigaction(sig, &sa, nullptr);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_UNBLOCK, &usr1, nullptr);

  std::string socket_path;
  std::string mount_point;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] != '-' && mount_point.empty()) {
      mount_point = a;
    } else {
      return usage();
    }
  }
  if (mount_point.empty()) return usage();
  if (socket_path.empty()) socket_path = qv::desktop::fpipc::fp_socket_path();
  ::mkdir(mount_point.c_str(), 0700);

  qv::fileprovider::FuseProviderOptions opt;
  opt.mount_point = mount_point;
  opt.list = qv::fileprovider::socket_lister(socket_path, opt.timings);
  opt.connect_fetch = qv::fileprovider::socket_fetch_connector(socket_path, opt.timings);
  auto provider = qv::fileprovider::FuseProvider::mount(std::move(opt));
  if (!provider) {
    std::fprintf(stderr, "QuorvaneFileProvider: %s\n", provider.error().message.c_str());
    return 1;
  }

  g_provider = provider->get();
  std::atomic<bool> done{false};
  std::thread helper([&] {
    while (!done) {
      pollfd p{g_wake[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char sig = 0;
        if (::read(g_wake[0], &sig, 1) == 1) {
          if (sig == SIGUSR1) {
            (*provider)->relist();
          } else if (sig != 0) {
            (*provider)->exit();
            // The unmount ends the loop; a mount someone already detached
            // leaves its reads waiting, so the process ends them itself.
            for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!done) {
              (*provider)->remove_cache();
              std::_Exit(0);
            }
          }
        }
      }
      (*provider)->evict_due();
    }
  });
  const int rc = (*provider)->run();
  done = true;
  const char zero = 0;
  [[maybe_unused]] auto n = ::write(g_wake[1], &zero, 1);
  helper.join();
  provider->reset();
  return rc == 0 ? 0 : 1;
}
