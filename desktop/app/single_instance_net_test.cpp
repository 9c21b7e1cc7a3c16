// The single-instance guard against real sockets in a temporary runtime
// folder: what a launch does with a running program that fails the hand-off,
// with a dead program's socket and with a folder it cannot trust.
#include "desktop/app/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qv::desktop::detail_single_instance_net_test {
namespace {

namespace fs = std::filesystem;

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A socket bound at `path`; listening unless `listen` is false.
int bound_socket(const fs::path& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listen && ::listen(fd, 8) != 0) return -1;
  return fd;
}

// Holds on to a file so that its inode number cannot be handed to a new
// file: while the name still leads to the held inode, the file at that name
// was never replaced.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& p) : path_(p), fd_(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {}
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return fd_ >= 0; }
  bool still_at_its_name() const {
    struct stat held{}, named{};
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
  }

 private:
  fs::path path_;
  int fd_;
};

bool connects(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A running program on its own thread: it reads each launch to its end and
// then acknowledges it, or (`acks` false) closes without taking it.
class FakeProgram {
 public:
  FakeProgram(const fs::path& path, bool acks) : fd_(bound_socket(path, true)), acks_(acks) {
    if (fd_ < 0 || ::pipe(stop_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProgram() {
    if (thread_.joinable()) {
      (void)::write(stop_[1], "x", 1);
      thread_.join();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool running() const { return thread_.joinable(); }
  int connections() const { return connections_.load(); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      std::string body;
      char buf[4096];
      for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) body.append(buf, std::size_t(n));
      {
        std::lock_guard lock(mu_);
        received_ += body;
      }
      if (acks_) (void)::send(client, "1", 1, MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_;
  bool acks_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string received_;
};

// A fresh runtime folder; the socket folder inside it does not exist yet.
struct Runtime {
  qv::testing::TempDir root;
  fs::path folder = root / "quorvane";
  fs::path socket = folder / "instance.sock";
  void make_folder(mode_t mode = 0700) const {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
  }
};

const ForwardedLaunch kLaunch{{"quorvane-desktop", "quorvane://s/AbC123"}, "/home"};

TEST(SingleInstance, ALiveProgramThatFailsTheHandOffKeepsItsSocket) {
  struct Case {
    std::string what;
    bool acks;
    ForwardedLaunch launch;
    std::string why;
    bool sent;
  };
  const ForwardedLaunch big{{"quorvane-desktop", std::string(kMaxInstanceMessage, 'a')}, "/"};
  const std::vector<Case> cases = {
      {"it closes without taking the launch", false, kLaunch, "the running program did not take the launch", true},
      {"the launch is larger than it takes", true, big,
       "the launch is " + std::to_string(encode_forwarded_launch(big).size()) +
           " bytes, more than the 65536 the running program takes",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt;
    rt.make_folder();
    FakeProgram program(rt.socket, c.acks);
    ASSERT_TRUE(program.running());
    const HeldFile socket(rt.socket);
    ASSERT_TRUE(socket.held());
    auto claim = SingleInstance::acquire(c.launch, rt.socket);
    EXPECT_EQ(claim.role, InstanceRole::Refused);
    EXPECT_EQ(claim.instance, nullptr);
    EXPECT_EQ(claim.why, c.why);
    EXPECT_TRUE(socket.still_at_its_name()) << "the running program's socket was replaced";
    EXPECT_EQ(program.received().empty(), !c.sent);
  }
}

TEST(SingleInstance, ADeadProgramsSocketIsTakenOver) {
  Runtime rt;
  rt.make_folder();
  const int dead = bound_socket(rt.socket, false);  // bound, never listening: refuses connections
  ASSERT_GE(dead, 0);
  ::close(dead);
  const HeldFile socket(rt.socket);
  ASSERT_TRUE(socket.held());
  ASSERT_FALSE(connects(rt.socket));
  auto claim = SingleInstance::acquire(kLaunch, rt.socket);
  EXPECT_EQ(claim.role, InstanceRole::Primary);
  ASSERT_NE(claim.instance, nullptr);
  EXPECT_FALSE(socket.still_at_its_name());
  EXPECT_TRUE(connects(rt.socket));
  claim.instance.reset();
  EXPECT_FALSE(fs::exists(rt.socket)) << "the program's socket outlived it";
}

TEST(SingleInstance, ALaunchReachesTheRunningProgram) {
  Runtime rt;
  auto first = SingleInstance::acquire({{"first"}, "/"}, rt.socket);
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_NE(first.instance, nullptr);
  EXPECT_EQ(fs::status(rt.folder).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<ForwardedLaunch> heard;
  first.instance->serve([&](const ForwardedLaunch& l) { heard.push_back(l); });
  std::atomic<bool> done{false};
  InstanceRole second = InstanceRole::Primary;
  std::thread launch([&] {
    second = SingleInstance::acquire(kLaunch, rt.socket).role;
    done = true;
  });
  while (!done) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  launch.join();
  EXPECT_EQ(second, InstanceRole::Forwarded);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].args, kLaunch.args);
  EXPECT_EQ(heard[0].cwd, kLaunch.cwd);
}

// A socket in a folder others may enter could be anyone's: the launch sends
// nothing to it and runs without forwarding.
TEST(SingleInstance, AFolderOthersCanReachIsNotTrusted) {
  struct Case {
    std::string what;
    std::function<fs::path(const Runtime&)> prepare;  // gives the socket path the launch uses
  };
  const std::vector<Case> cases = {
      {"open to the group and others",
       [](const Runtime& rt) {
         rt.make_folder(0755);
         return rt.socket;
       }},
      {"writable by everyone",
       [](const Runtime& rt) {
         rt.make_folder(0777);
         return rt.socket;
       }},
      {"a link to a private folder",
       [](const Runtime& rt) {
         rt.make_folder();
         fs::create_directory_symlink(rt.folder, rt.root / "link");
         return rt.root / "link" / "instance.sock";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt;
    const fs::path path = c.prepare(rt);
    FakeProgram program(rt.socket, true);
    ASSERT_TRUE(program.running());
    auto claim = SingleInstance::acquire(kLaunch, path);
    EXPECT_EQ(claim.role, InstanceRole::Primary);
    EXPECT_EQ(claim.instance, nullptr);
    EXPECT_EQ(program.connections(), 0);
    EXPECT_TRUE(connects(rt.socket)) << "the program's socket was removed";
  }
}

TEST(SingleInstance, AFolderOfAnotherUserIsNotTrusted) {
  Runtime rt;
  rt.make_folder();
  FakeProgram program(rt.socket, true);
  ASSERT_TRUE(program.running());
  if (::chown(rt.folder.c_str(), 12345, 12345) != 0) GTEST_SKIP() << "cannot give a folder away: " << std::strerror(errno);
  auto claim = SingleInstance::acquire(kLaunch, rt.socket);
  EXPECT_EQ(claim.role, InstanceRole::Primary);
  EXPECT_EQ(claim.instance, nullptr);
  EXPECT_EQ(program.connections(), 0);
}

// The program behind the socket must run as this user: a child binds the
// socket, becomes another user, and only then listens (listen records the
// credentials a connecting launch sees).
TEST(SingleInstance, AProgramOfAnotherUserGetsNothing) {
  Runtime rt;
  rt.make_folder();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(rt.socket);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::setgid(12345) == 0 && ::setuid(12345) == 0 && ::listen(fd, 8) == 0;
    (void)::write(ready[1], ok ? "y" : "n", 1);
    if (!ok) ::_exit(1);
    // Takes one connection and reports whether anything arrived on it.
    const int client = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    ssize_t total = 0;
    for (ssize_t n; client >= 0 && (n = ::read(client, buf, sizeof buf)) > 0;) total += n;
    ::_exit(total > 0 ? 2 : 0);
  }
  ASSERT_GT(child, 0);
  char answer = 'n';
  (void)::read(ready[0], &answer, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  if (answer != 'y') {
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "cannot listen as another user here";
  }
  auto claim = SingleInstance::acquire(kLaunch, rt.socket);
  EXPECT_EQ(claim.role, InstanceRole::Refused);
  EXPECT_EQ(claim.why, "the program listening on " + rt.socket.string() + " runs as another user");
  EXPECT_TRUE(fs::exists(rt.socket));
  // An empty connection of the test's own, queued behind the launch's: the
  // child ends even if the launch never connected.
  (void)connects(rt.socket);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launch sent its arguments";
}

}  // namespace
}  // namespace qv::desktop::detail_single_instance_net_test
