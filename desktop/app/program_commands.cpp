#include "desktop/app/program_commands.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "ble/bluez/platform_radio.h"
#include "core/platform/runtime/pending_count.h"
#include "desktop/app/gtk_pasteboard.h"
#include "desktop/commands/clipboard_paste.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/invoke.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {
namespace {

std::string unknown_command_json(std::string_view command) {
  return nlohmann::json{{"code", "Internal"}, {"message", unknown_command_text(command)}, {"errorCode", nullptr}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The windows as the event bridge sees them. Everything is posted to the main
// loop by the shell, in the order it was asked for.
//
// The cores raise events from their own threads until they close, which is
// after the windows have gone: every call into the shell is counted while it
// runs, and detach() waits the running ones out, so none reaches a shell
// being destroyed. Each call only posts to the main loop, so the wait is short;
// a file dialog's answer is waited for outside the count.
class ShellAppHandle final : public AppHandle {
 public:
  void attach(Shell& shell) { shell_.store(&shell); }
  void detach() {
    shell_.store(nullptr);
    calls_.wait_for_zero();
  }

  bool has_window(std::string_view label) override {
    return with_shell([&](Shell* s) { return s != nullptr && (label == kMainWindow || label == kQuickSendWindow); });
  }
  void request_window(std::string_view label, WindowRequest request) override {
    with_shell([&](Shell* s) {
      if (s) s->post_window_request(label, request);
    });
  }
  Status deliver_to_views(std::string_view name, std::string_view payload_json) override {
    return with_shell([&](Shell* s) -> Status {
      if (s == nullptr) return fail(ErrorKind::Internal, "no windows yet");
      s->emit_event(name, payload_json);
      return {};
    });
  }
  Status deliver_in_process(std::string_view name, std::string_view payload_json) override {
    return with_shell([&](Shell* s) -> Status {
      if (s == nullptr) return fail(ErrorKind::Internal, "no windows yet");
      s->post_app_event(name, payload_json);
      return {};
    });
  }
  FilePick pick_file(const FileFilter& filter) override {
    std::optional<std::future<FilePick>> answer = with_shell([&](Shell* s) -> std::optional<std::future<FilePick>> {
      if (s == nullptr) return std::nullopt;
      return s->ask_file(filter);
    });
    if (!answer) return FilePick(fail(ErrorKind::Internal, "no windows yet"));
    return answer->get();
  }

 private:
  // Runs fn with the attached shell (null: none, or detached), counted. The
  // count goes up before the shell is read, and detach() clears the shell
  // before it reads the count: a call either finds no shell, or was counted
  // before detach() looked and is waited for.
  template <class F>
  std::invoke_result_t<F, Shell*> with_shell(F&& fn) {
    calls_.add();
    struct Done {
      PendingCount& calls;
      ~Done() { calls.done(); }
    } done{calls_};
    return fn(shell_.load());
  }

  std::atomic<Shell*> shell_{nullptr};
  PendingCount calls_;
};

// The program's cores get this machine's radio: the hub's when QV_BLE_HUB
// names one, else BlueZ's.
// And the system clipboard, over GTK.
ShellOptions program_shell_options(bool automation) {
  ShellOptions options;
  options.ble_radio = ble::bluez::platform_radio_maker();
  options.clipboard = make_gtk_clipboard_desk(automation);
  return options;
}

class DispatcherCommands final : public ShellProgramCommands {
 public:
  explicit DispatcherCommands(bool automation)
      : app_(std::make_shared<ShellAppHandle>()), shell_state_(app_, program_shell_options(automation)) {}

  void attach(Shell& shell) override { app_->attach(shell); }
  void detach() override { app_->detach(); }
  AppHandle& app() override { return *app_; }
  CoreState& core_state() override { return shell_state_.state(); }
  std::shared_ptr<clipboard::PasteMountSlot> paste_mount_slot() override {
    return shell_state_.options().clipboard->paste_mount;
  }
  void paste_into(const std::string& folder) override { paste_into_folder(shell_state_, folder); }

  void invoke(std::string_view, std::string_view command, const std::string& args_json, Responder respond) override {
    // A core that cannot open leaves the program without its data: say so on
    // standard error too, once per refusal, for whoever started it.
    const bool opening = command == "new_core";
    auto resolver = std::make_shared<Resolver>(std::string(command), [respond, opening](bool ok, std::string json) {
      if (opening && !ok) {
        const auto err = nlohmann::json::parse(json, nullptr, false);
        const std::string why = err.is_object() && err.contains("message") && err["message"].is_string() ? err["message"].get<std::string>() : json;
        std::fprintf(stderr, "quorvane: the core could not open: %s\n", why.c_str());
      }
      respond({ok, std::move(json)});
    });
    if (!dispatch_command(shell_state_, InvokeMessage{std::string(command), args_json, resolver})) {
      resolver->reject(unknown_command_json(command));
    }
  }

 private:
  std::shared_ptr<ShellAppHandle> app_;
  DesktopShell shell_state_;
};

}  // namespace

std::unique_ptr<ShellProgramCommands> make_program_commands(bool automation) {
  return std::make_unique<DispatcherCommands>(automation);
}

}  // namespace qv::desktop
