// An in-memory ControlTransport for tests: messages (or errors) pushed from the
// test are what recv returns, in order; sent messages are recorded. recv waits
// while nothing is queued and honours per-operation cancellation.
//
// Thread-safe; waits resume on the waiting coroutine's executor.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/platform/watch.h"
#include "core/ports/transports/control_transport.h"

namespace qv::testing {

// What a fake reports for the immediate operations.
struct FakeTransportFlags {
  bool ble = false;
  bool sealed = false;
  bool lan = false;
  bool direct = true;
  std::optional<ports::SocketAddr> local;
  std::optional<ports::SocketAddr> peer;
  wire::LaneId lane{};
};

class FakeControlTransport final : public ports::ControlTransport {
 public:
  explicit FakeControlTransport(FakeTransportFlags flags = {}) : flags_(std::move(flags)) {}

  // Queues what the next recv returns.
  void push(Result<wires::ControlMessage> next);
  std::vector<wires::ControlMessage> sent() const;
  std::size_t flushes() const;
  // From now on every sent message is also what `peer`'s recv returns.
  void deliver_to(std::weak_ptr<FakeControlTransport> peer);

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;

  bool is_ble() const override { return flags_.ble; }
  bool is_sealed() const override { return flags_.sealed; }
  bool is_lan() const override { return flags_.lan; }
  std::optional<ports::SocketAddr> local_addr() const override { return flags_.local; }
  std::optional<ports::SocketAddr> peer_addr() const override { return flags_.peer; }
  bool is_direct() const override { return flags_.direct; }
  wire::LaneId lane_id() const override { return flags_.lane; }
  boost::asio::awaitable<void> flush() override;

 private:
  const FakeTransportFlags flags_;
  mutable std::mutex mu_;
  std::deque<Result<wires::ControlMessage>> inbound_;
  std::vector<wires::ControlMessage> sent_;
  std::size_t flushes_ = 0;
  std::uint64_t pushed_ = 0;
  platform::Watch<std::uint64_t> arrivals_{0};
  std::weak_ptr<FakeControlTransport> peer_;
};

// Two ends of one line: what either sends, the other receives.
std::pair<std::shared_ptr<FakeControlTransport>, std::shared_ptr<FakeControlTransport>> fake_line_pair(
    FakeTransportFlags flags = {});

}  // namespace qv::testing
