// The real program's start-up in a real display (Xvfb): what it keeps in its
// environment, and how it fails when its context or its core cannot be had.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/app_context.h"
#include "desktop/app/program_commands.h"
#include "desktop/app/run_desktop_app.h"
#include "desktop/app/shell.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/mount_table.h"
#include "testing/shell_page.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace {

using qv::testing::desktop_bin;
using qv::testing::mount_line;
using qv::testing::page_eval;
using qv::testing::screenshot_to;
using qv::testing::spin_until;

// The real program with this environment changed (a variable without value
// is removed); its pid, or 0.
pid_t spawn_program(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> envv = qv::testing::child_detail::environment_with(env);
  std::vector<char*> envp = qv::testing::child_detail::c_array(envv);
  std::vector<std::string> argv_s = {desktop_bin()};
  std::vector<char*> argv = qv::testing::child_detail::c_array(argv_s);
  pid_t pid = 0;
  if (posix_spawn(&pid, desktop_bin().c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
  return pid;
}

TEST(ShellStartUp, TheProgramKeepsNoTurnPasswordInItsEnvironment) {
  qv::testing::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const std::string secret = "feedfacefeedfacefeedfacefeedfacefeedfacefeedface";
  const std::string sock = runtime.path().string() + "/quorvane/instance.sock";
  const pid_t pid = spawn_program(
      {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"QV_WEBRTC_TURN_PASS", secret}, {"QV_WEBRTC_TURN_USER", "relayuser"}});
  ASSERT_GT(pid, 0);
  struct stat st{};
  (void)qv::testing::eventually([&] { return ::stat(sock.c_str(), &st) == 0; });
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environ_text{std::istreambuf_iterator<char>(in), {}};
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(environ_text.empty());
  EXPECT_EQ(environ_text.find(secret), std::string::npos);
  // The kernel's view keeps the variable's name in the start-up block; its text
  // is overwritten there.
  EXPECT_EQ(environ_text.find("relayuser"), std::string::npos);
}

// The children of `pid`'s main thread that run the file provider program.
std::vector<pid_t> file_provider_children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child = 0; in >> child;) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
    if (!ec && exe.filename() == "QuorvaneFileProvider") out.push_back(child);
  }
  return out;
}

TEST(ShellStartUp, TheProgramMountsTheFileProviderAndTakesItDownAtExit) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE mounts are impossible here: no usable /dev/fuse";
  qv::testing::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  const std::string group = runtime.path().string() + "/X5KM2ZQ7WB.com.quorvane.app";
  const std::string mount = group + "/quorvane-clips";
  const std::string sock = group + "/fileprovider.sock";
  const pid_t pid = spawn_program({{"XDG_RUNTIME_DIR", runtime.path().string()}, {"QV_TEAM_ID", std::nullopt}});
  ASSERT_GT(pid, 0);
  const bool up = qv::testing::eventually([&] { return !mount_line(mount).empty() && !file_provider_children(pid).empty(); });
  const std::string line = mount_line(mount);
  const std::vector<pid_t> providers = file_provider_children(pid);
  struct stat st{};
  const bool socket_there = ::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string left = mount_line(mount);
  // Whatever happened, the temporary folder is not left with a mount in it.
  if (!left.empty()) ::umount2(mount.c_str(), MNT_DETACH);
  ASSERT_TRUE(up) << "no file provider mount at " << mount;
  EXPECT_NE(line.find(" - fuse.quorvane "), std::string::npos) << line;
  EXPECT_TRUE(socket_there);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(left, "") << "the mount outlived the program";
  for (pid_t p : providers) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(p))) << "provider " << p;
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(ChildProcess, FailingContextBody) {
  char prog[] = "quorvane-desktop";
  char* argv[] = {prog, nullptr};
  std::exit(run_desktop_app(1, argv, [] { return Result<AppContext>(fail(ErrorKind::Internal, "no window table")); }));
}

