#include "desktop/app/run_desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/obs/log.h"
#include "core/obs/log_setup.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/event_bridge.h"
#include "desktop/state/deep_link.h"
#include "desktop/app/program_commands.h"
#include "desktop/app/relay_config.h"
#include "desktop/app/command_line.h"
#include "desktop/app/setup_app.h"
#include "desktop/app/shell.h"
#include "desktop/app/window_events.h"
#include "desktop/state/core_state.h"
#include "desktop/app/single_instance.h"

namespace qv::desktop {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const ContextFactory* make = nullptr;
  std::optional<Result<AppContext>> out;
  std::string panic;
};

// Builds the context on a thread of its own with an 8 MiB stack; exits 101 when
// the build fails, as a defect of the build itself.
AppContext context_on_big_stack(const ContextFactory& make) {
  ContextJob job;
  job.make = &make;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        pthread_setname_np(pthread_self(), "qv-app-context");
        try {
          j->out = (*j->make)();
        } catch (const std::exception& e) {
          j->panic = e.what();
        } catch (...) {
          j->panic = "unknown exception";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.out && *job.out) return std::move(**job.out);
  const std::string why = job.out ? job.out->error().text : job.panic;
  std::fprintf(stderr, "thread 'qv-app-context' panicked: creating the generated context failed: %s\n", why.c_str());
  std::exit(101);
}

// A forwarded launch's event goes out through the event bridge (which writes
// its own failure line); its window requests go to the shell directly, so a
// failing one can be logged.
class ShellDeepLinks final : public DeepLinkHost {
 public:
  ShellDeepLinks(Shell& s, AppHandle& app) : shell_(s), app_(app) {}
  std::optional<std::string> emit_event(std::string_view n, std::string_view p) override {
    emit_event_json(app_, n, p);
    return std::nullopt;
  }
  bool has_main_window() override { return shell_.has_main_window(); }
  std::optional<std::string> main_window_request(std::string_view r) override { return shell_.main_window_request(r); }

 private:
  Shell& shell_;
  AppHandle& app_;
};

}  // namespace

namespace {

// The launch's --paste-into folder as an absolute path; empty for an empty one.
std::string paste_folder_of(const std::string& given, std::string_view cwd) {
  if (given.empty()) return {};
  const auto paths = launch_file_paths({given}, cwd);
  return paths.empty() ? std::string() : paths.front();
}

}  // namespace

void take_forwarded_launch(Shell& shell, DeepLinkHost& links, const ForwardedLaunch& launch,
                           const std::function<void(const std::string&)>& paste_into) {
  const auto verdict = read_command_line(launch.args);
  if (verdict.kind == CommandLineVerdict::Kind::Run) shell.open_files(launch_file_paths(verdict.files, launch.cwd));
  if (verdict.kind == CommandLineVerdict::Kind::Run && verdict.paste_into && paste_into) {
    paste_into(paste_folder_of(*verdict.paste_into, launch.cwd));
  }
  handle_deep_links(links, launch.args, launch.cwd);
}

int run_desktop_app(int argc, char** argv, const ContextFactory& make_context) {
  const auto verdict = read_command_line(std::vector<std::string>(argv, argv + argc));
  if (verdict.kind != CommandLineVerdict::Kind::Run) {
    std::fputs(verdict.text.c_str(), verdict.kind == CommandLineVerdict::Kind::Refused ? stderr : stdout);
    return verdict.kind == CommandLineVerdict::Kind::Refused ? 1 : 0;
  }
  // The relay configuration comes first: reading it changes the environment,
  // which must happen before any thread (logging's included) exists.
  const std::string data_dir = data_folder_for(DataFolderEnv::from_process()).string();
  // Without a GPU render node WebKitGTK's DMA-BUF renderer paints nothing;
  // its shared-memory path works everywhere.
  if (::access("/dev/dri", F_OK) != 0) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  std::string relay_warning;
  install_relay_config(load_relay_config(data_dir, &relay_warning));
  obs::init_logging();
  if (!relay_warning.empty()) log::warn("qv::desktop::relay", relay_warning);

  std::vector<std::string> args(argv, argv + argc);
  if (auto code = find_share_code(args)) set_pending_deep_link(std::move(*code));

  char cwd_buf[4096];
  ForwardedLaunch launch{args, ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : ""};
  auto [role, instance, refusal] = SingleInstance::acquire(launch);
  if (role == InstanceRole::Forwarded) return 0;
  if (role == InstanceRole::Refused) {
    std::fprintf(stderr, "error while running quorvane desktop application: the running program did not take this launch: %s\n",
                 refusal.c_str());
    return 1;
  }

  AppContext context = context_on_big_stack(make_context);

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running quorvane desktop application: cannot open the display\n");
    return 1;
  }
  ::mkdir(data_dir.c_str(), 0700);
  auto commands = make_program_commands(verdict.automation);
  ShellWindowOptions options{data_dir, false, verdict.automation};
#ifdef QV_UI_DEV
  options.dev_server = true;
#endif
  auto shell = Shell::create(context, options, *commands);
  if (!shell) {
    std::fprintf(stderr, "error while running quorvane desktop application: %s\n", shell.error().text.c_str());
    return 1;
  }
  commands->attach(**shell);
  Shell* sh = shell->get();
  (*shell)->set_window_events(
      [](std::string_view label, WindowEvent e) { return on_window_event(label, e, quit_on_close(), unix_now_ms()); },
      [sh] { request_quit(*sh); });
  CoreState* state = &commands->core_state();
  SetupOutcome setup = setup_app(**shell, context, SetupCore{[state] { return session_handle(*state); }, &commands->app(), commands->paste_mount_slot()});
  ShellDeepLinks links(**shell, commands->app());
  (*shell)->open_files(launch_file_paths(verdict.files, launch.cwd));
  ShellProgramCommands* cmds = commands.get();
  const auto paste_into = [cmds](const std::string& folder) { cmds->paste_into(folder); };
  // A first launch with --paste-into runs it once set-up is done.
  if (verdict.paste_into) paste_into(paste_folder_of(*verdict.paste_into, launch.cwd));
  if (instance) {
    instance->serve([&, paste_into](const ForwardedLaunch& l) { take_forwarded_launch(*sh, links, l, paste_into); });
  }
  // A polite stop ends the program as closing its main window does.
  g_unix_signal_add(SIGTERM, [](gpointer s) -> gboolean {
    static_cast<Shell*>(s)->quit(0);
    return G_SOURCE_REMOVE;
  }, shell->get());
  const int status = (*shell)->run();
  // The cores close with `commands`, after the windows: from here on the
  // events they raise find no windows.
  commands->detach();
  return status;
}

}  // namespace qv::desktop
