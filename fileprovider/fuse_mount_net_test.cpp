// Real FUSE mounts: the file system in this process against the socket
// server and a scripted clip source, and the program itself beside the
// server in a second process. They need the FUSE device and the right to
// mount (root here); where that is missing they skip and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/clipboard/fpipc/fp_peer_check.h"
#include "desktop/clipboard/fpipc/fp_socket_server.h"
#include "fileprovider/fuse_provider.h"
#include "testing/child_process.h"
#include "testing/manual_clock.h"
#include "testing/patterned_bytes.h"
#include "testing/scripted_clip_source.h"

extern char** environ;

namespace qv::fileprovider {
namespace {

namespace fs = std::filesystem;
using desktop::fpipc::FpConnectionContext;
using desktop::fpipc::FpSocketServer;

// Why a mount cannot work here, or empty.
std::string why_no_mount() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
  if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0) return "not root and no fusermount3";
  return {};
}

bool is_mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + path + " ") != std::string::npos && line.find("fuse.quorvane") != std::string::npos) return true;
  }
  return false;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int errno_of(int rc) { return rc == 0 ? 0 : errno; }

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string t = "/tmp/qv-fp-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class FuseMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = why_no_mount(); !why.empty()) GTEST_SKIP() << "FUSE mounts are impossible here: " << why;
    source->add_folder("g-0", "", "dir");
    source->add_file("g-1", "g-0", "a.txt", "hello");
    source->add_file("g-2", "", "big.bin", testing::patterned_bytes(6 << 20));
    source->add_file("g-3", "", "empty", "");
    sock = tmp.path + "/fileprovider.sock";
    mnt = tmp.path + "/quorvane-clips";
    ::mkdir(mnt.c_str(), 0700);
    FpConnectionContext ctx;
    ctx.source = source;
    auto s = FpSocketServer::start(sock, std::move(ctx));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }

  TempFolder tmp;
  std::shared_ptr<testing::ScriptedClipSource> source = std::make_shared<testing::ScriptedClipSource>();
  std::string sock, mnt;
  std::unique_ptr<FpSocketServer> server;
};

// The file system of this process, on a clock the test steps.
class InProcessMount : public FuseMountTest {
 protected:
  void SetUp() override {
    FuseMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FuseProviderOptions opt;
    opt.mount_point = mnt;
    opt.clock = &clock;
    opt.list = socket_lister(sock, opt.timings);
    opt.connect_fetch = socket_fetch_connector(sock, opt.timings);
    auto p = FuseProvider::mount(std::move(opt));
    if (!p) GTEST_SKIP() << "FUSE mounts are impossible here: " << p.error().message;
    provider = std::move(*p);
    loop = std::thread([this] { provider->run(); });
  }
  void TearDown() override {
    if (provider) {
      provider->exit();
      loop.join();
      provider.reset();
    }
    EXPECT_FALSE(is_mounted(mnt));
  }

  // Until the kernel has released every file the test closed.
  void settle() {
    for (int i = 0; i < 500 && provider->open_files() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(provider->open_files(), 0u);
  }

  testing::ManualClock clock;
  std::unique_ptr<FuseProvider> provider;
  std::thread loop;
};

TEST_F(InProcessMount, NamesSizesAndModesShow) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(mnt)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"dir", "big.bin", "empty"}));
  struct Case {
    std::string path;
    mode_t mode;
    off_t size;
  };
  const Case cases[] = {
      {mnt, S_IFDIR | 0500, -1},
      {mnt + "/dir", S_IFDIR | 0700, -1},
      {mnt + "/dir/a.txt", S_IFREG | 0600, 5},
      {mnt + "/big.bin", S_IFREG | 0600, 6 << 20},
      {mnt + "/empty", S_IFREG | 0600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st{};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode, c.mode);
    if (c.size >= 0) EXPECT_EQ(st.st_size, c.size);
  }
  struct stat st{};
  EXPECT_EQ(errno_of(::stat((mnt + "/missing").c_str(), &st)), ENOENT);
}

