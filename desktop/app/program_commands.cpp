#include "desktop/app/program_commands.h"

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ble/bluez/platform_radio.h"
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
class ShellAppHandle final : public AppHandle {
 public:
  void attach(Shell& shell) { shell_.store(&shell, std::memory_order_release); }

  bool has_window(std::string_view label) override {
    return shell_.load(std::memory_order_acquire) != nullptr && (label == kMainWindow || label == kQuickSendWindow);
  }
  void request_window(std::string_view label, WindowRequest request) override {
    if (Shell* s = shell_.load(std::memory_order_acquire)) s->post_window_request(label, request);
  }
  Status deliver_to_views(std::string_view name, std::string_view payload_json) override {
    Shell* s = shell_.load(std::memory_order_acquire);
    if (s == nullptr) return fail(ErrorKind::Internal, "no windows yet");
    s->emit_event(name, payload_json);
    return {};
  }
  Status deliver_in_process(std::string_view name, std::string_view payload_json) override {
    Shell* s = shell_.load(std::memory_order_acquire);
    if (s == nullptr) return fail(ErrorKind::Internal, "no windows yet");
    s->post_app_event(name, payload_json);
    return {};
  }
  FilePick pick_file(const FileFilter& filter) override {
    Shell* s = shell_.load(std::memory_order_acquire);
    if (s == nullptr) return FilePick(fail(ErrorKind::Internal, "no windows yet"));
    return s->pick_file(filter);
  }

 private:
  std::atomic<Shell*> shell_{nullptr};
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
