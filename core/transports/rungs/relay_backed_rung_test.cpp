#include "core/transports/rungs/relay_backed_rung.h"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/domain/crypto/hex.h"
#include "core/obs/metrics.h"
#include "core/transports/webrtc/relay/relay_holds_rig_internal.h"

namespace qv::transports {
namespace relay_backed_rung_test {

namespace asio = boost::asio;
using S = sm::RelayHoldState;
using Kind = wires::RelayMintOutcome::Kind;
using webrtc::RelayCredentialOutcome;
using webrtc::RelayHolds;

ports::SessionId session(std::uint8_t n) { return ::qv::testing::relay_test_session(n); }
sm::RelayKey transfer(std::uint8_t n) { return ::qv::testing::relay_test_transfer(n); }
std::string hex(const sm::RelayKey& k) { return crypto::hex_lower(k); }

// A negotiation's scripted end: an error, or a pair of candidate types.
struct Negotiated {
  std::optional<std::string> error;
  std::string local = "host";
  std::string remote = "host";
};

struct RungRig : webrtc::RelayHoldsRig {
  std::deque<Negotiated> negotiations;
  // What each attempt was given.
  std::vector<RelayCredentialOutcome> attempts;

  RelayAttempt attempt() {
    return [this](const RelayCredentialOutcome& o) -> asio::awaitable<Result<RelayAttemptOpen>> {
      attempts.push_back(o);
      Negotiated n = negotiations.empty() ? Negotiated{"no script"} : negotiations.front();
      if (!negotiations.empty()) negotiations.pop_front();
      if (n.error) co_return fail(ErrorKind::Transport, *n.error);
      webrtc::SelectedPair pair{{n.local, "198.51.100.2", "udp"}, {n.remote, "203.0.113.2", "udp"}};
      co_return RelayAttemptOpen{nullptr, pair};
    };
  }
  std::shared_ptr<std::optional<Result<RelayAttemptOpen>>> open(ports::SessionId s) {
    auto out = std::make_shared<std::optional<Result<RelayAttemptOpen>>>();
    asio::co_spawn(io, run(holds, s, attempt(), out), asio::detached);
    settle();
    return out;
  }
  static asio::awaitable<void> run(std::shared_ptr<RelayHolds> holds, ports::SessionId s, RelayAttempt attempt,
                                   std::shared_ptr<std::optional<Result<RelayAttemptOpen>>> out) {
    *out = co_await relay_backed_rung(std::move(holds), s, std::move(attempt));
  }
  // A second transfer whose credential is held, to be released later.
  void other_held() {
    holds->bind(session(2), transfer(2), 1);
    negotiations.push_back({std::nullopt, "relay", "host"});
    auto other = open(session(2));
    ASSERT_TRUE(*other && **other);
    ASSERT_EQ(holds->state_of(transfer(2)), S::Held);
    attempts.clear();
    minter->server_log.clear();
  }
};

std::int64_t counter(std::string_view name) { return obs::metrics_counter(name)->load(); }

TEST(RelayBackedRung, ADirectPairGivesTheCredentialBackAndARelayedOneKeepsItUntilTheSessionEnds) {
  struct Case {
    const char* name;
    std::string local, remote;
    S after_open;
    std::vector<std::string> log_after_open;
  };
  const std::string k = hex(transfer(1));
  const Case cases[] = {
      {"host/host", "host", "host", S::Idle, {"POST " + k + " 9", "DELETE " + k}},
      {"srflx/prflx", "srflx", "prflx", S::Idle, {"POST " + k + " 9", "DELETE " + k}},
      {"relay/host", "relay", "host", S::Held, {"POST " + k + " 9"}},
      {"host/relay", "host", "relay", S::Held, {"POST " + k + " 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RungRig rig;
    const auto direct = counter(webrtc::kRelayDirectOpensMetric);
    const auto relayed = counter(webrtc::kRelayRelayedOpensMetric);
    rig.holds->bind(session(1), transfer(1), 9);
    rig.negotiations.push_back({std::nullopt, c.local, c.remote});
    auto got = rig.open(session(1));
    ASSERT_TRUE(*got);
    ASSERT_TRUE(**got) << (**got).error().text;
    EXPECT_EQ(rig.holds->state_of(transfer(1)), c.after_open);
    EXPECT_EQ(rig.minter->server_log, c.log_after_open);
    const bool is_relayed = c.after_open == S::Held;
    EXPECT_EQ(counter(webrtc::kRelayRelayedOpensMetric) - relayed, is_relayed ? 1 : 0);
    EXPECT_EQ(counter(webrtc::kRelayDirectOpensMetric) - direct, is_relayed ? 0 : 1);

    rig.holds->end(session(1));
    rig.settle();
    EXPECT_EQ(rig.holds->state_of(transfer(1)), std::nullopt);
    EXPECT_EQ(rig.minter->server_log.back(), "DELETE " + k) << "the session's end releases a held credential";
    EXPECT_EQ(rig.minter->releases, 1u);
  }
}

TEST(RelayBackedRung, OverQuotaAndAFailedAttemptTriesOnceMoreAfterAnotherTransfersRelease) {
  RungRig rig;
  rig.other_held();
  rig.minter->script = {::qv::testing::ScriptedRelayMinter::of(Kind::OverQuota)};
  rig.holds->bind(session(1), transfer(1), 4);
  rig.negotiations = {{"first failure"}, {"second failure"}};
  const std::uint64_t failed_at = rig.clock.mono_ms();
  auto got = rig.open(session(1));
  EXPECT_FALSE(*got) << "waiting for a release";
  ASSERT_EQ(rig.attempts.size(), 1u);
  EXPECT_TRUE(rig.attempts[0].over_quota);
  EXPECT_EQ(rig.clock.next_sleeper(), failed_at + 120'000);

  rig.clock.advance(30'000);
  rig.holds->end(session(2));  // the other transfer gives its credential back
  rig.settle();
  ASSERT_TRUE(*got);
  ASSERT_FALSE(**got);
  EXPECT_EQ((**got).error().text, "first failure") << "the second attempt's error is dropped";
  ASSERT_EQ(rig.attempts.size(), 2u) << "exactly one second attempt";
  EXPECT_TRUE(std::holds_alternative<wires::TurnCredential>(rig.attempts[1].relay));
  const std::string k = hex(transfer(1));
  EXPECT_EQ(rig.minter->server_log,
            (std::vector<std::string>{"POST " + k + " 4", "DELETE " + hex(transfer(2)), "POST " + k + " 4", "DELETE " + k}));
  EXPECT_EQ(rig.holds->state_of(transfer(1)), S::Idle);
}

TEST(RelayBackedRung, WithoutTheQuotaRefusalOrWithASuccessThereIsNoWaitAndNoSecondMint) {
  struct Case {
    const char* name;
    wires::RelayMintOutcome answer;
    Negotiated first;
    bool opens;
  };
  const Case cases[] = {
      {"refused, failed", ::qv::testing::ScriptedRelayMinter::of(Kind::Refused), {"ice failed"}, false},
      {"minted, failed", ::qv::testing::ScriptedRelayMinter::minted(), {"ice failed"}, false},
      {"over quota, opened direct", ::qv::testing::ScriptedRelayMinter::of(Kind::OverQuota), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RungRig rig;
    rig.minter->script = {c.answer};
    rig.holds->bind(session(1), transfer(1), 1);
    rig.negotiations = {c.first, {"never reached"}};
    auto got = rig.open(session(1));
    ASSERT_TRUE(*got) << "ended at once";
    EXPECT_EQ(static_cast<bool>(**got), c.opens);
    if (!c.opens) EXPECT_EQ((**got).error().text, "ice failed");
    EXPECT_EQ(rig.attempts.size(), 1u);
    EXPECT_EQ(rig.minter->mints, 1u);
    EXPECT_EQ(rig.clock.next_sleeper(), std::nullopt);
  }
}

TEST(RelayBackedRung, OverQuotaWithNoReleaseInTheBoundReturnsTheFirstErrorThen) {
  RungRig rig;
  rig.minter->script = {::qv::testing::ScriptedRelayMinter::of(Kind::OverQuota)};
  rig.holds->bind(session(1), transfer(1), 1);
  rig.negotiations = {{"first failure"}};
  auto got = rig.open(session(1));
  rig.clock.advance(119'999);
  rig.settle();
  EXPECT_FALSE(*got);
  rig.clock.advance(1);
  rig.settle();
  ASSERT_TRUE(*got);
  ASSERT_FALSE(**got);
  EXPECT_EQ((**got).error().text, "first failure");
  EXPECT_EQ(rig.attempts.size(), 1u);
  EXPECT_EQ(rig.minter->mints, 1u);
}

}  // namespace relay_backed_rung_test
}  // namespace qv::transports
