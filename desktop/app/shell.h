// The shell's window and web-view layer over GTK 3 and WebKitGTK 4.1: one window
// with one web view per window of the context, the page served from the
// program's own URI scheme under a strict content-security policy, and the
// bridge through which the page calls commands and receives events. No GTK type
// appears here; everything but the thread-safe calls runs on the main thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "desktop/app/app_context.h"
#include "desktop/app/window_events.h"
#include "desktop/events/app_handle.h"
#include "desktop/state/deep_link.h"

namespace qv::desktop {

// A command's answer: the JSON text of its result, or of its error object.
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

// Answers once, from any thread.
using Responder = std::function<void(CommandAnswer)>;

// The program's own commands, as the dispatcher answers them.
class ProgramCommands {
 public:
  virtual ~ProgramCommands() = default;
  // Runs on a shell worker thread; may block. `args_json` is an object.
  virtual void invoke(std::string_view window_label, std::string_view command, const std::string& args_json,
                      Responder respond) = 0;
};

struct ShellWindowOptions {
  std::string data_dir;        // the website data (localStorage) lives under it
  bool dev_server = false;     // load the development server instead of the table
  bool automation = false;     // let a WebDriver session drive the main window
};

class Shell : public DeepLinkHost {
 public:
  // Creates the windows of the context (gtk_init must have run). Main thread.
  static Result<std::unique_ptr<Shell>> create(const AppContext& context, ShellWindowOptions options,
                                               ProgramCommands& commands);
  ~Shell() override;

  // Program events to the pages listening for `name`; thread-safe (delivery
  // happens on the main loop). Never fails once the shell exists.
  std::optional<std::string> emit_event(std::string_view name, std::string_view payload_json) override;
  bool has_main_window() override;
  std::optional<std::string> main_window_request(std::string_view request) override;

  // A window request, carried out on the main loop in the order posted;
  // thread-safe. Its outcome is ignored.
  void post_window_request(std::string_view label, WindowRequest request);
  // The in-process handlers of `name`, run on the main loop; thread-safe.
  void post_app_event(std::string_view name, std::string_view payload_json);

  // In-process handlers of app events the pages emit ("ui://running-transfers").
  void on_app_event(std::string name, std::function<void(std::string_view label, const std::string& payload_json)> fn);

  // What closing and focusing a window does (without one, closing the main
  // window ends the program and closing quick send hides it), and what a
  // close that asks to quit runs. Main thread.
  void set_window_events(std::function<WindowEventOutcome(std::string_view label, WindowEvent event)> handler,
                         std::function<void()> on_quit_request);
  // Files to send (absolute paths): the main page takes them as a drop of
  // them, which opens the send screen with them; now when it is loaded and
  // handles drops, else as soon as it does. Main thread.
  void open_files(std::vector<std::string> paths);
  // A window brought back: restored, shown and focused; or hidden.
  void show_window(std::string_view label);
  void hide_window(std::string_view label);
  // The quit question, as a non-modal dialog; `answer` gets the pressed
  // button's label ("" when dismissed). False when it cannot be shown.
  bool show_quit_dialog(std::function<void(std::string_view pressed)> answer);

  // The open-file dialog for one file through `filter`, shown on the main
  // loop while the calling thread waits for the answer (in automation mode
  // the answers file answers it). Never call from the main thread.
  FilePick pick_file(const FileFilter& filter);
  // The same dialog asked for from any thread: the answer comes later, and
  // never once the main loop has ended. The shell may go meanwhile.
  std::future<FilePick> ask_file(const FileFilter& filter);

  // Runs the main loop until quit(); returns the exit status.
  int run();
  void quit(int status);

  // For the window tests: what a window looks like, and a script run in its page
  // (the callback gets the JSON of the script's value, or an error text).
  struct WindowFacts {
    std::string title;
    int width = 0, height = 0;
    bool visible = false, resizable = false, keep_above = false;
  };
  std::optional<WindowFacts> window_facts(std::string_view label);
  void evaluate(std::string_view label, const std::string& script, std::function<void(bool ok, std::string)> done);
  // The window's page finished loading.
  void when_loaded(std::string_view label, std::function<void()> fn);

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::desktop
