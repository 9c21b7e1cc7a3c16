// An unbounded channel of text lines from the radio's queue to the one task
// that reads a link: the sender never waits (a finished line must leave the
// radio's queue at once), the reader awaits the next line. Dropping the
// sender, or close(), ends the channel: the reader gets what is queued and
// then "closed".
//
// Thread-safe: send and close from any thread; recv from one coroutine at a
// time (a link's readers take its AsyncMutex first).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/watch.h"

namespace qv::ble {

class LineChannel {
 public:
  // False (and the line dropped) when the channel is closed.
  bool send(std::string line) {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      lines_.push_back(std::move(line));
      n = ++sent_;
    }
    // Every sender publishes a number no other sender publishes, so each
    // publish is a change and wakes the reader.
    wake_.publish(n);
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_.close();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The next line, or none once the channel is closed and drained (or the
  // awaiting coroutine was cancelled).
  boost::asio::awaitable<std::optional<std::string>> recv() {
    for (;;) {
      auto sub = wake_.subscribe();
      {
        std::lock_guard lock(mu_);
        if (!lines_.empty()) {
          std::string line = std::move(lines_.front());
          lines_.pop_front();
          co_return line;
        }
        if (closed_) co_return std::nullopt;
      }
      if (co_await sub.changed() != platform::WatchWake::Changed) {
        std::lock_guard lock(mu_);
        if (lines_.empty()) co_return std::nullopt;
      }
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  platform::Watch<std::uint64_t> wake_{0};
};

// The sending half a conn record holds: closes the channel when dropped.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineChannel> ch) : ch_(std::move(ch)) {}
  ~LineSender() {
    if (ch_) ch_->close();
  }
  LineSender(LineSender&& o) noexcept = default;
  LineSender& operator=(LineSender&& o) noexcept {
    if (this != &o) {
      if (ch_) ch_->close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;
  bool send(std::string line) const { return ch_ && ch_->send(std::move(line)); }

 private:
  std::shared_ptr<LineChannel> ch_;
};

}  // namespace qv::ble
