// Shared between the shell's GTK files: the Impl behind Shell, the worker
// threads that run the program's commands, and the few helpers one file
// defines and another uses.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/shell.h"

namespace qv::desktop {
namespace shell_gtk {

inline constexpr const char* kShellLogTarget = "qv::desktop::shell";

// A few named threads for the program's commands, so a slow one never stalls
// the main loop.
class ShellWorkers {
 public:
  explicit ShellWorkers(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "qv-shell-cmd");
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (stop_ && jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          job();
        }
      });
    }
  }
  ~ShellWorkers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// Runs fn on the main loop, from any thread.
inline void on_main_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The page's side of the bridge, before its label and server are filled in.
std::string_view bridge_script();

// Serves the program's own pages under app://.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data);

// The local paths of the file:// entries of a dropped URI list (null: none);
// other schemes and entries that name no local file are left out.
std::vector<std::string> dropped_file_paths(const char* const* uris);

// Keeps every web view on the program's own page.
gboolean refuse_foreign_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);

}  // namespace shell_gtk

struct Shell::Impl {
  struct View {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    // The files of the drag over this window, as the window's drag
    // destination received them: the page's own drop event carries none.
    std::vector<std::string> dragged_files;
    std::set<std::string> listening;
    bool loaded = false;
    bool keep_above = false;
    std::vector<std::function<void()>> on_loaded;
    Impl* impl = nullptr;
  };

  const AppContext* context = nullptr;
  ShellWindowOptions options;
  ProgramCommands* commands = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<View>> views;
  std::map<std::string, std::vector<std::function<void(std::string_view, const std::string&)>>> app_handlers;
  std::function<WindowEventOutcome(std::string_view, WindowEvent)> window_events;
  std::function<void()> quit_request;
  shell_gtk::ShellWorkers workers{2};
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  // Files given to open, for the main page to take as a drop (open_files).
  std::vector<std::string> pending_files;
  // Lets replies posted from workers find out the shell is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  std::string origin() const {
    return options.dev_server ? std::string(kDevServerUrl) : std::string(kAppOrigin);
  }

  View* view(std::string_view label) {
    for (auto& v : views) {
      if (v->label == label) return v.get();
    }
    return nullptr;
  }

  // Files given to open or dropped on the window: the main page takes them
  // as a drop.
  void take_dropped_files(std::vector<std::string> paths);

  void run_script(View& v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v.web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void reply(View& v, long long id, bool ok, const std::string& json) {
    run_script(v, "window.__QV_REPLY__(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," + json + ");");
  }

  void deliver(std::string_view name, const std::string& payload_json, View* only = nullptr) {
    const std::string script = "window.__QV_EVENT__(" + nlohmann::json(name).dump() + "," + payload_json + ");";
    for (auto& v : views) {
      if (only && v.get() != only) continue;
      if (v->listening.contains(std::string(name))) run_script(*v, script);
    }
  }

  void handle_message(View& v, const std::string& text);
  void handle_builtin(View& v, long long id, const std::string& cmd, const nlohmann::json& args);
  void show_message(View& v, long long id, const nlohmann::json& args);
  void show_open(View& v, long long id, const nlohmann::json& args);
};

}  // namespace qv::desktop
