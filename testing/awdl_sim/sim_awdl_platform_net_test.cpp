#include "testing/awdl_sim/sim_awdl_platform.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/domain/crypto/lower_hex.h"
#include "testing/log_capture.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::testing::awdl_sim::detail_sim_platform_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kLow = "qv-" + std::string(32, '0');
const std::string kHigh = "qv-" + std::string(32, 'f');
std::string peer_name(char c) { return "qv-" + std::string(32, c); }

class NullSink final : public ports::PlatformStreamSink {
 public:
  boost::asio::awaitable<Status> send(ports::PlatformFrame) override { co_return Status{}; }
  void close() override {}
};

// Devices made by a test go before the Medium does: the Medium then runs
// their teardown while the slots and the io_context still exist.
struct Medium {
  std::deque<platform::PlatformStreamSlot> slots;
  SteppedClock clock;  // outlives the io_context: sleepers may still be parked on it
  asio::io_context io;
  TempDir dir;
  LogCapture logs;

  ~Medium() { settle(); }
  platform::PlatformStreamSlot& new_slot() { return slots.emplace_back(); }
  std::unique_ptr<SimAwdlPlatform> device(const std::string& name, platform::PlatformStreamSlot& slot) {
    SimAwdlConfig c;
    c.medium = dir.path();
    c.slot = &slot;
    c.clock = &clock;
    c.service_name = name;
    return std::make_unique<SimAwdlPlatform>(io.get_executor(), c);
  }
  // Runs the io_context until `pred` holds; steps the browse clock by 100 ms
  // between rounds when `browse` is set. A guard of about 10 s, not a bound.
  bool until(const std::function<bool()>& pred, bool browse = true) {
    for (int i = 0; i < 1000; ++i) {
      io.restart();
      io.poll();
      if (pred()) return true;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      if (browse && i % 4 == 3) clock.advance(100);
    }
    return pred();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
  }
  std::optional<std::string> advert(const std::string& name) {
    std::ifstream in(dir.path() / name);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    return text;
  }
  std::size_t logged(std::string_view m) const { return logs.count(m); }
};

TEST(SimAwdlPlatform, RunsOnlyWhileArmedWithBothTokens) {
  Medium m;
  platform::PlatformStreamSlot& slot = m.new_slot();
  auto d = m.device(kLow, slot);
  d->begin_formation("", "peer");
  d->arm();
  m.settle();
  EXPECT_FALSE(d->running()) << "an empty local token counts as absent";
  d->begin_formation("local", "");
  m.settle();
  EXPECT_FALSE(d->running()) << "an empty peer token counts as absent";
  d->begin_formation("local", "peer");
  ASSERT_TRUE(m.until([&] { return d->running(); }));
  const auto advert = m.advert(kLow);
  ASSERT_TRUE(advert);
  d->begin_formation("local", "peer");  // the same tokens: nothing happens
  m.settle();
  EXPECT_TRUE(d->running());
  EXPECT_EQ(m.advert(kLow), advert);
  EXPECT_EQ(d->peers_seen(), 0u) << "its own advert is not a peer";
  d->disarm();
  ASSERT_TRUE(m.until([&] { return !d->running(); }));
  EXPECT_FALSE(m.advert(kLow));
}

TEST(SimAwdlPlatform, EachDeviceDrawsItsOwnServiceNameAndAdvertisesUnderIt) {
  Medium m;
  auto a = m.device("", m.new_slot());
  auto b = m.device("", m.new_slot());
  for (const auto* d : {a.get(), b.get()}) {
    const std::string& name = d->service_name();
    EXPECT_TRUE(name.starts_with("qv-") && crypto::is_lower_hex(name.substr(3), 32)) << name;
  }
  EXPECT_NE(a->service_name(), b->service_name());
  a->begin_formation("l", "p");
  a->arm();
  ASSERT_TRUE(m.until([&] { return a->running(); }));
  EXPECT_TRUE(m.advert(a->service_name()));
}

