/*
 * Tests the interface's default answers and two wrappers around a carrier. A fake carrier records
 * what reaches it and replays pushed messages, so each wrapper is judged by what the fake saw or
 * gave back. Coroutines run only when handed to run_awaitable with an io_context, which lets a
 * test create an operation first and run it after its owners are gone.
 */
#include "core/ports/transports/control_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/ports/transports/primed_control_transport.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"

namespace qv::ports {
namespace {

namespace asio = boost::asio;
using qv::testing::FakeControlTransport;
using qv::testing::run_awaitable;
using wires::ControlMessage;

const SocketAddr kLocal{"127.0.0.1", 1};
const SocketAddr kRemote{"127.0.0.2", 2};

// The flags differ from BareTransport's on every yes/no answer, and the lane has a nonzero byte,
// so a wrapper that answered by itself instead of asking the carrier would show.
std::shared_ptr<FakeControlTransport> carrier() {
  wire::LaneId lane{};
  lane[15] = 3;
  return std::make_shared<FakeControlTransport>(qv::testing::FakeTransportFlags{
      .ble = true, .sealed = true, .lan = true, .direct = false, .local = kLocal, .peer = kRemote, .lane = lane});
}

// A carrier that states only what it must still answers the defaults.
class BareTransport final : public ControlTransport {
 public:
  asio::awaitable<Status> send(ControlMessage) override { co_return Status{}; }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "bare"); }
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return true; }
};

TEST(ControlTransport, DefaultsAreNoAddressesNoLaneAndAnImmediateFlush) {
  BareTransport t;
  EXPECT_EQ(t.local_addr(), std::nullopt);
  EXPECT_EQ(t.peer_addr(), std::nullopt);
  EXPECT_EQ(t.lane_id(), wire::kNoLane);
  asio::io_context ctx;
  // flush() yields no value, so a small coroutine awaits it and returns true. Reaching that true
  // shows the default flush completes.
  EXPECT_TRUE(run_awaitable(ctx, [&]() -> asio::awaitable<bool> {
    co_await t.flush();
    co_return true;
  }()));
}

// All ten operations reach the referenced transport, which stays alive for
// an operation started before the wrapper is dropped.
TEST(SharedControlTransport, ForwardsEverythingAndKeepsTheTargetAlive) {
  auto inner = carrier();
  auto shared = std::make_unique<SharedControlTransport>(inner);
  EXPECT_TRUE(shared->is_ble() && shared->is_sealed() && shared->is_lan());
  EXPECT_FALSE(shared->is_direct());
  EXPECT_EQ(shared->local_addr(), kLocal);
  EXPECT_EQ(shared->peer_addr(), kRemote);
  EXPECT_EQ(shared->lane_id(), inner->lane_id());

  asio::io_context ctx;
  inner->push(ControlMessage(wires::LinkPong{}));
  // These three calls only build coroutine frames; nothing is sent or read yet. Each frame already
  // holds its own shared_ptr to the carrier.
  auto pending_send = shared->send(wires::LinkPing{});
  auto pending_recv = shared->recv();
  auto pending_flush = shared->flush();
  // A weak_ptr observes the carrier without keeping it alive. After both resets the pending frames
  // are its only owners.
  std::weak_ptr<FakeControlTransport> watch = inner;
  inner.reset();
  shared.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_TRUE(*run_awaitable(ctx, std::move(pending_send)));
  EXPECT_EQ(*run_awaitable(ctx, std::move(pending_recv)), ControlMessage(wires::LinkPong{}));
  EXPECT_TRUE(run_awaitable(ctx, [](asio::awaitable<void> f) -> asio::awaitable<bool> {
    co_await std::move(f);
    co_return true;
  }(std::move(pending_flush))));
  // Each awaitable was moved into its run and its frame destroyed on completion, so the last
  // reference is gone. A leaked reference would fail here.
  EXPECT_TRUE(watch.expired());
}

TEST(PrimedControlTransport, ReturnsQueuedMessagesFirstThenReadsOn) {
  auto inner = carrier();
  const ControlMessage q1 = wires::Cancel{"first", std::nullopt};
  const ControlMessage q2 = wires::Cancel{"second", std::nullopt};
  const ControlMessage live = wires::Cancel{"from the wire", std::nullopt};
  // Pushed before the wrapper exists, yet expected third: the primed messages come first, in their
  // given order, and only then is the carrier read.
  inner->push(live);
  PrimedControlTransport primed(inner, {q1, q2});

  asio::io_context ctx;
  EXPECT_EQ(*run_awaitable(ctx, primed.recv()), q1);
  EXPECT_EQ(*run_awaitable(ctx, primed.recv()), q2);
  EXPECT_EQ(*run_awaitable(ctx, primed.recv()), live);

  ASSERT_TRUE(*run_awaitable(ctx, primed.send(wires::LinkPing{})));
  // Only the ping reached the carrier; the primed messages belong to the receiving side and are
  // not sent.
  EXPECT_EQ(inner->sent(), std::vector<ControlMessage>{wires::LinkPing{}});
  EXPECT_TRUE(primed.is_ble() && primed.is_sealed() && primed.is_lan());
  EXPECT_FALSE(primed.is_direct());
  EXPECT_EQ(primed.local_addr(), kLocal);
  // Unlike the local address, the carrier's kRemote does not show through this wrapper.
  EXPECT_EQ(primed.peer_addr(), std::nullopt);
  EXPECT_EQ(primed.lane_id(), inner->lane_id());
  run_awaitable(ctx, [&]() -> asio::awaitable<bool> {
    co_await primed.flush();
    co_return true;
  }());
  EXPECT_EQ(inner->flushes(), 1u);
}

}  // namespace
}  // namespace qv::ports
