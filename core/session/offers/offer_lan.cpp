/*
 * Sends offer and answer lines to sibling devices over two lanes and vets the same lines when they
 * arrive. Outbound, start_offer_lan_push and push_offer_answer pick the devices, and both lanes
 * end in push_offer_line, which opens a rung and runs the key exchange over it against a deadline.
 * LAN pushes share one process-wide slot count; relay pushes take no slot. Push threads keep a
 * weak reference to the session and lock it briefly, so a blocked push does not keep the session
 * alive. Inbound, each handler runs its refusal check first and relies on what that check has
 * ruled out.
 */
#include "core/session/offers/offer_lan.h"

#include <atomic>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/platform/runtime/block_on_listed.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/ladder/anchor_rungs.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/wires/control/control_message.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/offers/offer_ble.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/offers/offer_support_internal.h"
#include "core/session/offers/post_accept.h"
#include "core/session/server_signal/signal_session.h"

namespace qv::session {
namespace offer_lan_detail {

using namespace offer_support;

// Must stay a whole number of seconds for the timeout text to be exact: it prints 15'000 / 1000 =
// 15.
constexpr std::chrono::milliseconds kPushLimit{15'000};
// Counted in bytes and inclusive: 128 passes, 129 is refused.
constexpr std::size_t kMaxFromAccountBytes = 128;
// Why a relay push found no line: no signalling client could be had.
constexpr std::string_view kNoRelayRung = "offer anchor: no relay rung";

// Changed only by PushSlot. Being global, it is shared by all sessions in the process.
std::atomic<int> g_lan_push_slots{0};

// One LAN push slot, held for the life of the push.
class PushSlot {
 public:
  // Claims a slot by compare-and-swap, so the count never passes the limit even for a moment. With
  // 7 held and two threads racing, one moves it to 8; the other's exchange fails, reloads `held`
  // as 8, and the repeated check returns none.
  static std::optional<PushSlot> take() {
    int held = g_lan_push_slots.load();
    do {
      if (held >= kOfferLanPushSlots) return std::nullopt;
    } while (!g_lan_push_slots.compare_exchange_weak(held, held + 1));
    return PushSlot();
  }
  // Empties the source, so a slot moved from the optional into a thread's closure is given back
  // once, not once per object.
  PushSlot(PushSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  // Assigning over a held slot would have to release it first; moving by construction is all that
  // is needed.
  PushSlot& operator=(PushSlot&&) = delete;
  ~PushSlot() {
    if (held_) g_lan_push_slots.fetch_sub(1);
  }

 private:
  PushSlot() = default;
  // True from construction because take() constructs a slot only after it has raised the count.
  bool held_ = true;
};

// The key exchange over `wire` and `line` written on the sealed rung it
// establishes; the device the peer proved.
boost::asio::awaitable<Result<std::string>> exchange_and_write(std::shared_ptr<ports::ControlTransport> wire,
                                                               std::shared_ptr<const nearby::KexCredentials> creds,
                                                               const WaitClock* clock, wires::ControlMessage line) {
  nearby::KexInitiatorRequest kex;
  // Copied rather than moved: the same wire is needed again below to build the sealed rung.
  kex.wire = wire;
  kex.credentials = creds;
  kex.session_id = crypto::random_array<16>();
  kex.trust = nearby::KexTrust{nearby::OwnAccountTrust{}};
  kex.clock = clock;
  // Kept aside because `kex` is moved into the exchange on the next line, and the rung must be
  // made with the same session id.
  const sessions::SessionId session_id = kex.session_id;
  auto outcome = co_await nearby::run_same_account_kex_initiator(std::move(kex));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The rung takes its key and the peer's device key from the finished exchange, so it cannot be
  // built any earlier.
  auto rung = nearby::new_kex_rung(wire, outcome->session_key.key(), creds->device_public, outcome->peer_device_key,
                                   session_id);
  if (!rung) co_return std::unexpected(std::move(rung.error()));
  std::shared_ptr<ports::ControlTransport> sealed = *rung;
  if (auto sent = co_await sealed->send(std::move(line)); !sent) co_return std::unexpected(std::move(sent.error()));
  // Hex form of the proved key, which push_over_line compares with the device id it was asked to
  // reach.
  co_return identity::key_id_hex(outcome->peer_device_key);
}

// The push over an open line, under the 15 s limit on the host's clock. The
// wait is one of the core's tasks: a peer that never answers (one gone
// offline as the relay carried the hello) must not hold the core's close
// until that limit, which a stepped clock may never reach.
Status push_over_line(const std::weak_ptr<CoreSession>& weak, nearby::NearbyHost& host,
                      const std::shared_ptr<ports::ControlTransport>& wire, const std::string& device,
                      wires::ControlMessage line) {
  auto creds = host.local_kex_credentials();
  if (!creds) return std::unexpected(std::move(creds.error()));
  SafeRuntime* runtime = host.runtime();
  if (!runtime) return fail(ErrorKind::Internal, "offer push: no runtime");
  const WaitClock& clock = host.clock();
  // An absolute point on the monotonic clock: started at 40'000 ms, the push gives up at 55'000
  // ms.
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(kPushLimit.count());
  auto shared_creds = std::make_shared<const nearby::KexCredentials>(std::move(*creds));
  using namespace boost::asio::experimental::awaitable_operators;
  using Raced = std::variant<Result<std::string>, std::monostate>;
  // Filled only while the session is alive and not stopping. The strong reference ends with the
  // `if` below, so the wait itself does not hold the session.
  std::optional<ListedWait<Raced>> waiting;
  if (auto core = weak.lock(); core && !core->stopping()) {
    // The lambda captures nothing and takes everything as parameters. Parameters are copied into
    // the coroutine frame, whereas captures would die with the temporary lambda while the
    // coroutine still runs. The clock goes by pointer, so the host must outlive the wait;
    // push_offer_line holds it throughout.
    waiting.emplace(start_listed(
        *runtime, core->tasks(),
        [](std::shared_ptr<ports::ControlTransport> w, std::shared_ptr<const nearby::KexCredentials> c, const WaitClock* k,
           wires::ControlMessage l, std::uint64_t until) -> boost::asio::awaitable<Raced> {
          auto work = exchange_and_write(std::move(w), std::move(c), k, std::move(l));
          // The first side to finish cancels the other. A failed exchange is still a finished one:
          // its error arrives as a value at index 0, and index 1 means only that the deadline came
          // first.
          co_return co_await (std::move(work) || k->sleep_until(until));
        }(wire, shared_creds, &clock, std::move(line), deadline)));
  }
  if (!waiting) return fail(ErrorKind::Cancelled, "core is closed");
  auto raced = std::move(*waiting).wait();
  // An error at this level means the race gave no result at all, which is distinct from an
  // exchange that ran and failed.
  if (!raced) return std::unexpected(std::move(raced.error()));
  if (raced->index() == 1) {
    return fail(ErrorKind::Transport, fmt::format("offer push: the peer did not complete the exchange in {}s",
                                                  kPushLimit.count() / 1000));
  }
  auto proved = std::move(std::get<0>(*raced));
  if (!proved) return std::unexpected(std::move(proved.error()));
  if (*proved != device) return fail(ErrorKind::Protocol, "offer push: peer identity mismatch");
  return {};
}

// The LAN lane to one sibling: its thread, when a slot and an address are there.
void offer_lan_push_task(CoreSession& core, const std::string& device, wires::ControlMessage line) {
  auto host = nearby::core_nearby_host(core.shared_from_this());
  // Checked before a slot is taken, so a sibling with no known address uses up none of the limit.
  if (!nearby::lan_anchor_address(*host, device)) {
    log::debug(kOfferLog, "offer LAN push skipped: no LAN control address on record for this device",
               {{"device", id_head(device, 8)}});
    return;
  }
  // Taken on the calling thread, so at the limit no thread is started at all.
  auto slot = PushSlot::take();
  if (!slot) {
    log::debug(kOfferLog,
               fmt::format("offer LAN push skipped: {} already in flight (relay lane still carries it)", kOfferLanPushSlots),
               {{"device", id_head(device, 8)}});
    return;
  }
  // The slot lives in the closure and is released when the closure is destroyed, whichever way the
  // push ends. The lambda is mutable because it moves `line` out.
  auto started = PlainThread::try_start(
      "", [weak = core.weak_from_this(), device, line = std::move(line), slot = std::move(*slot)]() mutable {
        if (auto pushed = push_offer_line(weak, device, std::move(line)); !pushed) {
          log::debug(kOfferLog, "offer LAN push failed (best-effort; the relay lane still carries it)",
                     {{"device", id_head(device, 8)}, {"error", format_qv_error(pushed.error())}});
        }
      });
  if (started) started->detach();
}

// The relay lane to one device, on the calling plain thread: a line relayed
// through the live signalling client. Best effort.
void offer_relay_push(const std::weak_ptr<CoreSession>& weak, const std::string& device, wires::ControlMessage line,
                      std::string_view failed_text) {
  // The relay rung opens the signalling client on demand when none is live.
  auto pushed = push_offer_line(weak, device, std::move(line), nearby::AnchorRung::Server);
  if (pushed) return;
  // Matched by text: push_offer_line returns this same constant when the relay rung is skipped, so
  // both places must keep using it. A missing rung is logged as a skip, other errors as failures.
  if (pushed.error().text == kNoRelayRung) {
    log::debug(kOfferLog, "offer anchor: no relay rung (skip)", {{"device", id_head(device, 8)}, {"relay_error", false}});
    log::debug(kOfferLog, "offer push: no control anchor on any rung (skip)", {{"device", id_head(device, 8)}});
    return;
  }
  log::debug(kOfferLog, failed_text, {{"device", id_head(device, 8)}, {"error", format_qv_error(pushed.error())}});
}

// False without a roster and for this device itself, so true means another device listed in this
// account's roster.
bool sibling_on_roster(CoreSession& core, std::string_view device) {
  auto roster = core.roster();
  return roster && device != roster->self_device_id() && roster->snapshot().entries.contains(std::string(device));
}

}  // namespace offer_lan_detail

using namespace offer_lan_detail;

Status push_offer_line(const std::weak_ptr<CoreSession>& weak, const std::string& device, wires::ControlMessage line,
                       nearby::AnchorRung rung) {
  auto c = weak.lock();
  if (!c || c->stopping()) return fail(ErrorKind::Cancelled, "core is closed");
  auto host = nearby::core_nearby_host(c);
  // Outlives the line: a relayed line is torn down on the runtime it was made
  // on, which a core closed meanwhile would otherwise have ended.
  std::shared_ptr<SafeRuntime> runtime = c->runtime();
  // Dropped before the blocking dial and exchange, so a push in progress does not prolong the
  // session's life. What is needed later is held by `host` and `runtime`.
  c.reset();
  // Yields one of three outcomes: the rung was skipped, it was tried and refused, or a handle to
  // an open line.
  auto opened = nearby::open_anchor_rung(*host, device, rung, nearby::host_block_on(host));
  if (std::holds_alternative<nearby::RungSkipped>(opened)) {
    if (rung != nearby::AnchorRung::Lan) return fail(ErrorKind::Transport, std::string(kNoRelayRung));
    return fail(ErrorKind::Transport, "offer LAN rung would not dial: " + nearby::rung_unavailable_reason(*host, device, rung));
  }
  if (auto* refused = std::get_if<nearby::RungWouldNotOpen>(&opened)) return std::unexpected(std::move(refused->error));
  // A reference into `opened`, which therefore has to stay in scope until the push over its
  // transport returns.
  auto& anchor = std::get<nearby::AnchorHandle>(opened);
  return push_over_line(weak, *host, anchor.transport, device, std::move(line));
}

wires::TransferOffer new_offer_line(std::string from_account, std::string_view offer_id, const crypto::Bytes& sealed,
                                    std::uint64_t total_size) {
  wires::TransferOffer offer;
  offer.offer_id = std::string(offer_id);
  offer.from_account = std::move(from_account);
  offer.total_size = total_size;
  // The same encoding that offer_line_refusal decodes on the receiving side; changing one alone
  // would have every offer dropped.
  offer.sealed_payload = crypto::base64url_encode(sealed);
  return offer;
}

void start_offer_lan_push(CoreSession& core, const std::string& to_account, const std::string& offer_id,
                          const crypto::Bytes& sealed, std::uint64_t total_size) {
  auto own = core.identity().current_account_id();
  // Returns quietly when there is no current account or the offer is for another one. Past this
  // point sender and recipient account are the same.
  if (!own || own->text() != to_account) return;
  const wires::TransferOffer offer = new_offer_line(own->text(), offer_id, sealed, total_size);
  auto devices = resolve_offer_push_devices(core, to_account);
  if (devices.empty()) return;
  // Per device the LAN lane on a thread of its own, then the relay lane here.
  auto started = PlainThread::try_start("", [weak = core.weak_from_this(), devices = std::move(devices), offer] {
    // The LAN lane only starts a thread, but the relay lane blocks here. With two devices, the
    // second one's LAN push starts only after the first one's relay push has ended.
    for (const auto& device : devices) {
      {
        // Locked anew for each device and released at the inner brace, before the relay push
        // blocks. A closing session ends the whole loop, not just this device.
        auto c = weak.lock();
        if (!c || c->stopping()) return;
        offer_lan_push_task(*c, device, wires::ControlMessage(offer));
      }
      offer_relay_push(weak, device, wires::ControlMessage(offer), "offer relay push failed (best-effort)");
    }
  });
  if (started) started->detach();
}

void push_offer_answer(CoreSession& core, std::string_view offer_id, std::string_view status, bool via_relay) {
  auto& b = offer_book(core);
  // Both facts are looked up by offer id in the session's offer book. If either is absent there is
  // no known device to answer, and the call does nothing.
  auto sender = offers::offer_fact(b.senders, offer_id);
  auto from = offers::offer_fact(b.from_accounts, offer_id);
  auto own = core.identity().current_account_id();
  // Answers go over this lane to the account's own devices only.
  if (!sender || !from || !own || *from != own->text()) return;
  wires::TransferOfferRespond answer = offer_respond_message(offer_id, status);
  // The LAN task starts its own thread, so this returns at once. The relay push blocks on its
  // caller, hence the thread made for it below.
  if (!via_relay) {
    offer_lan_push_task(core, *sender, wires::ControlMessage(std::move(answer)));
    return;
  }
  auto started = PlainThread::try_start("", [weak = core.weak_from_this(), device = *sender, answer = std::move(answer)] {
    offer_relay_push(weak, device, wires::ControlMessage(answer), "offer respond relay push failed (best-effort)");
  });
  if (started) started->detach();
}

std::optional<std::string> offer_line_refusal(const wires::TransferOffer& offer) {
  // Lengths are tested before the payload is decoded, so an overlong id or account is refused
  // without that work.
  if (offer.offer_id.size() > offers::kMaxOfferIdBytes || offer.from_account.size() > kMaxFromAccountBytes) {
    return "dropping offer: offer_id/from_account exceeds length cap";
  }
  // Decoded here only to test its form. handle_offer_line decodes again and uses the result
  // unchecked, relying on this refusal.
  if (!crypto::base64url_decode(offer.sealed_payload)) return "dropping offer: sealed payload is not valid base64url";
  return std::nullopt;
}

std::optional<std::string> offer_respond_refusal(const wires::TransferOfferRespond& answer) {
  if (answer.offer_id.size() > offers::kMaxOfferIdBytes) return "dropping offer-respond: offer_id exceeds length cap";
  // An exact, case-sensitive match. handle_offer_respond_line depends on it when it treats
  // whatever is not "declined" as accepted.
  if (answer.status != "accepted" && answer.status != "declined") {
    return "dropping offer-respond: status outside the accepted/declined vocabulary";
  }
  return std::nullopt;
}

void handle_offer_line(CoreSession& core, const wires::TransferOffer& offer, std::string_view peer,
                       const std::optional<std::string>& peer_account) {
  if (auto refused = offer_line_refusal(offer)) {
    log::warn(kOfferLog, *refused,
              {{"offer_id_len", static_cast<std::uint64_t>(offer.offer_id.size())},
               {"from_account_len", static_cast<std::uint64_t>(offer.from_account.size())},
               {"offer", id_head(offer.offer_id, 8)}});
    return;
  }
  // The flag on the line is only the peer's claim; it counts when the peer is a sibling on the
  // roster. Otherwise the offer goes on as an ordinary one.
  bool delegated = offer.delegated && sibling_on_roster(core, peer);
  if (offer.delegated && !delegated) {
    log::warn(kOfferLog, "ignoring `delegated` on an offer from a non-roster peer (never auto-accepts)",
              {{"offer", id_head(offer.offer_id, 8)}});
  }
  // A delegated offer may name another account, since the sibling passes it on. With no proved
  // account there is nothing to compare, and the offer is opened below with name lookup off.
  if (peer_account && *peer_account != offer.from_account && !delegated) {
    log::warn(kOfferLog, "dropping offer: `from_account` does not match the authenticated peer's account",
              {{"offer", id_head(offer.offer_id, 8)}});
    return;
  }
  // The size is clamped before the signed cast: a claimed 2^63 bytes becomes INT64_MAX rather than
  // a negative number.
  PendingOfferItem item{offer.offer_id, offer.from_account, *crypto::base64url_decode(offer.sealed_payload),
                        static_cast<std::int64_t>(std::min<std::uint64_t>(offer.total_size, INT64_MAX))};
  // Has to come before the accept below, which refers to the offer by id alone.
  open_sealed_offers(core, item, /*check_target_device=*/!delegated, /*look_up_names=*/peer_account.has_value());
  if (!delegated) return;
  // Accepting runs on its own thread, so the carrier's thread is not held up by it.
  auto started = PlainThread::try_start("", [weak = core.weak_from_this(), id = offer.offer_id] {
    auto c = weak.lock();
    if (!c || c->stopping()) return;
    if (auto accepted = respond_to_offer(*c, id, true); !accepted) {
      log::warn(kOfferLog, "delegated offer accept failed",
                {{"offer", id_head(id, 8)}, {"error", format_qv_error(accepted.error())}});
    }
  });
  if (started) started->detach();
}

void handle_offer_respond_line(CoreSession& core, const wires::TransferOfferRespond& answer, std::string_view peer) {
  if (auto refused = offer_respond_refusal(answer)) {
    log::warn(kOfferLog, *refused,
              {{"offer_id_len", static_cast<std::uint64_t>(answer.offer_id.size())},
               {"offer", id_head(answer.offer_id, 8)},
               {"status", id_head(answer.status, 16)}});
    return;
  }
  // The account the offer was addressed to, taken from this device's own record and not from the
  // answer.
  const auto to = pending_send_to_account(core, answer.offer_id);
  if (!to) {
    log::warn(kOfferLog, "dropping offer-respond: no retained send manifest for this offer",
              {{"offer", id_head(answer.offer_id, 8)}});
    return;
  }
  // The answering device's account: this one for a sibling on the roster,
  // else the friend whose device it was proven to be.
  auto own = core.identity().current_account_id();
  std::optional<std::string> answering;
  // The roster is asked first; only a device not found there is looked up among friends' devices.
  // If neither knows it, `answering` stays empty and the answer is dropped.
  if (own && sibling_on_roster(core, peer)) {
    answering = own->text();
  } else {
    answering = friends::friend_account_of_device(core, peer);
  }
  if (!answering || *answering != *to) {
    log::warn(kOfferLog, "dropping offer-respond: the answering device is not on the account this offer was addressed to",
              {{"offer", id_head(answer.offer_id, 8)}, {"device", id_head(peer, 8)}});
    return;
  }
  // Only an acceptance records the answering device and stops the status poll, both before the
  // status is applied and the follow-up starts.
  if (answer.status == "accepted") {
    record_accept_device(core, answer.offer_id, peer);
    abort_status_poll(core, answer.offer_id);
  }
  apply_offer_status(core, answer.offer_id, answer.status);
  if (answer.status == "declined") {
    offer_declined(core, answer.offer_id);
  } else {
    // Reached only for "accepted", as the refusal check has left no third status.
    post_accept_on_accept(core, answer.offer_id);
  }
}

}  // namespace qv::session
