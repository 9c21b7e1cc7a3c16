/*
 * Checks that a join which never reaches its offer ends with one failure event and the matching
 * error result. Fake dials replace the network and a stepped clock replaces waiting, so the
 * ten-second connect limit is tested without spending ten seconds. Each table row runs a whole
 * join with its own context, clock and account.
 */
#include "core/services/enroll/lan_enroll.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/services/enroll/enroll_test_support_internal.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::enroll {
namespace detail_lan_enroll_test {

namespace asio = boost::asio;

// A dial that never answers (a host that drops the SYN): it ends only when
// cancelled.
boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>> silent_dial(ports::SocketEndpoint) {
  // This timer runs on real time, not on the stepped clock, so it cannot expire during the test.
  // Cancelling makes the wait throw, and the Internal error below would show up as a wrong kind.
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await never.async_wait(asio::use_awaitable);
  co_return fail(ErrorKind::Internal, "the silent dial answered");
}

boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>> refused_dial(ports::SocketEndpoint) {
  co_return fail(ErrorKind::Transport, "Connection refused");
}

TEST(LanEnroll, AJoinThatCannotReachItsOfferEndsWithOneFailureNamingTheAddress) {
  struct Case {
    const char* what;
    std::optional<ports::SocketAddr> address;
    EnrollDial dial;
    ErrorKind kind;
    std::string text;
  };
  // The last row also uses the refusing dial: its InvalidArgument shows that the missing address
  // is reported without dialling, since a dial would have given Transport.
  const std::vector<Case> cases = {
      {"silent address", ports::SocketAddr{"10.0.0.7", 53319}, silent_dial, ErrorKind::Transport,
       "connect to the add-device offer at 10.0.0.7:53319: no answer within 10s"},
      {"refused", ports::SocketAddr{"10.0.0.7", 53319}, refused_dial, ErrorKind::Transport,
       "connect to the add-device offer at 10.0.0.7:53319: Connection refused"},
      {"no address", std::nullopt, refused_dial, ErrorKind::InvalidArgument, "the add-device offer has no address"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ::qv::testing::SteppedClock clock;
    testing::InviterAccount account;
    const auto session = account.offer();
    const AddDeviceUrl offer{c.address, session.enroll_id, session.eph_pub, session.device_pub};
    const auto identity = fresh_enroll_identity();
    testing::RecordingEnrollListener heard;
    bool installed = false;
    StreamJoin j{offer, identity, heard, std::make_shared<JoinAbort>(),
                 [&](const EnrollCredentialEnvelope& e) -> asio::awaitable<Result<identity::SignedCertBody>> {
                   installed = true;
                   co_return e.cert;
                 },
                 c.dial, clock, EnrollTimings{}};
    const auto mono_before = clock.mono_ms();
    // Steps the clock while the join waits; an empty result means the join did not finish.
    auto r = ::qv::testing::run_awaitable_stepping(io, clock, run_stream_join(std::move(j)));
    ASSERT_TRUE(r.has_value()) << c.what << ": the join never ended";
    ASSERT_FALSE(*r) << c.what;
    EXPECT_EQ(r->error().kind, c.kind) << c.what;
    EXPECT_EQ(r->error().text, c.text) << c.what;
    ASSERT_EQ(heard.failed.size(), 1u) << c.what;
    EXPECT_EQ(heard.failed[0].text, c.text) << c.what;
    // Counts every recorded event, so the failure must be the only thing the listener heard.
    EXPECT_EQ(heard.calls(), 1u) << c.what;
    EXPECT_FALSE(installed) << c.what;
    // The string_view compares characters, where two const char pointers would compare addresses.
    // The time moved must be exactly the 10s named in the error text.
    if (std::string_view(c.what) == "silent address") EXPECT_EQ(clock.mono_ms() - mono_before, 10'000u);
  }
}

}  // namespace detail_lan_enroll_test
}  // namespace qv::enroll
