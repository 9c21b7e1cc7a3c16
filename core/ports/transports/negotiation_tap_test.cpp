#include "core/ports/transports/negotiation_tap.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"

namespace qv::ports {
namespace {

namespace asio = boost::asio;
using qv::testing::FakeControlTransport;
using qv::testing::run_awaitable;
using qv::testing::spawn_awaitable;
using wires::ControlMessage;

const QvError kAbandoned(ErrorKind::Transport, "webrtc re-answer abandoned");

class NegotiationTapTest : public ::testing::Test {
 protected:
  Status send(ControlMessage m) { return *run_awaitable(ctx_, tap_.send(std::move(m))); }
  Result<ControlMessage> recv() { return *run_awaitable(ctx_, tap_.recv()); }

  asio::io_context ctx_;
  NegotiationTap tap_{"sess-1"};
  std::shared_ptr<FakeControlTransport> carrier_ = std::make_shared<FakeControlTransport>();
};

TEST_F(NegotiationTapTest, RecordsACancelForItsOwnSessionOnly) {
  tap_.set_carrier(carrier_);
  const ControlMessage other = wires::Cancel{"sess-2", std::nullopt};
  const ControlMessage mine = wires::Cancel{"sess-1", std::string("declined")};
  carrier_->push(other);
  carrier_->push(mine);

  EXPECT_EQ(recv(), other);
  EXPECT_EQ(tap_.recorded_cancel(), std::nullopt);
  ASSERT_TRUE(send(wires::LinkPing{}));
  EXPECT_EQ(carrier_->sent().size(), 1u);

  EXPECT_EQ(recv(), mine);  // returned, and recorded
  EXPECT_EQ(tap_.recorded_cancel(), (TapCancel{"sess-1", std::string("declined")}));

  carrier_->push(ControlMessage(wires::LinkPong{}));
  EXPECT_EQ(send(wires::LinkPing{}).error(), kAbandoned);
  EXPECT_EQ(recv().error(), kAbandoned);
  EXPECT_EQ(carrier_->sent().size(), 1u);
}

TEST_F(NegotiationTapTest, WithoutACarrierRefusesAndAnswersDefaults) {
  EXPECT_EQ(send(wires::LinkPing{}).error(), kAbandoned);
  EXPECT_EQ(recv().error(), kAbandoned);
  EXPECT_FALSE(tap_.is_ble());
  EXPECT_FALSE(tap_.is_sealed());
  EXPECT_FALSE(tap_.is_lan());
  EXPECT_TRUE(tap_.is_direct());
  EXPECT_EQ(tap_.local_addr(), std::nullopt);
  EXPECT_EQ(tap_.peer_addr(), std::nullopt);
  EXPECT_EQ(tap_.lane_id(), wire::kNoLane);
}

TEST_F(NegotiationTapTest, AnswersFromTheCurrentCarrierButNeverItsPeerAddress) {
  const SocketAddr local{"127.0.0.1", 1}, remote{"127.0.0.2", 2};
  wire::LaneId lane{};
  lane[0] = 7;
  auto relay = std::make_shared<FakeControlTransport>(qv::testing::FakeTransportFlags{
      .ble = true, .sealed = true, .lan = true, .direct = false, .local = local, .peer = remote, .lane = lane});
  tap_.set_carrier(relay);
  EXPECT_TRUE(tap_.is_ble());
  EXPECT_TRUE(tap_.is_sealed());
  EXPECT_TRUE(tap_.is_lan());
  EXPECT_FALSE(tap_.is_direct());
  EXPECT_EQ(tap_.local_addr(), local);
  EXPECT_EQ(tap_.peer_addr(), std::nullopt);
  EXPECT_EQ(tap_.lane_id(), lane);
  run_awaitable(ctx_, [&]() -> asio::awaitable<bool> {
    co_await tap_.flush();
    co_return true;
  }());
  EXPECT_EQ(relay->flushes(), 0u);

  // A replaced carrier is read from the next time.
  tap_.set_carrier(carrier_);
  carrier_->push(ControlMessage(wires::LinkPong{}));
  EXPECT_EQ(recv(), ControlMessage(wires::LinkPong{}));
}

// Two receives wait on the carrier; the one that reads the cancel records it,
// and that ends the other one's wait at once.
TEST_F(NegotiationTapTest, RecordingACancelEndsEveryWaitingReceive) {
  tap_.set_carrier(carrier_);
  std::optional<Result<ControlMessage>> first, second;
  spawn_awaitable(ctx_, tap_.recv(), first);
  spawn_awaitable(ctx_, tap_.recv(), second);
  ctx_.poll();
  ASSERT_FALSE(first || second);

  const ControlMessage mine = wires::Cancel{"sess-1", std::nullopt};
  carrier_->push(mine);
  ctx_.restart();
  ctx_.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(first && second);
  const bool first_got_it = first->has_value();
  const Result<ControlMessage>& winner = first_got_it ? *first : *second;
  const Result<ControlMessage>& loser = first_got_it ? *second : *first;
  EXPECT_EQ(winner, mine);
  EXPECT_EQ(loser.error(), kAbandoned);
}

TEST_F(NegotiationTapTest, CarrierErrorsPassThroughUnchanged) {
  tap_.set_carrier(carrier_);
  const QvError broken(ErrorKind::Transport, "relay closed");
  carrier_->push(std::unexpected(broken));
  EXPECT_EQ(recv().error(), broken);
  EXPECT_EQ(tap_.recorded_cancel(), std::nullopt);
}

}  // namespace
}  // namespace qv::ports