TEST_F(InProcessMount, ReadsFetchOncePerRangeAndTheCopyIsReadAgain) {
  auto cat = testing::run_command_with_timeout({"cat", mnt + "/dir/a.txt"}, {}, 20'000);
  EXPECT_EQ(cat.out, "hello");
  EXPECT_EQ(slurp(mnt + "/dir/a.txt"), "hello");
  EXPECT_EQ(source->opens(), (std::vector<std::pair<std::string, std::uint64_t>>{{"g-1", 0}}))
      << "the second read came from the copy";

  // A read at 4 MiB of a file nothing was read of: one ranged FETCH from there.
  const int fd = ::open((mnt + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string block(4096, '\0');
  ASSERT_EQ(::pread(fd, block.data(), block.size(), 4 << 20), 4096);
  ::close(fd);
  EXPECT_EQ(block, testing::patterned_bytes(6 << 20).substr(4 << 20, 4096));
  auto opens = source->opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1], (std::pair<std::string, std::uint64_t>{"g-2", 4'194'304}));

  // The copy is dropped 20 s after the last release: the next read fetches
  // again. (The kernel sends a release after close() has returned.)
  settle();
  clock.advance(19'999);
  provider->evict_due();
  EXPECT_EQ(slurp(mnt + "/dir/a.txt"), "hello");
  EXPECT_EQ(source->opens().size(), 2u);
  settle();
  clock.advance(20'000);
  provider->evict_due();
  EXPECT_EQ(slurp(mnt + "/dir/a.txt"), "hello");
  EXPECT_EQ(source->opens().size(), 3u);
  EXPECT_EQ(slurp(mnt + "/empty"), "");
}

// A whole file read while its one FETCH still streams in several frames has
// every byte in place.
TEST_F(InProcessMount, AWholeFileReadWhileItsFetchStreamsHasItsBytes) {
  auto cat = testing::run_command_with_timeout({"cat", mnt + "/big.bin"}, {}, 20'000);
  EXPECT_TRUE(cat.out == testing::patterned_bytes(6 << 20)) << "cat gave " << cat.out.size() << " bytes";
  EXPECT_EQ(source->opens(), (std::vector<std::pair<std::string, std::uint64_t>>{{"g-2", 0}}));
}

TEST_F(InProcessMount, ChangesAreRefusedReadOnly) {
  const std::string a = mnt + "/dir/a.txt";
  EXPECT_EQ(errno_of(::mkdir((mnt + "/new").c_str(), 0700)), EROFS);
  EXPECT_EQ(errno_of(::unlink(a.c_str())), EROFS);
  EXPECT_EQ(errno_of(::rename(a.c_str(), (mnt + "/b.txt").c_str())), EROFS);
  EXPECT_EQ(errno_of(::rmdir((mnt + "/dir").c_str())), EROFS);
  EXPECT_EQ(::open((mnt + "/touched").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::open(a.c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  auto touch = testing::run_command_with_timeout({"touch", a}, {}, 20'000);
  EXPECT_NE(touch.err.find("Read-only file system"), std::string::npos) << touch.err;
}

TEST_F(InProcessMount, ANewGenerationRetiresTheOldNamesAtOnce) {
  struct stat st{};
  ASSERT_EQ(::stat((mnt + "/dir/a.txt").c_str(), &st), 0);
  source->clear();
  source->add_file("h-0", "", "new.txt", "fresh");
  provider->relist();
  EXPECT_EQ(errno_of(::stat((mnt + "/dir/a.txt").c_str(), &st)), ENOENT);
  EXPECT_EQ(errno_of(::stat((mnt + "/dir").c_str(), &st)), ENOENT);
  EXPECT_EQ(slurp(mnt + "/new.txt"), "fresh");
}

// A program started in the background, ended by SIGTERM.
struct Background {
  pid_t pid = -1;
  explicit Background(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  int stop() {
    if (pid < 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Background() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool wait_mounted(const std::string& path, pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (is_mounted(path)) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TwoPrograms : public FuseMountTest {
 protected:
  void SetUp() override {
    FuseMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The server of this process checks its callers as the desktop program does.
    server.reset();
    FpConnectionContext ctx;
    ctx.source = source;
    const auto trusted = std::vector<std::string>{fs::canonical(QV_FILEPROVIDER_BIN).string()};
    ctx.check_caller = [trusted](int fd) { return desktop::fpipc::check_fp_caller(fd, trusted); };
    auto s = FpSocketServer::start(sock, std::move(ctx));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
};

TEST_F(TwoPrograms, TheProgramShowsAndReadsTheClipAndLeavesNoMount) {
  Background program({QV_FILEPROVIDER_BIN, "--socket", sock, mnt});
  ASSERT_GT(program.pid, 0);
  if (!wait_mounted(mnt, program.pid)) GTEST_SKIP() << "FUSE mounts are impossible here: the program did not mount";
  auto ls = testing::run_command_with_timeout({"ls", mnt}, {}, 20'000);
  EXPECT_EQ(ls.out, "big.bin\ndir\nempty\n");
  auto cat = testing::run_command_with_timeout({"cat", mnt + "/dir/a.txt"}, {}, 20'000);
  EXPECT_EQ(cat.out, "hello");
  EXPECT_EQ(slurp(mnt + "/big.bin"), testing::patterned_bytes(6 << 20));
  const int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(is_mounted(mnt));
}

TEST_F(TwoPrograms, OnlyTheRealProgramIsServed) {
  // A copy of the program elsewhere is another executable: its LIST is refused.
  const std::string copy = tmp.path + "/copy/QuorvaneFileProvider";
  fs::create_directories(tmp.path + "/copy");
  fs::copy_file(QV_FILEPROVIDER_BIN, copy);
  const std::string mnt2 = tmp.path + "/other-mount";
  ::mkdir(mnt2.c_str(), 0700);
  {
    Background impostor({copy, "--socket", sock, mnt2});
    if (!wait_mounted(mnt2, impostor.pid)) GTEST_SKIP() << "FUSE mounts are impossible here: the program did not mount";
    auto ls = testing::run_command_with_timeout({"ls", mnt2}, {}, 20'000);
    EXPECT_NE(ls.err.find("Input/output error"), std::string::npos) << ls.out << ls.err;
    impostor.stop();
  }
  // A script of this user is refused before its request is read. The server
  // may answer and close before the request is written: the write then fails
  // and the answer is still there to read.
  const std::string ask =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1])\n"
      "try: s.sendall(b'\\x03\\x01')\n"
      "except BrokenPipeError: pass\n"
      "d=b''\n"
      "while True:\n"
      "  try: c=s.recv(4096)\n"
      "  except ConnectionResetError: break\n"
      "  if not c: break\n"
      "  d+=c\n"
      "sys.stdout.write(d[6:].decode())\n";
  auto py = testing::run_command_with_timeout({"/usr/bin/python3", "-c", ask, sock}, {}, 20'000);
  EXPECT_NE(py.out.find("not a trusted quorvane component (/usr/bin/python3"), std::string::npos) << py.out << py.err;
  EXPECT_TRUE(py.out.starts_with("caller pid ")) << py.out;
  // Another user gets as far as the socket only when the test opens it up.
  if (::geteuid() == 0) {
    ::chmod(tmp.path.c_str(), 0755);
    ::chmod(sock.c_str(), 0777);
    auto other = testing::run_command_with_timeout(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", ask, sock}, {}, 20'000);
    EXPECT_NE(other.out.find(": uid 65534 is not this user"), std::string::npos) << other.out << other.err;
  }
}

}  // namespace
}  // namespace qv::fileprovider
