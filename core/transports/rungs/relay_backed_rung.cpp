#include "core/transports/rungs/relay_backed_rung.h"

#include <utility>

#include "core/obs/metrics.h"
#include "core/platform/runtime/timeout.h"

namespace qv::transports {

namespace asio = boost::asio;

bool pair_is_relayed(const std::optional<webrtc::SelectedPair>& pair) {
  if (!pair) return true;
  return pair->local.type == "relay" || pair->remote.type == "relay";
}

namespace {

// Settles an open attempt: a direct pair needs no relay, so its credential
// goes back to the server now; a relayed pair keeps the hold.
RelayAttemptOpen settle_open(webrtc::RelayHolds& holds, ports::SessionId session, RelayAttemptOpen open) {
  if (pair_is_relayed(open.pair)) {
    obs::bump(webrtc::kRelayRelayedOpensMetric);
  } else {
    holds.abandon(session);
    obs::bump(webrtc::kRelayDirectOpensMetric);
  }
  return open;
}

// True once releases_completed differs from `generation`; false when its watch closed.
asio::awaitable<bool> release_since(std::shared_ptr<webrtc::RelayHolds> holds, std::uint64_t generation) {
  auto sub = holds->releases_completed().subscribe();
  while (sub.get() == generation) {
    if (co_await sub.changed() != platform::WatchWake::Changed) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<Result<RelayAttemptOpen>> relay_backed_rung(std::shared_ptr<webrtc::RelayHolds> holds,
                                                            ports::SessionId session, RelayAttempt attempt) {
  const webrtc::RelayCredentialOutcome first = co_await holds->await_credential(session);
  auto opened = co_await attempt(first);
  if (opened) co_return settle_open(*holds, session, std::move(*opened));
  QvError kept = std::move(opened.error());
  holds->abandon(session);
  if (!first.over_quota) co_return std::unexpected(std::move(kept));

  // Refused for quota: one more try once some relayed transfer gave its
  // credential back since this session's mint started.
  const auto& clock = holds->clock();
  const auto limit = holds->timings().relay_quota_wait;
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(limit.count());
  std::shared_ptr<webrtc::RelayHolds> watched = holds;
  auto released = co_await with_timeout(clock, deadline, release_since(std::move(watched), first.release_generation));
  if (!released || !released->has_value() || !**released) co_return std::unexpected(std::move(kept));

  const webrtc::RelayCredentialOutcome second = co_await holds->await_credential(session);
  auto again = co_await attempt(second);
  if (again) co_return settle_open(*holds, session, std::move(*again));
  holds->abandon(session);
  co_return std::unexpected(std::move(kept));
}

}  // namespace qv::transports
