// The relay line and the reader's dispatch against the test account server's
// hub (wss on loopback, the server's own certificate trusted).
#include "core/wires/server_signal/relay_transport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/stepped_clock.h"

namespace qv::wires {
namespace {

namespace asio = boost::asio;
using qv::testing::eventually;

struct HubDevice {
  crypto::Ed25519KeyPair keys = crypto::generate_ed25519_keypair();
  std::string id = crypto::hex_lower(crypto::sha256_digest(keys.public_key));
  std::shared_ptr<SignalClient> client;
};

class RelayHub : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    runner_ = std::thread([this] { io_.run(); });
    for (auto* d : {&a_, &b_}) {
      SignalClientOptions o;
      o.clock = &clock_;
      auto c = asio::co_spawn(io_,
                              SignalClient::connect(io_.get_executor(), url(), d->id, d->keys.seed.view(), o),
                              asio::use_future)
                   .get();
      ASSERT_TRUE(c.has_value()) << c.error().text;
      d->client = *c;
    }
  }
  void TearDown() override {
    for (auto* d : {&a_, &b_}) {
      if (d->client) d->client->stop();
    }
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  Status push(const std::string& to, const nlohmann::json& frame) {
    auto r = server_->post_json("/_test/signal/push", {{"to", to}, {"frame", frame}});
    if (!r) return fail(ErrorKind::Transport, r.error());
    return {};
  }
  int frames_in(const std::string& from, const std::string& t) { return server_->signal_frames_in(from, t); }

  qv::testing::SteppedClock clock_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  HubDevice a_;
  HubDevice b_;
};

ControlMessage salt_line(std::size_t salt_bytes) { return SealSalt{SealSaltAdv{std::string(salt_bytes, 's'), {}, {}}}; }

TEST_F(RelayHub, TwoHundredKibLineCrossesInFiveChunks) {
  auto to_b = std::make_shared<RelayTransport>(a_.client, b_.id);
  auto from_a = std::make_shared<RelayTransport>(b_.client, a_.id);
  const ControlMessage line = salt_line(200 * 1024);
  auto received = asio::co_spawn(io_, from_a->recv(), asio::use_future);
  ASSERT_TRUE(run(to_b->send(line)).has_value());
  auto got = received.get();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, line);
  EXPECT_EQ(frames_in(a_.id, "send"), 5);
}

TEST_F(RelayHub, LineOverTheMaximumIsRefusedBeforeItsFirstChunk) {
  auto to_b = std::make_shared<RelayTransport>(a_.client, b_.id);
  auto sent = run(to_b->send(salt_line(262'144)));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().text.starts_with("signal control message exceeds max size: ")) << sent.error().text;
  EXPECT_EQ(frames_in(a_.id, "send"), 0);
}

TEST_F(RelayHub, PeerTheServerCannotReachFailsTheReceive) {
  auto to_nobody = std::make_shared<RelayTransport>(a_.client, "nobody");
  auto received = asio::co_spawn(io_, to_nobody->recv(), asio::use_future);
  ASSERT_TRUE(run(to_nobody->send(LinkPing{})).has_value());
  auto got = received.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "signal: peer offline");
}

TEST_F(RelayHub, NewerSubscriptionReplacesTheOlderAndSurvivesItsDrop) {
  auto older = std::make_shared<RelayTransport>(a_.client, b_.id);
  auto newer = std::make_shared<RelayTransport>(a_.client, b_.id);
  EXPECT_GT(newer->generation(), older->generation());
  auto closed = run(older->recv());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text, "signal wire closed");
  older.reset();
  EXPECT_EQ(a_.client->peer_subscription_count(), 1u);
  auto from_b = std::make_shared<RelayTransport>(b_.client, a_.id);
  auto received = asio::co_spawn(io_, newer->recv(), asio::use_future);
  ASSERT_TRUE(run(from_b->send(LinkPong{})).has_value());
  auto got = received.get();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, ControlMessage(LinkPong{}));
}

