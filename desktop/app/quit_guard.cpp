/*
 * Keeps the latest running-transfer count for each window label and decides from those counts
 * whether a quit goes ahead or asks first. A report is parsed and checked before the lock is
 * taken, so a refused one leaves the stored counts alone. A quit reads the counts under the same
 * lock, releases it, and then calls the host.
 */
#include "desktop/app/quit_guard.h"

#include <nlohmann/json.hpp>

#include "core/obs/log.h"

namespace qv::desktop {

std::pair<std::optional<RunningReport>, std::string> read_running_report(std::string_view payload_json) {
  // With exceptions off, malformed text comes back as a discarded value. The two accepted shapes
  // give the same report: {"label":"main","running":3} and ["main",3] both read as main with 3.
  nlohmann::json v = nlohmann::json::parse(payload_json, nullptr, false);
  if (v.is_discarded()) return {std::nullopt, "not one JSON value"};
  const nlohmann::json* label = nullptr;
  const nlohmann::json* running = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return {std::nullopt, "an array report holds exactly the label and the count"};
    label = &v[0];
    running = &v[1];
  } else if (v.is_object()) {
    auto l = v.find("label");
    auto r = v.find("running");
    if (l == v.end()) return {std::nullopt, "missing field `label`"};
    if (r == v.end()) return {std::nullopt, "missing field `running`"};
    label = &*l;
    running = &*r;
  } else {
    return {std::nullopt, "a report is an object or a two-element array"};
  }
  if (!label->is_string()) return {std::nullopt, "`label` is not a string"};
  if (!running->is_number_unsigned()) return {std::nullopt, "`running` is not an unsigned integer"};
  return {RunningReport{label->get<std::string>(), running->get<std::uint64_t>()}, ""};
}

void QuitGuard::on_report(std::string_view payload_json) {
  auto [report, why] = read_running_report(payload_json);
  if (!report) {
    log::warn(kQuitGuardLogTarget, "unreadable running-transfer report: " + why);
    return;
  }
  std::lock_guard lock(mu_);
  // A label has one entry: a repeated report overwrites its count, and a zero stays stored as
  // zero.
  for (auto& [label, running] : entries_) {
    if (label == report->label) {
      running = report->running;
      return;
    }
  }
  entries_.emplace_back(report->label, report->running);
}

void QuitGuard::request_quit(QuitHost& host) {
  bool any = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) any = any || e.second > 0;
  }
  if (!any) {
    host.exit_app(0);
    return;
  }
  // The answer can arrive after this function has returned, so the host must outlive the dialog.
  QuitHost* h = &host;
  // A dialog that cannot be shown changes nothing.
  (void)host.show_quit_dialog([h](std::string_view pressed) {
    if (pressed == QuitDialogText::confirm) h->exit_app(0);
  });
}

std::vector<std::pair<std::string, std::uint64_t>> QuitGuard::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

QuitGuard& quit_guard() {
  static QuitGuard guard;
  return guard;
}

}  // namespace qv::desktop
