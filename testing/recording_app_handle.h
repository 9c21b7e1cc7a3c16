// An AppHandle without windows for tests of the shell: it records every
// window request and every delivered event in one ordered log, delivers an
// event only to the web views listening for its name, and can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/events/app_handle.h"

namespace qv::testing {

class RecordingAppHandle : public desktop::AppHandle {
 public:
  struct Entry {
    std::string what;  // "unminimize main", "show main", "focus main", "event quicksend onX", "in-process onX"
    std::string payload;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // A window with a web view listening for `events`.
  void add_window(std::string label, std::set<std::string> events = {}) {
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = std::move(events);
  }
  void fail_delivery(std::string error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  void request_window(std::string_view label, desktop::WindowRequest r) override {
    static constexpr const char* kWords[] = {"unminimize", "show", "focus"};
    std::lock_guard lock(mutex_);
    log_.push_back({std::string(kWords[static_cast<int>(r)]) + " " + std::string(label), ""});
  }
  Status deliver_to_views(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (!fail_.empty()) return fail(ErrorKind::Internal, fail_);
    for (const auto& [label, events] : windows_) {
      if (events.contains(std::string(name))) log_.push_back({"event " + label + " " + std::string(name), std::string(payload)});
    }
    return {};
  }
  Status deliver_in_process(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    log_.push_back({"in-process " + std::string(name), std::string(payload)});
    return {};
  }

  // The answer of the next open-file dialogs (cancelled until told).
  void answer_pick(desktop::FilePick answer) {
    std::lock_guard lock(mutex_);
    pick_ = std::move(answer);
  }
  // Logged as "pick {filter} {ext,ext,...}".
  desktop::FilePick pick_file(const desktop::FileFilter& filter) override {
    std::lock_guard lock(mutex_);
    std::string exts;
    for (const auto& e : filter.extensions) exts += (exts.empty() ? "" : ",") + e;
    log_.push_back({"pick " + filter.name + " " + exts, ""});
    return pick_;
  }

  std::vector<Entry> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The payloads delivered in process (every emitted event), in order.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : log_) {
      if (e.what.starts_with("in-process ")) out.emplace_back(e.what.substr(11), e.payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> windows_;
  std::string fail_;
  desktop::FilePick pick_;
  std::vector<Entry> log_;
};

}  // namespace qv::testing