TEST_F(RelayHub, SubscriptionOverflowClosesItWithAWarning) {
  qv::testing::LogCapture log;
  auto to_a = std::make_shared<RelayTransport>(a_.client, b_.id);
  auto from_b = std::make_shared<RelayTransport>(b_.client, a_.id);
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(run(from_b->send(LinkPing{})).has_value());
  ASSERT_TRUE(eventually([&] { return log.count("relay subscription overflowed \xE2\x80\x94 closing it") == 1; }));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(run(to_a->recv()).has_value()) << i;
  auto closed = run(to_a->recv());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text, "signal wire closed");
}

TEST_F(RelayHub, DeliverFromAnUnsubscribedPeerIsDroppedWithAWarning) {
  qv::testing::LogCapture log;
  auto unrelated = std::make_shared<RelayTransport>(a_.client, "someone-else");
  ASSERT_TRUE(push(a_.id, {{"v", 1}, {"t", "deliver"}, {"from", "0123456789abcdef"}, {"payload", "AA=="}}).has_value());
  ASSERT_TRUE(push(a_.id, {{"v", 1}, {"t", "deliver"}, {"from", "0123456789abcdef"}, {"payload", "not base64"}}).has_value());
  ASSERT_TRUE(push(a_.id, {{"v", 1}, {"t", "error"}, {"code", std::string(70, 'c')}, {"corr", "r"}}).has_value());
  ASSERT_TRUE(eventually([&] { return log.count("signal server reported an error frame") == 1; }));
  EXPECT_EQ(log.count("deliver frame dropped: no recv subscription for sender device id"), 1u);
  for (const auto& e : log.events()) {
    if (e.message.starts_with("deliver frame dropped")) EXPECT_EQ(e.fields, " from=01234567 active_subs=1");
    if (e.message.starts_with("signal server reported")) EXPECT_EQ(e.fields, " code=" + std::string(64, 'c') + " corr=r");
  }
}

TEST_F(RelayHub, NotificationFramesReachTheirConsumers) {
  auto presence = [](bool online) {
    return nlohmann::json{{"v", 1}, {"t", "device_presence"}, {"online", online}, {"online_devices", {"d1"}}};
  };
  ASSERT_TRUE(push(a_.id, presence(false)).has_value());
  ASSERT_TRUE(push(a_.id, presence(true)).has_value());
  ASSERT_TRUE(push(a_.id, {{"v", 1}, {"t", "friend_request"}, {"from_account", "f"}}).has_value());
  auto notify = std::make_shared<platform::Watch<std::uint64_t>>(0);
  auto sub = notify->subscribe();
  a_.client->set_offer_notify(notify);
  ASSERT_TRUE(push(a_.id, {{"v", 1}, {"t", "offer_notify"}}).has_value());
  ASSERT_TRUE(push(a_.id, {{"v", 1}, {"t", "mailbox_notify"}}).has_value());
  ASSERT_TRUE(eventually([&] { return notify->get() == 2; }));
  // The latch holds the later presence alone; the friend request was lost.
  auto latched = a_.client->take_presence_latch();
  ASSERT_TRUE(latched.has_value());
  EXPECT_TRUE(latched->online);
  EXPECT_EQ(latched->online_devices, std::optional<std::vector<std::string>>({"d1"}));
  EXPECT_FALSE(a_.client->take_presence_latch().has_value());
  EXPECT_TRUE(sub.has_changed());  // two wake-ups leave one for the next wait

  auto events = std::make_shared<SignalFrameEventQueue>(a_.client->timings().frame_event_queue_max);
  a_.client->set_frame_listener(events);
  ASSERT_TRUE(push(a_.id, {{"v", 1}, {"t", "friend_accepted"}, {"account", "acc"}}).has_value());
  auto popped = run(events->pop());
  ASSERT_TRUE(popped.item.has_value());
  EXPECT_EQ(popped.item->t, "friend_accepted");
  EXPECT_EQ(popped.item->account, "acc");
}

}  // namespace
}  // namespace qv::wires
