// The front end's events as qv-peer prints them, one line each, written as
// qv-invoke writes them: {"event":NAME,"payload":PAYLOAD}. No windows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/events/app_handle.h"
#include "testing/qv-peer/peer_lines.h"

namespace qv::peer {

class LineAppHandle final : public desktop::AppHandle {
 public:
  explicit LineAppHandle(std::shared_ptr<LineWriter> lines) : lines_(std::move(lines)) {}
  bool has_window(std::string_view) override { return true; }
  void request_window(std::string_view, desktop::WindowRequest) override {}
  Status deliver_to_views(std::string_view name, std::string_view payload_json) override {
    lines_->write("{\"event\":\"" + std::string(name) + "\",\"payload\":" + std::string(payload_json) + "}");
    return {};
  }
  Status deliver_in_process(std::string_view, std::string_view) override { return {}; }

 private:
  std::shared_ptr<LineWriter> lines_;
};

}  // namespace qv::peer
