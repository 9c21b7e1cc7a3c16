// The windows handed back before the shell goes, while the cores' threads
// still raise events (the real shell under Xvfb).
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "desktop/app/app_context.h"
#include "desktop/app/program_commands.h"
#include "desktop/app/shell.h"
#include "testing/shell_page.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace {

using qv::testing::spin_until;

// The program's cores close after its windows, and raise events from their
// own threads until they do: once the commands have taken the windows back,
// every event finds no windows, and the shell can go while events still come.
TEST(ShellDetach, EventsRaisedOnceTheCommandsTookTheWindowsBackFindNoWindows) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  auto ctx = generate_app_context();
  ASSERT_TRUE(ctx);
  const AppContext context(std::move(*ctx));
  auto commands = make_program_commands();
  const qv::testing::TempDir data;
  auto shell = Shell::create(context, {data.path().string(), false}, *commands);
  ASSERT_TRUE(shell) << shell.error().text;
  commands->attach(**shell);
  bool loaded = false;
  (*shell)->when_loaded("main", [&] { loaded = true; });
  ASSERT_TRUE(spin_until([&] { return loaded; }));
  // The main thread holds the loop's context, as gtk_main does in the
  // program: the events posted from the core's thread queue here.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  struct Release {
    ~Release() { g_main_context_release(nullptr); }
  } release;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> raised{0};
  std::atomic<std::uint64_t> refused{0};
  std::thread core([&] {
    while (!stop.load()) {
      if (!commands->app().deliver_to_views("probe-event", R"({"n":1})")) refused.fetch_add(1);
      raised.fetch_add(1);
    }
  });
  const auto raised_by = [&](std::uint64_t n) { return spin_until([&] { return raised.load() >= n; }); };
  EXPECT_TRUE(raised_by(1'000));
  EXPECT_EQ(refused.load(), 0u);
  commands->detach();
  const std::uint64_t at_detach = raised.load();
  shell->reset();
  EXPECT_TRUE(raised_by(at_detach + 1'000));
  stop.store(true);
  core.join();
  // (The one event raised across the detach may have found the windows.)
  EXPECT_GE(refused.load() + 1, raised.load() - at_detach);
}

}  // namespace
}  // namespace qv::desktop
