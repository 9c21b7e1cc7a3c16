/*
 * Compares seed epochs with one sibling device from a blocking call. A live BLE link takes just
 * the announce; otherwise a control anchor is opened, and the key exchange and then the epoch
 * announce run over that one transport in a coroutine raced against a deadline. What the sibling
 * hands over comes back as plain data and is installed in a second blocking step, after the proven
 * identity has been matched with the requested device.
 */
#include "core/session/nearby_host/seed_epoch_exchange.h"
#include "core/session/nearby_host/ble_gossip.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/ladder/first_anchor.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {
namespace detail_seed_epoch_exchange {

// What the exchange brought back: the sibling it proved, and what that
// sibling handed over with the certificate still to re-verify.
struct Exchanged {
  // Hex key id of the device key that the key exchange proved, not the name the caller asked for.
  std::string answered;
  std::optional<SiblingRotation> handed;
  std::optional<identity::SignedCertBody> pending_cert;
};

boost::asio::awaitable<Result<Exchanged>> exchange_on(std::weak_ptr<CoreSession> core,
                                                      std::shared_ptr<ports::ControlTransport> wire,
                                                      nearby::KexInitiatorRequest kex, const WaitClock& clock,
                                                      SeedEpochBounds bounds) {
  // Copied out first, because kex is moved into the initiator and the rung below still needs both.
  const auto own = kex.credentials->device_public;
  const sessions::SessionId session_id = kex.session_id;
  auto outcome = co_await nearby::run_same_account_kex_initiator(std::move(kex));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  Exchanged out;
  out.answered = identity::key_id_hex(outcome->peer_device_key);
  // A certificate no held key verified is the sibling's newer one: it must
  // verify once that sibling's records are in.
  out.pending_cert = outcome->kept;
  auto rung = nearby::new_kex_rung(wire, outcome->session_key.key(), own, outcome->peer_device_key, session_id);
  if (!rung) co_return std::unexpected(std::move(rung.error()));
  std::shared_ptr<ports::ControlTransport> line = std::move(*rung);
  auto handed = co_await read_epoch_announce(std::move(core), line, out.answered, out.pending_cert.has_value(), clock,
                                             bounds);
  if (!handed) co_return std::unexpected(std::move(handed.error()));
  out.handed = std::move(*handed);
  co_return out;
}

boost::asio::awaitable<Result<Exchanged>> within_budget(boost::asio::awaitable<Result<Exchanged>> exchange,
                                                        const WaitClock& clock, std::uint64_t deadline,
                                                        std::string timed_out) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Index 0 is the exchange, index 1 the timer. An exchange that returns an error has still
  // finished, so it wins at once and its own error is passed on. When the timer wins, the exchange
  // is cancelled, and this line resumes only after it has wound down.
  auto won = co_await (std::move(exchange) || clock.sleep_until(deadline));
  if (won.index() == 1) co_return fail(ErrorKind::Transport, std::move(timed_out));
  co_return std::move(std::get<0>(won));
}

}  // namespace detail_seed_epoch_exchange

using namespace detail_seed_epoch_exchange;

// A store that fails to load is an error here, not a fallback to the current key alone.
Result<nearby::AccountKeysTrust> held_account_keys(CoreSession& core, const crypto::Ed25519PublicKey& account_public) {
  auto store = identity::load_rotation_store(core.identity(), core.data_dir());
  if (!store) return std::unexpected(std::move(store.error()));
  nearby::AccountKeysTrust trust;
  trust.keys = identity::rotation_store_key_set(**store, account_public);
  for (auto& id : identity::rotation_store_list(**store)) trust.removed.insert(std::move(id));
  return trust;
}

Status run_seed_epoch_exchange(const std::shared_ptr<CoreSession>& core, const std::shared_ptr<nearby::NearbyHost>& host,
                               const std::string& device, SeedEpochBounds bounds, std::chrono::milliseconds budget) {
  SafeRuntime* runtime = host->runtime();
  if (!runtime) return fail(ErrorKind::Internal, "seed-epoch: no runtime");
  auto ours = seed_epoch_of(*core);
  if (!ours) return fail(ours.error());
  // Over a sibling's live certificate link the exchange goes on as notices
  // at both ends: the announce is all this call sends.
  if (nearby::send_gossip_over_ble(*core, device, wires::SeedEpoch{*ours})) return {};
  // Else the exchange takes whichever control anchor opens first.
  auto anchor = nearby::open_first_anchor(*host, device, nearby::host_block_on(host));
  if (!anchor) return fail(anchor.error());
  auto creds = host->local_kex_credentials();
  if (!creds) return fail(creds.error());
  // Reads the account key from creds, so it must come before creds is moved into the request.
  auto trust = held_account_keys(*core, creds->account_public);
  if (!trust) return fail(trust.error());

  const WaitClock& clock = host->clock();
  nearby::KexInitiatorRequest kex;
  kex.wire = anchor->transport;
  kex.credentials = std::make_shared<const nearby::KexCredentials>(std::move(*creds));
  kex.session_id = crypto::random_array<16>();
  kex.trust = nearby::KexTrust{std::move(*trust)};
  kex.clock = &clock;
  // Counted from after the anchor is open, so dialling does not use up the budget: at 5,000 ms on
  // the clock, the default 10,000 ms gives a deadline of 15,000.
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(budget.count());
  std::string timed_out = fmt::format("seed-epoch: peer {} did not complete the exchange in {}", device,
                                      sessions::guidance::short_duration_text(static_cast<std::uint64_t>(budget.count())));
  // The coroutine takes the clock by reference, which holds because this call blocks until the
  // coroutine has ended.
  auto exchange = exchange_on(core, anchor->transport, std::move(kex), clock, bounds);
  Result<Exchanged> done = runtime->block_on(within_budget(std::move(exchange), clock, deadline, std::move(timed_out)));
  if (!done) return fail(done.error());
  // No handover, or one with neither records nor a kept certificate, leaves nothing to install and
  // counts as success. A kept certificate with empty records still goes on, since it has yet to be
  // verified.
  if (!done->handed || (done->handed->records.empty() && !done->pending_cert)) return {};
  // The match is on text, so device must be in the form key_id_hex produces.
  if (done->answered != device) return fail(ErrorKind::Protocol, "seed-epoch: peer identity mismatch");
  // Runs after the race is over, so budget does not limit the install.
  auto installed = install_on_own_thread(core, device, std::move(*done->handed), std::move(done->pending_cert), clock,
                                         bounds);
  return runtime->block_on(std::move(installed));
}

}  // namespace qv::session
