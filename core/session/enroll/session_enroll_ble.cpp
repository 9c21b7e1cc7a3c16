/*
 * Runs adding a device over a BLE link, for both the inviting and the joining device. An incoming
 * link is served from the offer in the BLE slot, whose one session is taken out for the exchange.
 * A join is first parked in a pending list, then the peer is dialed, and the link that comes back
 * is matched to its entry by address and run as a task. Both sides talk through a carrier that
 * turns enrollment messages into text lines. The link receiver connects the BLE layer to these
 * tasks and holds the session weakly.
 */
#include "core/session/enroll/session_enroll_ble.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/enroll/add_device_url.h"
#include "core/services/enroll/enroll_carrier.h"
#include "core/services/enroll/enroll_lines.h"
#include "core/services/enroll/inviter_exchange.h"
#include "core/services/enroll/joiner_exchange.h"
#include "core/session/account_link/account_change.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/enroll/account_change_watch.h"
#include "core/session/enroll/enroll_account_context.h"
#include "core/session/enroll/joined_identity.h"
#include "core/session/enroll/session_enroll.h"
#include "core/session/enroll/session_enroll_internal.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/enroll/session_invite.h"
#include "core/session/nearby_pairing/ble_pairing_wire.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {
namespace detail_session_enroll_ble {

namespace asio = boost::asio;

// The enroll lines of one BLE link. Lines of other families the link carries
// meanwhile are passed over.
class BleEnrollCarrier final : public enroll::EnrollCarrier {
 public:
  explicit BleEnrollCarrier(pairing::BleLineIo io) : io_(std::move(io)) {}

  // An encoding failure is Internal, since the message is our own; a write failure comes back as
  // the link's own status.
  asio::awaitable<Status> send(const enroll::EnrollWireMessage& m) override {
    auto line = enroll::encode_enroll_line(m);
    if (!line) co_return fail(ErrorKind::Internal, fmt::format("enroll encode: {}", line.error().text));
    co_return io_.write_line(*line);
  }

  // Reads until an enrollment message arrives. A line that decodes is returned, and a closed link
  // ends the wait with a Transport error.
  asio::awaitable<Result<enroll::EnrollWireMessage>> recv() override {
    for (;;) {
      auto next = io_.next_line();
      std::optional<std::string> line = co_await std::move(next);
      if (!line) co_return fail(ErrorKind::Transport, "ble raw closed");
      auto m = enroll::decode_enroll_line(*line);
      if (m) co_return std::move(*m);
      // Tells foreign traffic from broken enrollment traffic. An undecodable line without the text
      // "enroll- belongs to another family and is skipped; one that contains it, such as a cut-off
      // "enroll-bootstrap" line, ends the receive with a Protocol error.
      if (line->find("\"enroll-") == std::string::npos) continue;
      co_return fail(ErrorKind::Protocol, fmt::format("enroll decode: {}", m.error().text));
    }
  }

  // This carrier sets no size limit of its own.
  bool fits(const enroll::EnrollWireMessage&) const override { return true; }