TEST(ShellStartUp, AFailingContextExits101WithItsLine) {
  qv::testing::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  auto r = qv::testing::run_self_as_child("ChildProcess.FailingContextBody", {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 101);
  EXPECT_NE(r.err.find("creating the generated context failed: no window table"), std::string::npos) << r.err;
}

// The program's windows and commands over the data folder QV_DATA_HOME names:
// once the page shows why its core could not open, standard output carries
// that text after "page: " and the screen is kept in QV_TEST_SHOT.
TEST(ChildProcess, CoreFailurePageBody) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  auto ctx = generate_app_context();
  ASSERT_TRUE(ctx);
  const AppContext context(std::move(*ctx));
  auto commands = make_program_commands();
  const qv::testing::TempDir site_data;
  auto shell = Shell::create(context, {site_data.path().string(), false}, *commands);
  ASSERT_TRUE(shell) << shell.error().text;
  commands->attach(**shell);
  bool loaded = false;
  (*shell)->when_loaded("main", [&] { loaded = true; });
  ASSERT_TRUE(spin_until([&] { return loaded; }));
  const std::string shown = page_eval(**shell, "main",
                                      "new Promise((r) => { const t = () => { const v = document.querySelector('[data-testid=core-failure-detail]'); "
                                      "if (v && v.textContent) r(v.textContent); else setTimeout(t, 20); }; t(); })");
  const auto answer = nlohmann::json::parse(shown, nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer.contains("ok") && answer["ok"].is_string()) << shown;
  const char* shot = std::getenv("QV_TEST_SHOT");
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(screenshot_to(shot));
  std::printf("page: %s\n", answer["ok"].get<std::string>().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // The windows and the core's threads are not taken down: the parent reads
  // what the page and standard error said, nothing of a shutdown.
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// A core that cannot open: the window shows why (a screenshot is kept beside
// the test program) and standard error carries one line with the same reason.
TEST(ShellStartUp, ACoreThatCannotOpenSaysSoOnThePageAndOnStandardError) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& home)> prepare;
  };
  const Case cases[] = {
      {"data-path-is-a-file", [](const std::filesystem::path& home) { std::ofstream(home / "com.quorvane.app") << "x"; }},
      {"corrupt-key-store",
       [](const std::filesystem::path& home) {
         std::filesystem::create_directories(home / "com.quorvane.app");
         std::ofstream(home / "com.quorvane.app" / "keystore.bin") << "QVKS not a key store at all";
       }},
  };
  constexpr std::string_view kLine = "quorvane: the core could not open: ";
  for (const auto& c : cases) {
    qv::testing::TempDir home, runtime;
    ::chmod(runtime.path().c_str(), 0700);
    c.prepare(home.path());
    const std::string shot = qv::testing::beside_program(std::string("core-failure-") + c.name + ".png").string();
    std::filesystem::remove(shot);
    // A bound for a hang only: the child ends as soon as the page has shown it.
    auto r = qv::testing::child_detail::run_piped(
        {"/proc/self/exe", "--gtest_filter=ChildProcess.CoreFailurePageBody", "--gtest_catch_exceptions=0"},
        {{"QV_DATA_HOME", home.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}, {"QV_TEST_SHOT", shot}}, false, true, 120000);
    ASSERT_FALSE(r.timed_out) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(r.exited_ok()) << c.name << "\n" << r.out << r.err;
    std::vector<std::string> reasons;
    for (std::size_t at = 0; (at = r.err.find(kLine, at)) != std::string::npos; ++at) {
      const std::size_t from = at + kLine.size();
      reasons.push_back(r.err.substr(from, r.err.find('\n', from) - from));
    }
    ASSERT_EQ(reasons.size(), 1u) << c.name << "\n" << r.err;
    EXPECT_FALSE(reasons[0].empty()) << c.name;
    EXPECT_NE(r.out.find("page: " + reasons[0] + "\n"), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(std::filesystem::exists(shot)) << c.name;
  }
}

}  // namespace
}  // namespace qv::desktop
