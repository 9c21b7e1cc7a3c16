// Collects the log events emitted while it lives (one capture at a time).
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "core/obs/log.h"

namespace qv::testing {

class LogCapture {
 public:
  LogCapture() { log::set_test_sink(&LogCapture::sink, this); }
  ~LogCapture() { log::set_test_sink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::CapturedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // How many captured events carry exactly this message.
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message == message;
    return n;
  }

 private:
  static void sink(const log::CapturedEvent& e, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->events_.push_back(e);
  }
  mutable std::mutex mu_;
  std::vector<log::CapturedEvent> events_;
};

}  // namespace qv::testing