 private:
  pairing::BleLineIo io_;
};

// Stands in the id field of an abort when there is no offer whose id could be named.
const std::string kNoOfferId(32, '0');

// The inviter's side of a link whose first line is an enrollment line.
asio::awaitable<void> serve_enroll_link(std::weak_ptr<CoreSession> weak, ble::LinkHandoff link) {
  // Ends quietly if the session is gone or the link brought no connection.
  auto core = weak.lock();
  if (!core || !link.raw) co_return;
  // The first line was already read off the link to route it here, so it is decoded from the
  // handoff; calling recv() would wait for the next one.
  auto first = enroll::decode_enroll_line(link.first_line);
  if (!first) {
    log::warn(kEnrollLogTarget, fmt::format("enroll line over BLE refused: {}", first.error().text));
    co_return;
  }
  if (std::holds_alternative<enroll::EnrollInvite>(*first)) {
    // An invite into another account: this device is the one invited.
    core.reset();
    auto invited = serve_enroll_invite_link(weak, std::move(link));
    co_await std::move(invited);
    co_return;
  }
  auto carrier = ble_enroll_carrier(*core, link.raw);
  // A bootstrap comes from a joiner that has no scanned offer and asks for it first. Any other
  // message here is passed to the exchange as the hello.
  const bool bootstrap = std::holds_alternative<enroll::EnrollBootstrap>(*first);
  auto offer = core->enroll_state().ble_offer.with([](const auto& slot) { return slot; });
  std::optional<enroll::OfferSession> session;
  // Taking the session out under the cell's lock makes the offer single use: of two links arriving
  // together, one gets the session and the other finds nothing. An offer shared with the LAN side
  // uses the same cell there.
  if (offer) session = offer->session->with([](auto& cell) { return std::exchange(cell, std::nullopt); });
  if (!session) {
    const char* why = offer ? "BLE enroll offer already consumed" : "enroll-* over BLE with no active offer";
    log::info(kEnrollLogTarget, why, {{"conn", link.conn_id}});
    // Only a joiner that asked for the offer gets an answer, so it need not wait for its timeout;
    // other first lines are just logged.
    if (bootstrap) {
      const enroll::EnrollWireMessage no_offer = enroll::enroll_abort_message(kNoOfferId, "no-offer");
      auto sent = carrier->send(no_offer);
      (void)co_await std::move(sent);
    }
    co_return;
  }
  enroll::EnrollWireMessage hello = std::move(*first);
  if (bootstrap) {
    // Named locals hold the message and the awaitable: send() takes a reference, and the message
    // must stay alive until the send is finished. The fields are the id and public keys that a
    // scanned URL would have given.
    const enroll::EnrollWireMessage reply = enroll::EnrollBootstrap{
        session->enroll_id_hex(), crypto::hex_lower(session->eph_pub), crypto::hex_lower(session->device_pub)};
    auto sent = carrier->send(reply);
    Status replied = co_await std::move(sent);
    // Preset to a failure, so a reply that could not be sent takes the same path as a joiner that
    // left.
    Result<enroll::EnrollWireMessage> next = fail(ErrorKind::Transport, "ble raw closed");
    if (replied) {
      auto recv = carrier->recv();
      next = co_await std::move(recv);
    }
    if (!next) {
      // The joiner went before its hello: the offer serves the next one.
      offer->session->with([&](auto& cell) { cell = std::move(session); });
      co_return;
    }
    hello = std::move(*next);
  }
  const std::string id = session->enroll_id_hex();
  // Built from references into this frame, where `carrier`, `session` and `offer` stay alive until
  // the exchange returns.
  const enroll::InviterExchange x{*carrier, *session, *offer->approval, *offer->stop, *offer->listener,
                                  offer->roster_add, core->clock()};
  // The exchange waits for the user: it holds no strong handle on the session.
  core.reset();
  auto run = enroll::run_inviter_exchange(x, std::move(hello));
  const Status done = co_await std::move(run);
  // The session is not put back after a hello, so a failed exchange uses up the offer, and a later
  // bootstrap is answered with "no-offer".
  if (!done) offer->listener->on_enrollment_failed(id, done.error());
}

// Asks the target for its offer: enroll-bootstrap with empty fields, and its
// answer within `bound`.
asio::awaitable<Result<enroll::AddDeviceUrl>> fetch_ble_offer(enroll::EnrollCarrier& carrier, const WaitClock& clock,
                                                              std::chrono::milliseconds bound) {
  const enroll::EnrollWireMessage ask = enroll::EnrollBootstrap{};
  auto sending = carrier.send(ask);
  const Status sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  // Counted from after the send, so a slow write does not eat into the time for the answer. With
  // the clock at 12000 and a bound of 5000, the reply may come until 17000.
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(bound.count());
  auto receiving = carrier.recv();
  auto reply = co_await with_timeout(clock, deadline, std::move(receiving));
  // Two layers are unwrapped: an empty outer value means the deadline passed, while a present
  // value can still hold the carrier's own error, which is returned by the next check.
  if (!reply) co_return fail(ErrorKind::Transport, "peer has no open enrollment offer (bootstrap reply timed out)");
  if (!*reply) co_return std::unexpected(reply->error());
  const enroll::EnrollWireMessage& m = **reply;
  if (std::holds_alternative<enroll::EnrollAbort>(m)) co_return fail(ErrorKind::Transport, "peer has no open enrollment offer");
  const auto* b = std::get_if<enroll::EnrollBootstrap>(&m);
  if (b == nullptr) co_return fail(ErrorKind::Protocol, "unexpected reply to enroll bootstrap request");
  // The fields come from the peer as text, so each is parsed on its own and the first bad one ends
  // the fetch.
  auto id = enroll::read_enroll_hex16("enrollId", b->enroll_id);
  if (!id) co_return std::unexpected(id.error());
  auto eph = enroll::read_enroll_hex32("ephPub", b->eph_pub);
  if (!eph) co_return std::unexpected(eph.error());
  auto device = enroll::read_enroll_hex32("devicePub", b->device_pub);
  if (!device) co_return std::unexpected(device.error());
  // The link already exists, so the address is a filler and nothing here dials it.
  co_return enroll::AddDeviceUrl{ports::SocketAddr{"0.0.0.0", 0}, *id, *eph, *device};
}

// The joiner over the link its dial brought.
asio::awaitable<void> run_ble_joiner(std::weak_ptr<CoreSession> weak, PendingBleEnroll entry,
                                     std::shared_ptr<ble::BleRawConn> raw, std::shared_ptr<enroll::JoinAbort> abort) {
  // The strong handle is used only to read what the join needs and is dropped before the first
  // wait, so a slow peer does not keep the session alive.
  auto core = weak.lock();
  if (!core) co_return;
  auto carrier = ble_enroll_carrier(*core, raw);
  const WaitClock& clock = enroll_wait_clock(*core);
  const auto bound = core->enroll_state().timings.ble_bootstrap;
  core.reset();
  // With a scanned URL the offer is already known and the bootstrap round is skipped.
  if (!entry.offer) {
    auto fetching = fetch_ble_offer(*carrier, clock, bound);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      // No offer known yet: the listener hears no enroll id.
      entry.listener->on_enrollment_failed("", fetched.error());
      co_return;
    }
    entry.offer = std::move(*fetched);
  }
  const std::string id = crypto::hex_lower(entry.offer->enroll_id);
  // Captures the weak session, so the credential can arrive after the session has closed without
  // this closure having kept it alive.
  enroll::JoinInstall install = [weak, abort, identity = entry.identity](const enroll::EnrollCredentialEnvelope& e) {
    return install_joined_identity(weak, abort, identity, e);
  };
  enroll::JoinerExchange x{*carrier, *entry.offer, *entry.identity, "desktop", "desktop", *entry.listener, abort,
                           std::move(install)};
  auto run = enroll::run_joiner_exchange(std::move(x));
  const Result<enroll::JoinOutcome> r = co_await std::move(run);
  // The outcome is reported here, after the exchange has returned, for success and failure alike.
  enroll::report_join_outcome(r, *entry.listener, id);
}

