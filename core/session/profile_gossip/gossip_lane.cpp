/*
 * Trades profile snapshots with one sibling device over an encrypted connection. Control runs from
 * opening an anchor through the key exchange and the identity check to the sealed rung, and the
 * swap runs on that rung. The calling thread blocks on the host's runtime for the asynchronous
 * steps, so it must not be one of the runtime's own threads. The session hook puts this exchange
 * into the slot that the gossip walk uses.
 */
#include "core/session/profile_gossip/gossip_lane.h"

#include <fmt/format.h>

#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/ladder/first_anchor.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "core/session/session_hooks.h"
#include "core/wires/control/control_message.h"

namespace qv::session {

boost::asio::awaitable<Result<wires::ProfileSync>> swap_profile_rows(std::shared_ptr<ports::ControlTransport> rung,
                                                                     wires::ProfileSync ours, const WaitClock& clock,
                                                                     std::chrono::milliseconds wait) {
  wires::ControlMessage line = std::move(ours);
  if (Status sent = co_await rung->send(std::move(line)); !sent) co_return fail(sent.error());
  // The wait starts after the send has finished, so sending time does not count. If the clock then
  // reads 5,000 and the wait is 10,000 ms, the deadline is 15,000.
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(wait.count());
  for (;;) {
    auto got = co_await sessions::guidance::recv_before(*rung, clock, deadline);
    // Two layers of failure: an empty outer value means the deadline passed, while an error inside
    // it comes from the rung.
    if (!got) co_return fail(ErrorKind::Transport, "profile gossip: no answer from the device");
    if (!*got) co_return fail(got->error());
    // The first message decides the result; a different type ends the swap instead of being
    // skipped.
    if (auto* answer = std::get_if<wires::ProfileSync>(&**got)) co_return std::move(*answer);
    co_return fail(ErrorKind::Protocol, fmt::format("gossip: expected profile-sync reply, got {}",
                                                    wires::control_message_type_name(**got)));
  }
}

Status gossip_over_sealed_lane(CoreSession& core, const std::shared_ptr<nearby::NearbyHost>& host,
                               const std::string& device, std::chrono::milliseconds wait) {
  SafeRuntime* runtime = host->runtime();
  if (!runtime) return fail(ErrorKind::Internal, "profile gossip: no runtime");
  auto anchor = nearby::open_first_anchor(*host, device, nearby::host_block_on(host));
  if (!anchor) return fail(anchor.error());
  auto creds = host->local_kex_credentials();
  if (!creds) return fail(creds.error());
  // Shared because the key exchange request is moved away below, while the rung still needs the
  // device's public key.
  auto shared_creds = std::make_shared<const nearby::KexCredentials>(std::move(*creds));

  nearby::KexInitiatorRequest kex;
  kex.wire = anchor->transport;
  kex.credentials = shared_creds;
  kex.session_id = crypto::random_array<16>();
  kex.trust = nearby::KexTrust{nearby::OwnAccountTrust{}};
  kex.clock = &host->clock();
  // Copied before kex is moved from: the rung must be built with the same id that the key exchange
  // used.
  const sessions::SessionId session_id = kex.session_id;
  Result<nearby::KexOutcome> outcome = runtime->block_on(nearby::run_same_account_kex_initiator(std::move(kex)));
  if (!outcome) return fail(outcome.error());
  // The exchange proved the certificate; only a device of this account is
  // gossiped with, whatever answered at that address.
  const std::string answered = identity::key_id_hex(outcome->peer_device_key);
  if (answered != device) return fail(ErrorKind::Protocol, "gossip: peer identity mismatch");
  auto rung = nearby::new_kex_rung(anchor->transport, outcome->session_key.key(), shared_creds->device_public,
                                   outcome->peer_device_key, session_id);
  if (!rung) return fail(rung.error());

  std::shared_ptr<ports::ControlTransport> line = *rung;
  // Taken after the identity check and before the answer is installed, so it holds this device's
  // rows without what this swap brings.
  wires::ProfileSync ours = profile_sync_snapshot(core);
  auto answer = runtime->block_on(swap_profile_rows(line, std::move(ours), host->clock(), wait));
  if (!answer) return fail(answer.error());
  // Passing `device` as the sender is justified by the comparison above. The install checks the
  // roster again, so a device revoked during the swap is refused.
  return apply_profile_sync(core, device, *answer);
}

void join_gossip_lane_session_hooks(SessionHooks& hooks) {
  hooks.join({HookPoint::Open, 20, "profile gossip lane", [](CoreSession& core) -> Status {
                core.profile_gossip().exchange.with([](GossipExchange& e) {
                  e = [](CoreSession& c, const std::string& device) -> Status {
                    // Looked up at each exchange rather than captured at open, so a host installed
                    // later is the one used. shared_from_this needs a session owned by a
                    // shared_ptr.
                    auto host = nearby::core_nearby_host(c.shared_from_this());
                    return gossip_over_sealed_lane(c, host, device);
                  };
                });
                return {};
              }});
}

}  // namespace qv::session