TEST(SimAwdlPlatform, TheLowerNameDialsAndBothCoresGetTheLink) {
  Medium m;
  platform::PlatformStreamSlot& low_slot = m.new_slot();
  platform::PlatformStreamSlot& high_slot = m.new_slot();
  auto older = std::make_shared<ports::PlatformStream>(std::make_shared<NullSink>());
  low_slot.install(older);
  auto low = m.device(kLow, low_slot);
  auto high = m.device(kHigh, high_slot);
  for (auto* d : {low.get(), high.get()}) {
    d->begin_formation("l", "p");
    d->arm();
  }
  ASSERT_TRUE(m.until([&] { return low_slot.current() != older && low_slot.current() && high_slot.current(); }));
  EXPECT_EQ(m.logged("awdl: dialling a peer"), 1u);
  EXPECT_TRUE(older->closed()) << "a ready link closes the stream it replaces";

  // A second device that tries to link with the higher one is refused.
  auto ep = m.advert(kHigh).value();
  tcp::socket extra(m.io);
  extra.connect(tcp::endpoint(asio::ip::make_address(ep.substr(0, ep.rfind(':'))),
                              static_cast<std::uint16_t>(std::stoul(ep.substr(ep.rfind(':') + 1)))));
  ASSERT_TRUE(m.until([&] { return m.logged("awdl: refused an inbound link: a link is already adopted") == 1; }, false));

  // Disarming the dialler releases its link: its slot empties, it does not dial again.
  low->disarm();
  ASSERT_TRUE(m.until([&] { return !low_slot.current() && !high_slot.current(); }, false));
  m.clock.advance(1'000);
  m.settle();
  EXPECT_EQ(m.logged("awdl: dialling a peer"), 1u);
}

TEST(SimAwdlPlatform, RefusesInboundLinksWhenNobodyLowerIsAdvertising) {
  Medium m;
  platform::PlatformStreamSlot& slot = m.new_slot();
  auto d = m.device(kHigh, slot);
  d->begin_formation("l", "p");
  d->arm();
  ASSERT_TRUE(m.until([&] { return d->running(); }));
  auto ep = m.advert(kHigh).value();
  tcp::socket s(m.io);
  s.connect(tcp::endpoint(asio::ip::make_address(ep.substr(0, ep.rfind(':'))),
                          static_cast<std::uint16_t>(std::stoul(ep.substr(ep.rfind(':') + 1)))));
  ASSERT_TRUE(m.until(
      [&] { return m.logged("awdl: refused an inbound link: nobody that should be dialling us is advertising") == 1; },
      false));
  EXPECT_FALSE(slot.current());
}

// The higher device takes the lower one's connection before it has browsed
// it, and refuses it: the dialler never offers its core that link (a session
// started on it would end the moment it began). Once the higher one has seen
// the dialler, the redial after the bound links both.
TEST(SimAwdlPlatform, ALinkTheOtherSideRefusesNeverReachesTheDiallersCore) {
  Medium m;
  platform::PlatformStreamSlot& low_slot = m.new_slot();
  platform::PlatformStreamSlot& high_slot = m.new_slot();
  auto high = m.device(kHigh, high_slot);
  high->begin_formation("l", "p");
  high->arm();
  ASSERT_TRUE(m.until([&] { return high->running(); }, false));
  auto low = m.device(kLow, low_slot);
  low->begin_formation("l", "p");
  low->arm();
  ASSERT_TRUE(m.until(
      [&] { return m.logged("awdl: refused an inbound link: nobody that should be dialling us is advertising") == 1; },
      false));
  m.settle();
  EXPECT_EQ(m.logged("awdl: the peer link is up"), 0u) << "the dialler adopted a link the other side refused";
  EXPECT_EQ(m.logged("awdl: link down: the peer did not adopt the link: End of file"), 1u);
  EXPECT_FALSE(low_slot.current());
  m.clock.advance(100);  // the higher device browses the dialler
  ASSERT_TRUE(m.until([&] { return high->peers_seen() == 1; }, false));
  m.clock.advance(1'000);  // the re-dial bound
  ASSERT_TRUE(m.until([&] { return low_slot.current() && high_slot.current(); }, false));
  EXPECT_EQ(m.logged("awdl: the peer link is up"), 2u);
}

TEST(SimAwdlPlatform, RedialsTheNextUntriedPeerAfterTheBoundThenStartsOver) {
  Medium m;
  struct FakePeer {
    tcp::acceptor acc;
    std::vector<tcp::socket> accepted;
    explicit FakePeer(asio::io_context& io) : acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
      acc.non_blocking(true);
    }
    bool poll() {
      boost::system::error_code ec;
      tcp::socket s = acc.accept(ec);
      if (!ec) accepted.push_back(std::move(s));
      return !ec;
    }
  };
  std::vector<std::unique_ptr<FakePeer>> peers;
  for (char c : {'1', '2', '3'}) {
    peers.push_back(std::make_unique<FakePeer>(m.io));
    std::ofstream(m.dir.path() / peer_name(c)) << "127.0.0.1:" << peers.back()->acc.local_endpoint().port() << "\n";
  }
  platform::PlatformStreamSlot& slot = m.new_slot();
  auto d = m.device(kLow, slot);
  d->begin_formation("l", "p");
  d->arm();
  const std::size_t order[] = {0, 1, 2, 0};
  for (std::size_t step = 0; step < std::size(order); ++step) {
    SCOPED_TRACE(step);
    FakePeer& p = *peers[order[step]];
    if (step == 0) {
      ASSERT_TRUE(m.until([&] { return p.poll(); }));
    } else {
      m.clock.advance(999);
      m.settle();
      for (auto& other : peers) EXPECT_FALSE(other->poll()) << "dialled before the bound";
      m.clock.advance(1);
      ASSERT_TRUE(m.until([&] { return p.poll(); }, false));
    }
    p.accepted.clear();  // the peer hangs up unanswered: the link goes down
    ASSERT_TRUE(m.until([&] { return m.logged("awdl: link down: the peer did not adopt the link: End of file") == step + 1; },
                        false));
  }
}

}  // namespace qv::testing::awdl_sim::detail_sim_platform_test