// The BLE address the device list knows for `target` (its row key, device
// id or visibility token).
std::optional<std::string> ble_address_of(CoreSession& core, std::string_view target) {
  // Does not create the routing just for this lookup; without it no device is known.
  auto routing = nearby::session_nearby_routing_if_made(core);
  if (!routing) return std::nullopt;
  for (const auto& row : routing->registry().snapshot()) {
    const bool named = row.key == target || row.device_id == target || row.ble_token == target;
    // A matching row without an address does not end the search: if the row with the device id has
    // none but a later row with the same id does, the later one is used.
    if (named && row.ble_addr) return row.ble_addr;
  }
  return std::nullopt;
}

// What the BLE layer calls when a link carries enrollment. The callbacks do the matching and spawn
// tasks on the session's list, so they do not wait for an exchange.
class SessionEnrollLinks final : public ble::EnrollLinkReceiver {
 public:
  explicit SessionEnrollLinks(std::weak_ptr<CoreSession> core) : core_(std::move(core)) {}

  void take_enroll_link(ble::LinkHandoff link) override {
    auto core = core_.lock();
    if (!core) return;
    core->runtime()->spawn_tracked(core->tasks(), serve_enroll_link(core_, std::move(link)));
  }

  // Returns true if a waiting join took the link, and false if no join waits for this peer or the
  // link has no connection.
  bool take_dialed_enroll_link(const ble::DialedLink& link) override {
    auto core = core_.lock();
    if (!core) return false;
    auto entry = take_pending(*core, link.peer_key);
    if (!entry) return false;
    if (!link.raw) return false;  // the join is dropped: nothing to run it over
    // The abort is armed only now, so cancel_enroll_join reaches a BLE join once its link is up. A
    // join still waiting is removed by drop_enroll_wait or end_enrollment_offers.
    core->runtime()->spawn_tracked(core->tasks(),
                                   run_ble_joiner(core_, std::move(*entry), link.raw, arm_enroll_join_abort(*core)));
    return true;
  }

