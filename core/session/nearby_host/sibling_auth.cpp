/*
 * Proves two devices to each other over a BLE link with a certificate key exchange and binds the
 * link to the key that was proven. The dialing and the answering coroutine each run at most two
 * passes: a pass on a shared rotation epoch binds the link and returns, a pass that meets another
 * epoch runs the heal and goes round once more. Both lock the core, take what the exchange needs
 * and drop their core and link pointers before awaiting it, so the core is locked again before the
 * bind. A receiver object starts the dialing side for links dialed to this account's own devices.
 */
#include "core/session/nearby_host/sibling_auth.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/random.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_responder.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/receive/rotation_heal_lane.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_queries.h"
#include "core/session/friends/proven_devices.h"
#include "core/session/nearby_host/ble_candidates_route.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/seed_epoch_exchange.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/wires/control/control_kind.h"

namespace qv::nearby {
namespace detail_sibling_auth {

// What the exchange proved, as the link's binding keeps it.
Status bind_from(session::CoreSession& core, std::string_view conn_id, KexOutcome& outcome, std::string_view tls_fp,
                 std::optional<std::string> friend_account = std::nullopt) {
  // Moves the session key out of `outcome`, so a caller must be done with that key before calling;
  // the other fields are still readable afterwards.
  CertLinkBinding binding;
  binding.link_secret = std::move(outcome.session_key);
  binding.peer_key = outcome.peer_device_key;
  binding.peer_tls_fingerprint = sessions::decode_hex_key32(tls_fp).value_or(crypto::ByteArray<32>{});
  binding.peer_name = outcome.peer_name;
  binding.peer_type = outcome.peer_type;
  binding.friend_account = std::move(friend_account);
  // The link is bound under the id of the key the exchange proved, not under an id that was dialed
  // or claimed.
  return bind_authenticated_ble_link(core, conn_id, identity::key_id_hex(outcome.peer_device_key), std::move(binding));
}

// Reads the id without checking any signature, so it proves nothing by itself: the answering side
// calls it only once the hello has resolved to a sender or been accepted for a heal. Empty when
// the envelope or its body does not decode.
std::string cert_device_id(const wires::SessionHello& hello) {
  if (auto env = identity::decode_cert_envelope(hello.device_cert)) {
    if (auto body = identity::decode_cert_body(env->body)) return identity::key_id_hex(body->did);
  }
  return {};
}

// The announce exchange after a key exchange that found the two devices on
// different rotation epochs, and the install of what came, within the link
// authentication's budget.
boost::asio::awaitable<Status> heal_within(std::weak_ptr<session::CoreSession> weak,
                                           std::shared_ptr<ports::ControlTransport> line, std::string peer,
                                           std::optional<identity::SignedCertBody> pending_cert, bool pending,
                                           const WaitClock& clock, std::uint64_t budget_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  const session::SeedEpochBounds bounds;
  // With the clock at 5000 and a budget of 3000 the read may last until 8000. Only the read races
  // this deadline; the install below starts after the race and is given `bounds` instead.
  const std::uint64_t deadline = clock.mono_ms() + budget_ms;
  // Whichever finishes first cancels the other: index 0 is the announce exchange, index 1 the
  // timer.
  auto won = co_await (session::read_epoch_announce(weak, line, peer, pending, clock, bounds) ||
                       clock.sleep_until(deadline));
  if (won.index() == 1) co_return fail(ErrorKind::Transport, "sibling auth: the rotation heal did not complete in time");
  auto handed = std::move(std::get<0>(won));
  if (!handed) co_return std::unexpected(std::move(handed.error()));
  // Nothing to install counts as success, and the dialer's second pass then finds out whether the
  // epochs agree. A pending certificate is reason enough to install even when the record list is
  // empty.
  if (!*handed || ((*handed)->records.empty() && !pending_cert)) co_return Status{};
  co_return co_await session::install_on_own_thread(std::move(weak), std::move(peer), std::move(**handed),
                                                    std::move(pending_cert), clock, bounds);
}

// A friend's hello is served only for a device of the friend the contact
// gate admits; one that came unasked (no dial of ours) also only where this
// device would show itself to that device.
Status admit_friend_hello(session::CoreSession& core, const std::string& account, const std::string& device_id,
                          bool dialed) {
  // This gate holds for dialed and unasked links alike, so having dialed a device does not excuse
  // it from the friend's device list.
  if (!session_friend_device_allowed(core, account, device_id)) {
    return fail(ErrorKind::VerificationFailed, "sibling auth: friend link targets a device not in this friend's device ACL");
  }
  if (dialed) return {};
  const auto own = this_device_id(core);
  // A value returned by the binding lookup is a refusal. An unknown own id is refused too, as the
  // lookup cannot be made without it.
  if (!own || friends::device_account_binding(core, account, device_id, *own, false)) {
    return fail(ErrorKind::VerificationFailed, "sibling auth: friend link targets a device not in this friend's device ACL");
  }
  return {};
}

// Holds the core weakly, so a registered receiver does not keep a closing core alive.
class SiblingAuthArm final : public ble::DialedLinkReceiver {
 public:
  explicit SiblingAuthArm(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  bool take_dialed_link(std::string_view conn_id, std::string_view peer_key, std::shared_ptr<ble::BleRawConn>) override;

 private:
  std::weak_ptr<session::CoreSession> core_;
};

}  // namespace detail_sibling_auth
using namespace detail_sibling_auth;

boost::asio::awaitable<Status> sibling_auth_dial(std::weak_ptr<session::CoreSession> weak, std::string conn_id,
                                                 std::string device_id) {
  // The first pass may end in a heal; the second has to end in a bind or an error, which keeps two
  // devices that cannot agree from healing forever.
  for (bool heal_allowed : {true, false}) {
    auto core = weak.lock();
    if (!core) co_return fail(ErrorKind::Internal, "core is closed");
    auto link = ble::session_ble_link(*core);
    if (!link) co_return fail(ErrorKind::Internal, "no BLE link");
    auto host = core_nearby_host(core);
    // Fetched anew in each pass, because the heal may have changed the account key and certificate
    // this device has to present.
    auto creds = host->local_kex_credentials();
    if (!creds) co_return std::unexpected(std::move(creds.error()));
    auto wire = link->ble_conn_for_handle(conn_id);
    if (!wire) co_return fail(ErrorKind::Transport, "ble raw closed");
    // The sibling's certificate is checked under every account key this
    // device has held: one on another rotation epoch still answers, and the
    // two heal before the link is bound.
    auto trust = run_blocking([&] { return session::held_account_keys(*core, creds->account_public); });
    if (!trust) co_return std::unexpected(std::move(trust.error()));
    const WaitClock& clock = link->clock();
    const std::uint64_t budget_ms = link->core_timings().friend_dial_budget_ms();
    KexInitiatorRequest kex;
    kex.wire = wire;
    kex.credentials = std::make_shared<const KexCredentials>(std::move(*creds));
    // Each pass needs its own id: the answering side records the ids it has seen and refuses a
    // repeat.
    kex.session_id = crypto::random_array<16>();
    kex.trust = KexTrust{std::move(*trust)};
    kex.clock = &clock;
    // Copied out now because `kex` is moved into the exchange, while the heal's rung still needs
    // both values.
    const auto own = kex.credentials->device_public;
    const sessions::SessionId session_id = kex.session_id;
    // Released before the await, so a slow peer does not hold the link and the core open through
    // these pointers.
    link.reset();
    core.reset();
    auto outcome = co_await run_same_account_kex_initiator(std::move(kex));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    const std::string answered = identity::key_id_hex(outcome->peer_device_key);
    // The conn handle says only where the link leads; the proven key says who is there. The full
    // ids are compared, and the cut to 16 characters is for the message alone.
    if (answered != device_id) {
      co_return fail(ErrorKind::VerificationFailed, fmt::format("sibling auth: dialed {} but {} answered",
                                                                device_id.substr(0, 16), answered.substr(0, 16)));
    }
    // Both sides are on the same epoch, so the link can be bound at once.
    if (outcome->trust_path == CertTrustPath::FirstKey) {
      core = weak.lock();
      if (!core) co_return fail(ErrorKind::Internal, "core is closed");
      // A copy of its own, since `bind_from` takes the outcome as mutable and moves part of it
      // away.
      const std::string fp = outcome->peer_tls_fingerprint;
      Status bound = bind_from(*core, conn_id, *outcome, fp);
      // The exchange read its last line: from here the link's lines are
      // served as the answering side serves them.
      if (bound) {
        // The link pointer was dropped before the exchange, so it is looked up again; if it is
        // gone, the result of the bind still stands.
        if (auto l = ble::session_ble_link(*core)) l->serve_proven_link(conn_id, device_id);
      }
      co_return bound;
    }
    if (!heal_allowed) {
      co_return fail(ErrorKind::VerificationFailed, "sibling auth: still on different rotation epochs after the heal");
    }
    // Another epoch: the announce exchange on the exchange's sealed rung, the
    // records installed, then the exchange once more.
    auto rung = new_kex_rung(wire, outcome->session_key.key(), own, outcome->peer_device_key, session_id);
    if (!rung) co_return std::unexpected(std::move(rung.error()));
    std::shared_ptr<ports::ControlTransport> line = std::move(*rung);
    // The read is told only whether the exchange kept a certificate; the certificate itself goes
    // on to the install.
    const bool pending = outcome->kept.has_value();
    Status healed = co_await heal_within(weak, line, answered, outcome->kept, pending, clock, budget_ms);
    if (!healed) co_return healed;
  }
  // Not reached: with `heal_allowed` false every path through the loop body returns.
  co_return fail(ErrorKind::Internal, "sibling auth: unreachable");
}

// Each pass settles who sent the hello, applies the gates for that sender, and only then runs the
// exchange. After a heal `hello` is replaced, so the second pass repeats every check on the new
// one.
boost::asio::awaitable<Status> answer_ble_link_auth(std::weak_ptr<session::CoreSession> weak, ble::LinkHandoff line,
                                                    std::string peer, wires::SessionHello hello,
                                                    std::optional<std::string> expected_friend) {
  (void)peer;
  for (bool heal_allowed : {true, false}) {
    auto core = weak.lock();
    // A closed core or a missing link ends the answer without an error, unlike on the dialing
    // side.
    if (!core) co_return Status{};
    auto link = ble::session_ble_link(*core);
    if (!link) co_return Status{};
    auto host = core_nearby_host(core);
    auto sid = sessions::decode_hex_id16(hello.session_id);
    // 16 bytes are 32 hex digits, so an id of 30 digits is refused here.
    if (!sid || hello.session_id.size() != 32) co_return fail(ErrorKind::Protocol, "sibling auth: bad session id in same-account hello");
    auto sender = host->resolve_hello_sender(hello);
    // A sibling on another rotation epoch may only heal, once.
    std::optional<AccountKeysTrust> healed;
    // Tried only when no sender was found, so past the next check exactly one of `sender` and
    // `healed` holds a value.
    if (!sender && heal_allowed) healed = run_blocking([&] { return host->heal_sibling_cert(hello); });
    if (!sender && !healed) co_return fail(ErrorKind::Protocol, "sibling auth: cert verifies under neither our account nor a pinned friend");
    const std::string device_id = cert_device_id(hello);
    const bool from_friend = sender && sender->kind == HelloSender::Kind::Friend;
    // On a friend dial a sibling's certificate is refused as well, including one that could only
    // heal.
    if (expected_friend && (!sender || sender->friend_account != *expected_friend)) {
      const std::string resolved = from_friend ? ble::cut(sender->friend_account, 16) : std::string("our own account");
      co_return fail(ErrorKind::VerificationFailed,
                     fmt::format("friend dial: opened for friend {} but the answering cert resolves as {}",
                                 ble::cut(*expected_friend, 16), resolved));
    }
    if (from_friend) {
      // `expected_friend` is set only for a link this device dialed, so its presence serves as the
      // `dialed` flag.
      Status admitted = admit_friend_hello(*core, sender->friend_account, device_id, expected_friend.has_value());
      if (!admitted) co_return admitted;
    } else {
      // Replays of a sibling's hello are refused within the receiver's window.
      for (const auto& rx : sessions::snapshot_receivers(*core)) {
        // The call records the id as it checks it, so the hello sent after a heal must carry a new
        // one.
        if (rx && rx->registries && !rx->registries->hello_window.check_and_record(*sid)) {
          co_return fail(ErrorKind::Protocol, "sibling auth: replayed same-account session-hello (C.1 replay cache)");
        }
        break;
      }
      std::optional<crypto::Ed25519PublicKey> account_public;
      if (auto state = core->identity().get()) account_public = state->account_public;
      // A healing sibling's certificate is under an earlier key: its id is read unverified.
      const bool revoked = healed ? host->is_revoked(device_id) : core->revoked_devices().with([&](const std::set<std::string>& ids) {
        return hello_sender_in_device_set(ids, hello, account_public);
      });
      // Refused before the exchange, so a device found revoked gets neither a session key nor the
      // heal.
      if (revoked) co_return fail(ErrorKind::Protocol, "sibling auth: device revoked on this account (Spec 2 §5)");
    }
    // A healing sibling counts as the same account here, though it is not served as one until it
    // has proven itself again.
    const wires::PeerTier served = from_friend ? wires::PeerTier::Friend : wires::PeerTier::SameAccount;
    if (tier_mismatch_reject(hello.tier, served)) {
      co_return fail(ErrorKind::Protocol,
                     fmt::format("sibling auth: hello names trust lane {} but it resolves as {}",
                                 *optional_tier_name(hello.tier),
                                 from_friend ? ble::cut(sender->friend_account, 16) : std::string("our own account")));
    }
    auto creds = host->local_kex_credentials();
    if (!creds) co_return std::unexpected(std::move(creds.error()));
    auto wire = link->ble_conn_for_handle(line.conn_id);
    const WaitClock& clock = link->clock();
    const std::uint64_t reauth_ms = link->core_timings().friend_dial_budget_ms();
    link.reset();
    if (!wire) co_return fail(ErrorKind::Transport, "ble raw closed");
    // Copied before `hello` is moved into the request; the bind needs it after the exchange.
    const std::string tls_fp = hello.tls_cert_fp;
    auto credentials = std::make_shared<const KexCredentials>(std::move(*creds));
    // Moving the keys out leaves the optional engaged, so `healed` still tells the two paths apart
    // after the exchange.
    KexTrust trust = healed        ? KexTrust{std::move(*healed)}
                     : from_friend ? KexTrust{FriendTrust{sender->friend_account, sender->friend_account_key}}
                                   : KexTrust{OwnAccountTrust{}};
    std::optional<std::string> friend_account;
    if (from_friend) friend_account = sender->friend_account;
    KexResponderRequest answer{wire, credentials, *sid, std::move(hello), std::move(trust)};
    core.reset();
    auto outcome = co_await same_account_kex_responder(std::move(answer));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // A sender that resolved without a heal is bound now; the rest of the loop body is for a
    // healing sibling.
    if (!healed) {
      core = weak.lock();
      if (!core) co_return Status{};
      const std::string proven = identity::key_id_hex(outcome->peer_device_key);
      // Recorded only after the exchange, under the id of the key it proved rather than the one
      // read from the hello.
      if (friend_account) friends::record_proven_device(*core, proven, *friend_account, outcome->peer_device_key);
      Status bound = bind_from(*core, line.conn_id, *outcome, tls_fp, friend_account);
      if (bound) {
        log::info(ble::kWireLog, "answered a BLE control-link authentication (cert KEX)",
                  {{"peer", device_id.substr(0, 16)}, {"friend", friend_account.has_value()}});
      }
      co_return bound;
    }
    // The link serves the seed-epoch heal and nothing else; then the sibling
    // proves itself again, on the account's one key.
    SeedEpochHeal heal = [host, pending = outcome->kept](std::shared_ptr<ports::ControlTransport> rung, std::string id,
                                                         wires::SeedEpoch theirs) {
      // `pending` is passed as a copy, and the captured `host` stays alive as long as the callback
      // does.
      return host->seed_epoch_heal(std::move(rung), std::move(id), std::move(theirs), pending);
    };
    Status lane = co_await run_rotation_heal_lane(wire, *outcome, credentials->device_public, std::move(heal), clock);
    if (!lane) co_return lane;
    // The wait is counted from the end of the heal: if that ends at 12000 and the budget is 5000,
    // the hello may come until 17000.
    auto next = co_await sessions::guidance::recv_before(*wire, clock, clock.mono_ms() + reauth_ms);
    if (!next) co_return fail(ErrorKind::Protocol, "sibling auth: no re-authentication hello after the heal");
    // Two layers: an empty `next` means no hello came in time, while an error inside it is the
    // receive's own and is passed on.
    if (!*next) co_return std::unexpected(std::move(next->error()));
    auto* again = std::get_if<wires::SessionHello>(&**next);
    if (!again) {
      co_return fail(ErrorKind::Protocol, "sibling auth: expected the re-authentication hello after the heal, got " +
                                              std::string(wires::control_message_type_name(**next)));
    }
    // `again` points into `next`, which ends with this pass, so the hello is moved out first. It
    // must now resolve to a sender, as no second heal is tried.
    hello = std::move(*again);
  }
  co_return fail(ErrorKind::Protocol, "sibling auth: cert verifies under neither our account nor a pinned friend");
}

bool hello_sender_in_device_set(const std::set<std::string>& devices, const wires::SessionHello& hello,
                                const std::optional<crypto::Ed25519PublicKey>& account_public) {
  if (!account_public) return false;
  auto envelope = identity::decode_cert_envelope(hello.device_cert);
  if (!envelope) return false;
  // The signature is checked before the id is looked up, so a certificate that merely names a
  // listed device does not match.
  auto verified = identity::verify_device_cert(*envelope, *account_public);
  return verified && devices.contains(identity::key_id_hex(verified->did));
}

// True means an authentication task was started, not that it succeeded; false means the link was
// not taken.
bool detail_sibling_auth::SiblingAuthArm::take_dialed_link(std::string_view conn_id, std::string_view peer_key,
                                                            std::shared_ptr<ble::BleRawConn>) {
  auto core = core_.lock();
  if (!core || !core->runtime()) return false;
  auto link = ble::session_ble_link(*core);
  if (!link) return false;
  const std::string device = link->resolve_ble_peer_id(peer_key);
  auto cls = core_nearby_host(core)->classify_device(device);
  // Only own devices on a conn not yet authenticated pass, so a link already proven is not put
  // through the exchange again.
  if (!cls || *cls != kDeviceClassOwn || link->ble_conn_is_authenticated(conn_id)) return false;
  // The lambda captures nothing and takes its data as parameters: the closure is gone after this
  // statement, while the coroutine keeps its parameters. `conn_id` is a view, so it is copied into
  // a string.
  core->runtime()->spawn_tracked(core->tasks(), [](std::weak_ptr<session::CoreSession> weak, std::string conn,
                                                   std::string dev) -> boost::asio::awaitable<void> {
    Status proven = co_await sibling_auth_dial(std::move(weak), conn, dev);
    // The caller already has its answer by now, so the log is where a failure shows.
    if (!proven) {
      log::warn(ble::kWireLog, "sibling authentication of a dialed link failed",
                {{"peer", dev.substr(0, 16)}, {"error", proven.error().text}});
    }
  }(core_, std::string(conn_id), device));
  return true;
}

std::shared_ptr<ble::DialedLinkReceiver> make_sibling_auth_arm(std::weak_ptr<session::CoreSession> core) {
  return std::make_shared<SiblingAuthArm>(std::move(core));
}

}  // namespace qv::nearby
