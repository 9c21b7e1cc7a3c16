/*
 * Drives both beacon loops on a stepped clock against a scripted socket, so seconds of beaconing
 * need no real waiting. The socket also ends each run: it shares the stop flag with the loop under
 * test and raises it after enough sends or once its scripted receives are used up. The results are
 * then read from the socket's send record or from the recording listener.
 */
#include "core/services/enroll/enroll_beacon.h"

#include <deque>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/services/enroll/add_device_url.h"
#include "core/services/enroll/enroll_test_support_internal.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::enroll {
namespace detail_enroll_beacon_test {

namespace asio = boost::asio;

// Hands out the scripted receives, then raises the stop flag. Records sends
// with the clock's time, failing those listed, and raises the stop flag after
// `stop_after_sends`.
class ScriptedSocket final : public EnrollBeaconSocket {
 public:
  ScriptedSocket(std::shared_ptr<std::atomic<bool>> stop, const Clock& clock) : stop_(std::move(stop)), clock_(clock) {}
  Status send(std::string_view text) override {
    // Recorded before the failure is decided, so a failed send still shows up in the list with its
    // time.
    sent.emplace_back(clock_.mono_ms(), std::string(text));
    // The loop sees the flag only after its next sleep: with the limit at 3 it sends at 0, 2,000
    // and 4,000 ms, sleeps once more and ends.
    if (sent.size() >= stop_after_sends) *stop_ = true;
    if (sent.size() == 1 && fail_first_send) return fail(ErrorKind::Transport, "network unreachable");
    return {};
  }
  Result<std::optional<Heard>> recv(std::uint64_t) override {
    // An empty script answers like a time-out, which sends the discovery loop back to its stop
    // check, where it ends.
    if (receives.empty()) {
      *stop_ = true;
      return std::optional<Heard>();
    }
    auto next = std::move(receives.front());
    receives.pop_front();
    return next;
  }
  void hear(std::string_view text, std::string ip) {
    receives.push_back(std::optional<Heard>(Heard{std::string(text), std::move(ip)}));
  }

  std::vector<std::pair<std::uint64_t, std::string>> sent;
  std::size_t stop_after_sends = 3;
  bool fail_first_send = false;
  std::deque<Result<std::optional<Heard>>> receives;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  const Clock& clock_;
};

struct Seen final : EnrollOfferSeenListener {
  std::vector<std::pair<std::string, std::string>> calls;
  void on_offer_seen(const std::string& id, const std::string& address, const std::string& name) override {
    EXPECT_EQ(name, "");
    calls.emplace_back(id, address);
  }
};

std::string url_of_new_offer(const testing::InviterAccount& account, crypto::ByteArray<16>* id) {
  const auto s = account.offer();
  *id = s.enroll_id;
  return build_add_device_url(AddDeviceUrl{ports::SocketAddr{"0.0.0.0", 53319}, s.enroll_id, s.eph_pub, s.device_pub});
}

TEST(EnrollBeacon, TheBeaconGoesOutAtOnceAndThenEveryTwoSecondsEvenAfterAFailedSend) {
  asio::io_context io;
  ::qv::testing::SteppedClock clock;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto socket = std::make_shared<ScriptedSocket>(stop, clock);
  // The first send fails, yet the expected times stay 2,000 ms apart: a failure neither ends the
  // loop nor shifts its schedule.
  socket->fail_first_send = true;
  const auto start = clock.mono_ms();
  auto done = ::qv::testing::run_awaitable_stepping(io, clock, [&]() -> asio::awaitable<bool> {
    co_await run_enroll_beacon(socket, "qv-enroll://v1/x", stop, clock, EnrollTimings{});
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {start, "qv-enroll://v1/x"}, {start + 2'000, "qv-enroll://v1/x"}, {start + 4'000, "qv-enroll://v1/x"}};
  EXPECT_EQ(socket->sent, expected);
}

TEST(EnrollBeacon, DiscoveryReportsEachOfferOnceWithItsSendersAddressAndDropsTheRest) {
  asio::io_context io;
  ::qv::testing::SteppedClock clock;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto socket = std::make_shared<ScriptedSocket>(stop, clock);
  testing::InviterAccount account;
  crypto::ByteArray<16> first_id{};
  crypto::ByteArray<16> second_id{};
  const std::string first = url_of_new_offer(account, &first_id);
  const std::string second = url_of_new_offer(account, &second_id);
  socket->hear(first, "10.0.0.7");
  // A failed receive between two good ones shows that the loop goes on after an error.
  socket->receives.push_back(fail(ErrorKind::Transport, "recv: interrupted"));
  socket->hear("  " + first + "\n", "10.0.0.7");  // the same offer again
  socket->hear("not a beacon", "10.0.0.9");
  socket->hear(std::string("\xff\xfe", 2), "10.0.0.9");
  socket->receives.push_back(std::optional<EnrollBeaconSocket::Heard>());  // a time-out
  socket->hear(second, "fe80::1");
  SeenOffers seen;
  OfferSeenSink sink{"offer seen sink lock"};
  auto heard = std::make_shared<Seen>();
  sink.with([&](auto& l) { l = heard; });
  auto done = ::qv::testing::run_awaitable_stepping(io, clock, [&]() -> asio::awaitable<bool> {
    co_await run_enroll_discovery(socket, stop, seen, sink, EnrollTimings{});
    co_return true;
  }());
  ASSERT_TRUE(done.has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {crypto::hex_lower(first_id), "10.0.0.7:53319"}, {crypto::hex_lower(second_id), "[fe80::1]:53319"}};
  EXPECT_EQ(heard->calls, expected);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace detail_enroll_beacon_test
}  // namespace qv::enroll
