// The FUSE program's lifecycle against a real mount; skipped where mounting
// is impossible.
#include "desktop/fileprovider/fp_domain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/clipboard/fpipc/fp_places.h"
#include "desktop/clipboard/fpipc/fp_socket_server.h"
#include "testing/eventually.h"
#include "testing/mount_table.h"
#include "testing/scripted_clip_source.h"

extern char** environ;

namespace qv::desktop::fileprovider {
namespace {

namespace fs = std::filesystem;

// Goes by the mount's table line rather than by stat, so a mount whose program has died still
// counts as mounted.
bool mounted(const std::string& path) { return !qv::testing::mount_line(path).empty(); }

// Waits (boundedly) for something another process does.
template <class F>
bool soon(F f) {
  return qv::testing::eventually(f);
}

// False on any stat failure, not just a missing name: below a dead mount it is false too.
bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Each test gets its own temporary folder holding the socket, the mount point and the program's
// cached copies. The server answers from `source` in the test process, and start() runs the real
// FUSE program against it.
class FpDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE mounts are impossible here: no usable /dev/fuse";
    // mkdtemp overwrites the X's in place, so it needs a writable string, not a literal.
    std::string t = "/tmp/qv-fp-domain-XXXXXX";
    dir = ::mkdtemp(t.data());
    // The program's cached copies go in the test's folder, also when it is killed.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
    // Added before the server starts, so the first listing already has one.txt.
    source->add_file("1-0", "", "one.txt", "1");
    fpipc::FpConnectionContext ctx;
    ctx.source = source;
    server = std::move(*fpipc::FpSocketServer::start(dir + "/fileprovider.sock", ctx));
    // In the order of FpDomainOptions: program, socket, mount point. The socket path must equal
    // the one the server was started on; the mount folder is made later, at registration.
    options = {QV_FILEPROVIDER_BIN, dir + "/fileprovider.sock", dir + "/quorvane-clips"};
  }
  void TearDown() override {
    if (old_tmpdir) {
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // `dir` is still empty when SetUp skipped. The tests' domains are locals, gone by now, so the
    // removal doesn't walk into a mount they hold.
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::unique_ptr<FpDomain> start() {
    auto d = FpDomain::register_fp_domain(options);
    EXPECT_TRUE(d) << d.error();
    if (!d) return nullptr;
    // Registration returns right after the fork, before the program has mounted anything, hence
    // the wait. A timeout fails the test but still returns the domain, whose destructor then stops
    // the program.
    if (!soon([&] { return mounted(options.mount_point); })) ADD_FAILURE() << "no mount appeared";
    return std::move(*d);
  }

  std::string dir;
  std::optional<std::string> old_tmpdir;
  std::shared_ptr<testing::ScriptedClipSource> source = std::make_shared<testing::ScriptedClipSource>();
  std::unique_ptr<fpipc::FpSocketServer> server;
  FpDomainOptions options;
};

TEST_F(FpDomainTest, StartsRelistsOnTheSignalAndStopsWithItsMount) {
  auto domain = start();
  ASSERT_TRUE(domain);
  EXPECT_TRUE(exists(options.mount_point + "/one.txt"));
  source->clear();
  source->add_file("2-0", "", "two.txt", "22");
  domain->signal_fp_enumerator();
  // The signal only asks for a new listing, so the change has to be waited for; once one.txt is
  // gone the new listing is in force and two.txt is checked directly.
  EXPECT_TRUE(soon([&] { return !exists(options.mount_point + "/one.txt"); })) << "the old name goes at the signal";
  EXPECT_TRUE(exists(options.mount_point + "/two.txt"));
  domain.reset();
  // No wait needed: the destructor returns only after the program has ended and the mount was
  // taken down.
  EXPECT_FALSE(mounted(options.mount_point));
}

TEST_F(FpDomainTest, AStaleMountIsTakenDownFirst) {
  // A program that died without unmounting leaves a dead mount behind.
  std::vector<std::string> args = {options.extension, "--socket", options.socket_path, options.mount_point};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::mkdir(options.mount_point.c_str(), 0700);
  pid_t dead = -1;
  // Spawned directly, since an FpDomain would clean up the very mount this test needs left behind.
  ASSERT_EQ(::posix_spawn(&dead, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Killing the program before it has mounted would leave nothing stale to test.
  ASSERT_TRUE(soon([&] { return mounted(options.mount_point); }));
  ::kill(dead, SIGKILL);
  ::waitpid(dead, nullptr, 0);
  struct stat st{};
  EXPECT_EQ(::stat(options.mount_point.c_str(), &st), -1);
  // ENOTCONN is what a FUSE mount without its program answers, which shows the dead mount is
  // really there.
  EXPECT_EQ(errno, ENOTCONN);
  auto second = start();
  ASSERT_TRUE(second);
  // The dead mount fails every stat, so seeing one.txt means the new program is serving.
  EXPECT_TRUE(soon([&] { return exists(options.mount_point + "/one.txt"); }));
  second.reset();
  EXPECT_FALSE(mounted(options.mount_point));
}

TEST_F(FpDomainTest, TheProgramDiesWithItsParent) {
  // A child stands in for the desktop program: it starts the domain and is killed.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto d = FpDomain::register_fp_domain(options);
    if (!d) ::_exit(1);
    std::ofstream(dir + "/pid") << (*d)->pid();
    // Gives up ownership so that no destructor stops the program; only the parent's death can end
    // it.
    d->release();
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(soon([&] { return exists(dir + "/pid") && mounted(options.mount_point); }));
  pid_t program = 0;
  std::ifstream(dir + "/pid") >> program;
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // Signal 0 only tests whether the process exists. The program is the killed child's child, so
  // this process can't waitpid for it and has to poll.
  EXPECT_TRUE(soon([&] { return ::kill(program, 0) != 0; })) << "the program ended with its parent";
  // No FpDomain destructor ran, so the program itself has to unmount on its way out.
  EXPECT_TRUE(soon([&] { return !mounted(options.mount_point); })) << "and took its mount down";
}

TEST(FpDomainPlaces, TheExtensionIsTheBuildTreesHere) {
  // Both sides are resolved first, so a symlink or a relative part doesn't count as a difference;
  // canonical throws if either path is missing.
  EXPECT_EQ(fs::canonical(fpipc::fp_extension_path()), fs::canonical(QV_FILEPROVIDER_BIN));
}

}  // namespace
}  // namespace qv::desktop::fileprovider
