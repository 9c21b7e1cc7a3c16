/*
 * Seals a lane with the key exchange's session key, waits for one message and accepts only a
 * seed-epoch, which it hands to the heal callback. Anything else ends the lane with an error, so
 * no second message is read here.
 */
#include "core/services/nearby/receive/rotation_heal_lane.h"

#include "core/identity/key_id.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/wires/control/control_kind.h"

namespace qv::nearby {

boost::asio::awaitable<Status> run_rotation_heal_lane(std::shared_ptr<ports::ControlTransport> lane, const KexOutcome& outcome,
                                                      const crypto::Ed25519PublicKey& own_device_key, SeedEpochHeal heal,
                                                      const WaitClock& clock, std::chrono::milliseconds wait) {
  const std::string peer = identity::key_id_hex(outcome.peer_device_key);
  auto rung = new_kex_rung(std::move(lane), outcome.session_key.key(), own_device_key, outcome.peer_device_key,
                           outcome.session_id);
  if (!rung) co_return std::unexpected(std::move(rung.error()));
  // The deadline bounds only the wait for the first message; the heal itself runs without a limit
  // from this function.
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(wait.count());
  auto got = co_await sessions::guidance::recv_before(**rung, clock, deadline);
  // The result has two layers: an empty outer one means the deadline passed, while an inner error,
  // handled next, comes from the lane.
  if (!got) {
    co_return nearby_fail(NearbyErrorKind::Failed,
                          "rotation-heal lane opened by " + peer + " sent no seed-epoch in " +
                              sessions::guidance::short_duration_text(static_cast<std::uint64_t>(wait.count())));
  }
  if (!*got) co_return std::unexpected(std::move(got->error()));
  // The heal gets the sealed rung, not the raw lane, so its own traffic stays under the session
  // key.
  if (auto* seed = std::get_if<wires::SeedEpoch>(&**got)) co_return co_await heal(*rung, peer, std::move(*seed));
  co_return nearby_fail(NearbyErrorKind::Failed,
                        std::string("a session admitted under a stale account key may only run the seed-epoch heal, got ") +
                            std::string(wires::control_kind_tag(wires::control_message_kind(**got))));
}

}  // namespace qv::nearby
