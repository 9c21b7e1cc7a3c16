// Fixtures of the AWDL lane mux tests: platform links in memory (a recording
// link whose inbound frames the test injects, and a connected pair), and an
// io_context driven until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/ports/transports/platform_stream.h"
#include "core/transports/awdl_mux/awdl_lane_frame_format.h"

namespace qv::awdl_mux::test {

// Records every frame the core sends; optionally forwards it to a peer stream.
class RecordingSink final : public ports::PlatformStreamSink {
 public:
  boost::asio::awaitable<Status> send(ports::PlatformFrame frame) override {
    std::shared_ptr<ports::PlatformStream> to;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(frame);
      to = forward_.lock();
    }
    if (to && !co_await to->deliver_frame(std::move(frame))) co_return fail(ErrorKind::Transport, "peer closed");
    co_return Status{};
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (auto to = forward_.lock()) to->end_inbound();
  }
  std::vector<ports::PlatformFrame> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The sent frames of one op.
  std::vector<LaneFrameView> sent_ops(LaneOp op) const {
    std::lock_guard lock(mu_);
    std::vector<LaneFrameView> out;
    for (const auto& f : sent_) {
      if (!awdl_lane_frame_fault(f) && view_awdl_lane_frame(f).op == op) out.push_back(view_awdl_lane_frame(f));
    }
    return out;
  }
  void forward_to(std::weak_ptr<ports::PlatformStream> s) {
    std::lock_guard lock(mu_);
    forward_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  std::vector<ports::PlatformFrame> sent_;
  std::weak_ptr<ports::PlatformStream> forward_;
  bool closed_ = false;
};

struct RecordedLink {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ports::PlatformStream> stream = std::make_shared<ports::PlatformStream>(sink);
};

// Two links whose sends reach each other's inbound queue.
struct LinkedPair {
  RecordedLink a;
  RecordedLink b;
  LinkedPair() {
    a.sink->forward_to(b.stream);
    b.sink->forward_to(a.stream);
  }
};

// Runs `io` until `pred` holds (true) or about 10 s passed (false): a guard
// against a hung test, not a timing bound.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    io.restart();
    io.poll();
    if (pred()) return true;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline std::vector<std::uint8_t> raw_frame(std::uint32_t l, std::uint16_t lane, std::uint8_t op,
                                           std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
                                 static_cast<std::uint8_t>(l >> 8),  static_cast<std::uint8_t>(l),
                                 static_cast<std::uint8_t>(lane >> 8), static_cast<std::uint8_t>(lane), op};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

}  // namespace qv::awdl_mux::test