  void drop_enroll_wait(std::string_view peer_key) override {
    if (auto core = core_.lock()) (void)take_pending(*core, peer_key);
  }

 private:
  // Finds and removes the entry in one locked step, so a join runs at most once even if two
  // callbacks race for it. Entries are unique by target, not by address; if two share an address,
  // the one nearer the front is taken.
  static std::optional<PendingBleEnroll> take_pending(CoreSession& core, std::string_view address) {
    return core.enroll_state().ble_pending.with([&](auto& pending) -> std::optional<PendingBleEnroll> {
      auto it = std::ranges::find_if(pending, [&](const auto& p) { return p.address == address; });
      if (it == pending.end()) return std::nullopt;
      PendingBleEnroll taken = std::move(*it);
      pending.erase(it);
      return taken;
    });
  }

  std::weak_ptr<CoreSession> core_;
};

}  // namespace detail_session_enroll_ble

using namespace detail_session_enroll_ble;

// The carrier for either side of a link, used by the inviter and the joiner above.
std::unique_ptr<enroll::EnrollCarrier> ble_enroll_carrier(CoreSession& core, const std::shared_ptr<ble::BleRawConn>& raw) {
  return std::make_unique<BleEnrollCarrier>(pairing::ble_link_line_io(ble::session_ble_link(core), raw));
}

Result<std::string> start_enrollment_offer_ble(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener) {
  auto ctx = account_context_for_enroll(core);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto& st = core.enroll_state();
  // A live LAN offer is reused, so both ways show the same id and code and draw on the same
  // session. In that case `listener` is not used and events go to the one the LAN offer was
  // started with.
  std::shared_ptr<LiveEnrollOffer> offer = st.live_offer.with([](const auto& slot) { return slot; });
  if (!offer) {
    enroll::OfferSession session =
        enroll::new_offer_session(ctx->device_pub, ctx->account_seed.key(), ctx->account_pub, ctx->account_id);
    session.roster = std::move(ctx->roster);
    session.profile = std::move(ctx->profile);
    offer = std::make_shared<LiveEnrollOffer>();
    offer->enroll_id = session.enroll_id;
    offer->code = session.code_text;
    // There is no LAN listener behind this offer, so its URL carries the keys and id with a filler
    // address.
    offer->url = enroll::build_add_device_url(
        enroll::AddDeviceUrl{ports::SocketAddr{"0.0.0.0", 0}, session.enroll_id, session.eph_pub, session.device_pub});
    offer->listener = new_account_change_watch(core.shared_from_this(), std::move(listener));
    offer->roster_add = std::move(ctx->roster_add);
    offer->session->with([&](auto& cell) { cell = std::move(session); });
  }
  // Copied before the offer is moved into the slot on the next step; `offer` is null after that.
  std::string url = offer->url;
  st.ble_offer.with([&](auto& slot) { slot = std::move(offer); });
  return url;
}

