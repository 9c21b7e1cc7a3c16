// The guard against quitting during a transfer: each window's page reports how
// many transfers it runs ("ui://running-transfers"); quitting with any running
// asks first.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::desktop {

inline constexpr std::string_view kRunningTransfersEvent = "ui://running-transfers";
inline constexpr std::string_view kQuitGuardLogTarget = "quorvane_desktop_lib::quit_guard";

struct QuitDialogText {
  static constexpr std::string_view title = "A transfer is still running";
  static constexpr std::string_view message = "Quitting now stops it. A transfer does not resume after the app closes.";
  static constexpr std::string_view confirm = "Quit anyway";
  static constexpr std::string_view cancel = "Keep transferring";
};

// What quitting needs of the application: an exit, and a dialog that answers
// later with the label of the pressed button (empty when dismissed).
class QuitHost {
 public:
  virtual ~QuitHost() = default;
  virtual void exit_app(int status) = 0;
  // False when the dialog could not be shown.
  virtual bool show_quit_dialog(std::function<void(std::string_view pressed)> answer) = 0;
};

class QuitGuard {
 public:
  // One report's payload; an unreadable one is logged and changes nothing.
  void on_report(std::string_view payload_json);
  // Exits at once with nothing running, else shows the dialog and returns.
  void request_quit(QuitHost& host);
  std::vector<std::pair<std::string, std::uint64_t>> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::uint64_t>> entries_;
};

// The report read from its payload, or the reason it is unreadable.
struct RunningReport {
  std::string label;
  std::uint64_t running = 0;
};
std::pair<std::optional<RunningReport>, std::string> read_running_report(std::string_view payload_json);

// The process's one guard.
QuitGuard& quit_guard();

}  // namespace qv::desktop
