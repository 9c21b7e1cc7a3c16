// Two connected in-memory control lines: what one end sends the other
// receives, in order. Each end says whether it is sealed, so a test can stand
// for a sealed session anchor or a plain one. Closing an end makes the other's
// receives fail with Transport "anchor closed".
//
// Thread-safe; waits resume on the waiting coroutine's executor.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/platform/watch.h"
#include "core/ports/transports/control_transport.h"

namespace qv::testing {

class MemoryAnchorEnd final : public ports::ControlTransport {
 public:
  struct Queue {
    std::mutex mu;
    std::deque<wires::ControlMessage> items;
    bool closed = false;
    platform::Watch<std::uint64_t> arrivals{0};
  };
  MemoryAnchorEnd(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out, bool sealed)
      : in_(std::move(in)), out_(std::move(out)), sealed_(sealed) {}
  ~MemoryAnchorEnd() override { close(); }

  void close();
  // Messages sent so far by this end, oldest first.
  std::vector<wires::ControlMessage> sent() const;

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return sealed_; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return true; }

 private:
  std::shared_ptr<Queue> in_;
  std::shared_ptr<Queue> out_;
  const bool sealed_;
  mutable std::mutex sent_mu_;
  std::vector<wires::ControlMessage> sent_;
};

std::pair<std::shared_ptr<MemoryAnchorEnd>, std::shared_ptr<MemoryAnchorEnd>> memory_anchor_pair(bool sealed = true);

}  // namespace qv::testing