// Empties the slot, then lets go of the offer outside the lock. An exchange in progress holds its
// own handle on the offer and goes on.
void clear_ble_enroll_offer(CoreSession& core) {
  auto old = core.enroll_state().ble_offer.with([](auto& slot) { return std::move(slot); });
  old.reset();
}

// The LAN approval's checks, made against the BLE slot. If that slot shares the LAN offer, the
// words land in the same approval cell.
Status approve_enrollment_joiner_ble(CoreSession& core, std::string_view enroll_id_hex,
                                     std::vector<std::string> words) {
  auto offer = core.enroll_state().ble_offer.with([](const auto& slot) { return slot; });
  if (!offer) return fail(ErrorKind::InvalidArgument, "no active BLE enrollment offer");
  if (enroll_id_hex != offer->enroll_id_hex()) return fail(ErrorKind::InvalidArgument, "enroll_id does not match BLE offer");
  if (words.size() != 6) return fail(ErrorKind::InvalidArgument, "SAS must be 6 words");
  offer->approval->submit(std::move(words));
  return {};
}

Result<std::string> begin_enrollment_over_ble(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener,
                                              std::string_view target, std::optional<std::string_view> qr_uri) {
  if (accounts::identity_has_account(core)) return fail(ErrorKind::AccountExists);
  PendingBleEnroll entry;
  entry.target = std::string(target);
  // Stays empty without a scanned URL: the enroll id is then unknown until the peer answers the
  // bootstrap.
  std::string result;
  if (qr_uri) {
    auto parsed = enroll::parse_add_device_url(*qr_uri);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    result = crypto::hex_lower(parsed->enroll_id);
    entry.offer = std::move(*parsed);
  }
  entry.listener = new_account_change_watch(core.shared_from_this(), std::move(listener));
  entry.identity = std::make_shared<const enroll::EnrollIdentity>(load_enroll_identity(core));
  auto link = ble::session_ble_link(core);
  if (!link) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
  auto address = ble_address_of(core, target);
  if (!address) return fail(ErrorKind::InvalidArgument, "no BLE address is known for that device");
  entry.address = *address;
  // The entry is stored before dialing, because the link can come up on another thread and must
  // find its join waiting.
  Status inserted = core.enroll_state().ble_pending.with([&](auto& pending) -> Status {
    // A second attempt for the same target replaces the first, so a retry does not use another
    // place and succeeds even when the list is full.
    auto same = std::ranges::find_if(pending, [&](const auto& p) { return p.target == entry.target; });
    if (same != pending.end()) {
      *same = std::move(entry);
      return {};
    }
    // Checked before adding, so the list can reach the cap but not pass it.
    if (pending.size() >= kPendingBleEnrollCap)
      return fail(ErrorKind::Transport, fmt::format("too many pending BLE enrollments (cap {})", kPendingBleEnrollCap));
    pending.push_back(std::move(entry));
    return {};
  });
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // If the dial does not start, no link will come to claim the entry, so it is taken out again and
  // would otherwise hold a place under the cap.
  if (auto dialed = link->ble_dial_peer(*address, false); !dialed) {
    core.enroll_state().ble_pending.with([&](auto& pending) {
      std::erase_if(pending, [&](const auto& p) { return p.target == target; });
    });
    return std::unexpected(std::move(dialed.error()));
  }
  return result;
}

// The receiver gets a weak handle, so the BLE layer may keep it without keeping the session alive.
std::shared_ptr<ble::EnrollLinkReceiver> make_enroll_link_receiver(CoreSession& core) {
  return std::make_shared<SessionEnrollLinks>(core.weak_from_this());
}

}  // namespace qv::session
