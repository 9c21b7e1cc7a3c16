/*
 * Runs the receiving side of a session whose keys are already agreed, from the first sealed
 * message to the end of the transfer. One Driver owns the session: it either serves a one-shot
 * request and ends, or answers the sender's candidates, decides whether the user must be asked,
 * and loops over control lines until a data rung is picked. The rung is then a lane session on
 * this control line or a WebRTC offer. The consent decision, the buffered lines and the
 * negotiation deadline are set up in the exchange and read by those later steps, so the exchange
 * has to run first.
 */
#include "core/services/nearby/receive/same_account_recv_driver.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/receive/receive_watch.h"
#include "core/services/nearby/receive/path_hold.h"
#include "core/services/nearby/receive/receive_direct_wifi.h"
#include "core/services/nearby/receive/rung_peek.h"
#include "core/services/nearby/webrtc/webrtc_offer_answer.h"
#include "core/services/nearby/webrtc/webrtc_recv_wiring.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/path_switch.h"
#include "core/transfer/prepare_limits.h"
#include "core/wires/control/control_kind.h"

namespace qv::nearby {

namespace detail_same_account_recv_driver {

std::string type_of(const wires::ControlMessage& m) {
  return std::string(wires::control_kind_tag(wires::control_message_kind(m)));
}

// Folds ASCII letters only, whatever the locale, so "AB12" matches "ab12": 'B' becomes 'B' - 'A' +
// 'a', which is 'b'. The length check comes first because std::equal is given no end for the
// second range.
bool same_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::unexpected<QvError> protocol(std::string text) { return nearby_fail(NearbyErrorKind::Failed, std::move(text)); }

template <std::size_t N>
std::optional<crypto::ByteArray<N>> hex_exact(std::string_view text) {
  // Two hex digits make a byte, so N = 32 needs exactly 64 characters; shorter or longer text is
  // rejected before decoding.
  if (text.size() != 2 * N) return std::nullopt;
  return crypto::hex_decode_array<N>(text);
}


}  // namespace detail_same_account_recv_driver
using namespace detail_same_account_recv_driver;

// The order of the tests decides. Without a gate run the user is asked. A standing auto-accept
// clears the prompt only while the graph is fresh; a stale one counts for nothing, so a friend
// with auto_accept true, graph_fresh false and no accepted transfer is still prompted. With no
// friend gate the last line gives false.
bool consent_prompt_needed(const GateFacts& f) {
  if (!f.gate_ran) return true;
  if (f.auto_accept && f.graph_fresh) return false;
  return f.friend_gate && !f.transfer_accepted;
}

// All or nothing: the first field of the wrong length or with bad hex ends the parse, and no
// partly filled meta is returned. The file id is 16 bytes and has its own error text; the hashes
// are 32 bytes and share one.
Result<transfer::FileMeta> parse_nearby_file_desc(const wires::NearbyFileDesc& d) {
  transfer::FileMeta m;
  const auto bad32 = [] { return fail(ErrorKind::Protocol, "nearby file desc: bad 32-byte hex"); };
  m.block_hashes.reserve(d.block_hashes.size());
  for (const auto& h : d.block_hashes) {
    auto b = hex_exact<32>(h);
    if (!b) return bad32();
    m.block_hashes.push_back(*b);
  }
  auto sha = hex_exact<32>(d.sha256);
  if (!sha) return bad32();
  auto root = hex_exact<32>(d.merkle_root);
  if (!root) return bad32();
  auto id = hex_exact<16>(d.file_id);
  if (!id) return fail(ErrorKind::Protocol, "nearby file desc: bad 16-byte hex");
  m.sha256 = *sha;
  m.merkle_root = *root;
  m.file_id = *id;
  m.file_name = d.file_name;
  m.size = d.size;
  m.block_size = d.block_size;
  return m;
}

// The id and the accept flag are the only parts that vary. The key exchange is already done, so
// the other fields carry filler of fixed width: 32 bytes become 44 base64 characters and 64 bytes
// become 88. The initializer is positional and must keep the struct's field order.
wires::SessionAck build_lane_session_ack(std::string session_id_text, bool accept) {
  return wires::SessionAck{std::move(session_id_text),
                           "",
                           crypto::base64_encode(crypto::ByteArray<32>{}),
                           accept,
                           std::string(64, '0'),
                           crypto::base64_encode(crypto::ByteArray<64>{}),
                           std::nullopt};
}

// The lane's own local address goes first as "lan-host", and the hook's candidates follow unless
// their address is already listed. If the lane sits on address X and the hook gives X and Y, the
// result is X, Y, and X keeps the "lan-host" kind whatever kind the hook gave it.
std::vector<wires::Candidate> receive_lan_candidates(const ports::ControlTransport& lane,
                                                     const sessions::AdmissionContext& receiver) {
  std::vector<wires::Candidate> ours;
  if (auto here = lane.local_addr()) ours.push_back(wires::Candidate{"lan-host", here->to_string()});
  if (receiver.lan_candidates) {
    for (auto& c : receiver.lan_candidates()) {
      if (std::none_of(ours.begin(), ours.end(), [&](const wires::Candidate& o) { return o.addr == c.addr; })) {
        ours.push_back(std::move(c));
      }
    }
  }
  return ours;
}

namespace detail_same_account_recv_driver {

// The descriptions as the prepare limits read them.
std::vector<transfer::FileDesc> limit_view(const std::vector<wires::NearbyFileDesc>& files) {
  std::vector<transfer::FileDesc> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    transfer::FileDesc d;
    d.file_name = f.file_name;
    // Only the number of hashes is carried over, as default entries, so the limits can be checked
    // before a single hash is decoded.
    d.block_hashes.resize(f.block_hashes.size());
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace detail_same_account_recv_driver

// Empty means the list is within the limits; otherwise the limit's own text becomes a Protocol
// error.
std::optional<QvError> nearby_prepare_refusal(const std::vector<wires::NearbyFileDesc>& files) {
  auto refused = transfer::check_prepare_limits(detail_same_account_recv_driver::limit_view(files));
  if (!refused) return std::nullopt;
  return QvError(ErrorKind::Protocol, refused->text);
}

namespace detail_same_account_recv_driver {

// Holds the state of one session across its coroutines, which run one after another, so the fields
// need no lock. The detached idle watch is given its own shared flag instead of a pointer to this
// object.
class Driver {
 public:
  explicit Driver(SameAccountRecvInputs in) : in_(std::move(in)) {}

  // A sibling's profile gossip: its rows installed, this device's sent back.
  boost::asio::awaitable<Status> answer_gossip(const wires::ProfileSync& sync) {
    // The host call is run as blocking work, and the lambda may capture by reference because its
    // result is back before this coroutine goes on.
    auto reply = run_blocking([&] { return in_.host->answer_profile_sync(identity::key_id_hex(in_.peer_device_key), sync); });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    wires::ControlMessage line = std::move(*reply);
    co_return co_await in_.lane->send(std::move(line));
  }

  boost::asio::awaitable<Status> run() {
    // First message: skip up to eight key-exchange hellos that raced our ack.
    wires::ControlMessage first;
    std::uint32_t skipped = 0;
    for (;;) {
      auto got = co_await in_.lane->recv();
      if (!got) co_return std::unexpected(std::move(got.error()));
      first = std::move(*got);
      auto* h = std::get_if<wires::SessionHello>(&first);
      // A hello is skipped only if it names this session, in either letter case, and carries a
      // certificate. With a bound of 8, a ninth such hello is no longer skipped; it goes on to
      // dispatch_first, which rejects it as an unexpected first message.
      if (h && same_id(h->session_id, in_.session_id_text) && !h->device_cert.empty() && skipped < in_.bounds.kex_hello_skips) {
        ++skipped;
        log::debug(kNearbyLog, "skipped a retransmitted KEX hello that raced our ack", {{"session", short_session(in_.session_id_text)}});
        continue;
      }
      break;
    }
    co_return co_await dispatch_first(std::move(first));
  }

 private:
  // The one-shot requests a lane may open with, and the transfer's
  // candidates; the account's own gossip only between its own devices.
  boost::asio::awaitable<Status> dispatch_first(wires::ControlMessage first) {
    const std::string peer = peer_id();
    if (auto* offer = std::get_if<wires::TransferOffer>(&first)) {
      // An offer is booked under the sender's account: the friend's for a friend session, this
      // device's own otherwise.
      const std::string account = in_.is_friend && in_.friend_account ? *in_.friend_account : in_.host->own_account_id();
      co_return run_blocking([&] { return in_.host->transfer_offer_line(peer, account, *offer); });
    }
    if (auto* answer = std::get_if<wires::TransferOfferRespond>(&first)) {
      co_return run_blocking([&] { return in_.host->transfer_offer_respond_line(peer, *answer); });
    }
    if (auto* seen = std::get_if<wires::TransferSeen>(&first)) {
      co_return run_blocking([&] { return in_.host->transfer_seen_line(peer, *seen); });
    }
    // From a friend, a seed-epoch or profile line is not looked at here and falls through to the
    // "unexpected first" error below.
    if (!in_.is_friend) {
      if (auto* seed = std::get_if<wires::SeedEpoch>(&first)) {
        // No certificate is pending on this path: the session was admitted under a trust that
        // verified it, unlike the heal lane, which may pass one along.
        co_return co_await in_.host->seed_epoch_heal(in_.lane, peer, std::move(*seed), std::nullopt);
      }
      if (auto* sync = std::get_if<wires::ProfileSync>(&first)) co_return co_await answer_gossip(*sync);
    }
    auto* cands = std::get_if<wires::Candidates>(&first);
    if (!cands) co_return protocol("unexpected first post-KEX control message: " + type_of(first));
    co_return co_await exchange(*cands);
  }

  boost::asio::awaitable<Status> exchange(const wires::Candidates& theirs) {
    auto& registries = *in_.receiver->registries;
    // A finished or declined session is in this window. Its repeated candidates end quietly with
    // success, without an answer and without a second consent card.
    if (registries.driver_window.recently_seen(in_.session_id)) {
      log::debug(kNearbyLog,
                 "gate: Candidates re-send for an already-COMPLETED session — ignoring (phantom post-completion re-serve; "
                 "not re-firing consent)",
                 {{"session", short_session(in_.session_id_text)}});
      co_return Status{};
    }
    transfer_id_ = theirs.transfer_id;
    // Shared with the watch, which is detached and can outlive this coroutine; a plain local or a
    // member could be gone by the time the watch reads it.
    auto written = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          watch_candidate_idle(in_.session_id_text, in_.peer_name, in_.lane->is_ble() ? "Ble" : "Lan", written,
                                               in_.host->clock()),
                          boost::asio::detached);
    std::vector<wires::Candidate> ours = receive_lan_candidates(*in_.lane, *in_.receiver);
    co_await add_server_candidate(*in_.host, ours);
    // Worked out before the list is moved into the answer. The path question in rung_loop relies
    // on it later.
    has_lan_host_ = std::any_of(ours.begin(), ours.end(), [](const wires::Candidate& c) { return c.kind == "lan-host"; });
    // The sender elects a direct Wi-Fi role from this device's advert.
    if (auto caps = receive_caps_line(in_.host->peer_wifi_env())) {
      // Sent ahead of the candidates; if this fails, the session ends without them.
      if (Status sent = co_await in_.lane->send(std::move(*caps)); !sent) co_return sent;
    }
    wires::ControlMessage answer = wires::Candidates{in_.session_id_text, std::move(ours), std::nullopt};
    Status sent = co_await in_.lane->send(std::move(answer));
    // Set before the send's result is checked, so a failed send also counts as written for the
    // watch.
    written->store(true);
    if (!sent) co_return sent;
    GateFacts facts;
    // Only a session with a friend account asks the host for its gate flags; otherwise the facts
    // keep their defaults.
    if (in_.friend_account) {
      const NearbyHost::FriendGateFlags known = in_.host->friend_gate(*in_.friend_account, transfer_id_.value_or(""));
      facts.friend_gate = true;
      facts.auto_accept = known.auto_accept;
      facts.graph_fresh = known.graph_fresh;
      facts.transfer_accepted = known.transfer_accepted;
    }
    // Decided once, before any rung is known, so that a lane session and a WebRTC offer follow the
    // same answer.
    prompt_ = consent_prompt_needed(facts);
    const std::string transfer = transfer_id_ ? transfer_id_->substr(0, 8) : std::string();
    if (prompt_) {
      log::warn(kNearbyLog, "friend session will PROMPT for consent (transfer not accepted, no fresh standing auto-accept)",
                {{"is_friend", in_.is_friend},
                 {"transfer_accepted", facts.transfer_accepted},
                 {"transfer", transfer},
                 {"auto_accept", facts.auto_accept},
                 {"graph_fresh", facts.graph_fresh},
                 {"sender_device_id", short_device(peer_id())},
                 {"friend_account", in_.friend_account ? in_.friend_account->substr(0, 8) : std::string()}});
    } else {
      log::info(kNearbyLog, "consent gate cleared (same-account auto-accept, transfer accepted, or standing auto-accept)",
                {{"is_friend", in_.is_friend},
                 {"transfer_accepted", facts.transfer_accepted},
                 {"transfer", transfer},
                 {"auto_accept", facts.auto_accept},
                 {"sender_device_id", short_device(peer_id())}});
    }
    const WaitClock& clock = in_.host->clock();
    const auto budget = in_.lane->is_ble() ? in_.bounds.ble_rung_budget : in_.bounds.rung_budget;
    // An absolute time on the monotonic clock, fixed once: at 5000 ms with a budget of 10000 ms it
    // is 15000 ms, however many lines are read in between. BLE lanes have a budget of their own.
    negotiation_deadline_ = clock.mono_ms() + static_cast<std::uint64_t>(budget.count());
    Status ended = co_await rung_loop();
    // A group formed for a session that was never served is let go now; a
    // served session's own end releases it.
    if (held_group_ && !served_ && in_.receiver->loop_hooks.negotiation_ended) {
      // False tells the hook that the session was not served. A session that did get served skips
      // this call.
      in_.receiver->loop_hooks.negotiation_ended(crypto::hex_lower(in_.session_id), false);
    }
    co_return ended;
  }

  // Every pass peeks once and either hands the session to a rung, ends it with an error, or
  // handles a side question and goes round again. Going round does not restart the budget; only a
  // path hold can change the time waited for.
  boost::asio::awaitable<Status> rung_loop() {
    const WaitClock& clock = in_.host->clock();
    for (;;) {
      const std::uint64_t until = path_hold_.wait_until(negotiation_deadline_);
      const std::uint64_t now = clock.mono_ms();
      // Clamped at zero because the times are unsigned. With until at 15000 and now at 12000, 3000
      // ms are left; with now at 15200 the plain subtraction would wrap to a huge wait.
      const auto left = std::chrono::milliseconds(until > now ? until - now : 0);
      // buffered_ is kept between passes, so early WebRTC lines read before a Wi-Fi advert or a
      // path question are still there when the offer arrives.
      RungPeekOutcome peeked = co_await rung_peek(left, *in_.lane, in_.session_id_text, buffered_, clock);
      if (auto* hello = std::get_if<wires::SessionHello>(&peeked)) co_return co_await lane_session(std::move(*hello));
      if (auto* offer = std::get_if<wires::WebrtcOffer>(&peeked)) co_return co_await answer_offer(std::move(*offer));
      if (auto* caps = std::get_if<wires::PeerWifiCaps>(&peeked)) {
        ReceiveWifiAsk ask{crypto::hex_lower(in_.session_id), in_.session_id, peer_id(), caps->payload, in_.lane, in_.host->peer_wifi_env()};
        // Once set, this stays set for the session, even if a later advert is not served, because
        // exchange has to know that a group may need releasing.
        if (co_await serve_receive_direct_wifi(*in_.receiver, std::move(ask))) held_group_ = true;
        continue;
      }
      if (auto* ps = std::get_if<wires::PathSwitch>(&peeked)) {
        // The hold starts before the question is answered, so the wait is already extended while
        // the reply is on its way.
        path_hold_.hold(clock, in_.bounds.path_hold, in_.session_id_text);
        // A same-account sender asking for the LAN lane this side offered
        // is answered at once: nobody needs to be asked about a path between
        // two devices of one person on one network.
        const bool accept = !in_.is_friend && (ps->path == "lan-direct" ? has_lan_host_ : ps->path == "server-p2p");
        std::string session = in_.session_id_text;
        if (auto s = co_await answer_path_question(*in_.lane, std::move(session), *ps, accept); !s) co_return s;
        continue;
      }
      if (std::holds_alternative<PeekPathHold>(peeked)) {
        path_hold_.hold(clock, in_.bounds.path_hold, in_.session_id_text);
        continue;
      }
      if (std::holds_alternative<PeekQuickShareEnd>(peeked)) continue;
      // Neither outcome has a place on a session whose peer is already proven, so the session ends
      // rather than peeking again.
      if (std::holds_alternative<PeekNewExchange>(peeked) || std::holds_alternative<PeekUnknownPeer>(peeked)) {
        co_return protocol("out-of-protocol rung peek on a same-account/friend session");
      }
      if (auto* expired = std::get_if<PeekBudgetExpired>(&peeked)) co_return std::unexpected(std::move(expired->error));
      // By now nine of the ten alternatives are handled, which leaves QvError. An alternative
      // added to RungPeekOutcome needs its own branch above, since std::get would throw on it
      // here.
      co_return std::unexpected(std::move(std::get<QvError>(peeked)));
    }
  }

  // Runs on the sender's second hello, the one that picks this control line. The list's limits
  // come first, then the user's consent, then the accepting ack, and only after that ack has gone
  // out does the receive start.
  boost::asio::awaitable<Status> lane_session(wires::SessionHello hello) {
    std::vector<transfer::FileMeta> files;
    if (hello.files) {
      // The list's size is bounded before anything of it is kept.
      if (auto refused = nearby_prepare_refusal(*hello.files)) {
        log::warn(kNearbyLog, "refusing a file-list hello over the prepare limits",
                  {{"session", short_session(in_.session_id_text)}, {"why", refused->text}});
        wires::ControlMessage no = build_lane_session_ack(in_.session_id_text, false);
        (void)co_await in_.lane->send(std::move(no));
        co_return fail(ErrorKind::Protocol, refused->text);
      }
      for (const auto& d : *hello.files) {
        auto m = parse_nearby_file_desc(d);
        if (!m) co_return std::unexpected(std::move(m.error()));
        files.push_back(std::move(*m));
      }
    }
    if (prompt_) {
      auto accepted = co_await ask_user();
      // An error from the card and a refusal by the user are different ends: the first is passed
      // up as a failure, the second is answered with a declining ack and counts as a normal end.
      if (!accepted) co_return std::unexpected(std::move(accepted.error()));
      if (!*accepted) {
        log::info(kNearbyLog, "friend session declined", {{"session", short_session(in_.session_id_text)}});
        wires::ControlMessage no = build_lane_session_ack(in_.session_id_text, false);
        (void)co_await in_.lane->send(std::move(no));
        // A declined session is recorded like a completed one, so a repeated hello or candidates
        // line with this id does not ask the user again.
        in_.receiver->registries->driver_window.insert(in_.session_id, in_.receiver->clock->mono_ms());
        co_return Status{};
      }
    }
    wires::ControlMessage yes = build_lane_session_ack(in_.session_id_text, true);
    Status acked = co_await in_.lane->send(std::move(yes));
    if (!acked) co_return acked;
    // Set only once the ack has been sent. If that send fails, exchange still releases a group
    // formed for the session.
    served_ = true;
    sessions::AdmittedSender who{in_.session_id, in_.peer_eph, in_.peer_device_key, in_.peer_name};
    // The mirrored control is preferred where there is one; without it the sealed lane itself
    // carries the control messages.
    auto control = in_.session_control ? in_.session_control : in_.lane;
    // The session key is moved out here, so nothing after this call may read it.
    Status result = co_await sessions::run_admitted_receive(in_.receiver, std::move(control), std::move(who),
                                                            std::move(in_.session_key));
    // Only a successful receive is recorded as finished; a failed one returns its error and leaves
    // the window alone.
    if (result) in_.receiver->registries->driver_window.insert(in_.session_id, in_.receiver->clock->mono_ms());
    co_return result;
  }

  std::string peer_id() const { return identity::key_id_hex(in_.peer_device_key); }

  // The sender picked the data channel: its offer is answered on this line,
  // asking the user at the first prepare when the gate said so.
  boost::asio::awaitable<Status> answer_offer(wires::WebrtcOffer offer) {
    auto sid = webrtc_recv_session_id(in_.session_id_text, "for same-account webrtc recv");
    if (!sid) co_return std::unexpected(std::move(sid.error()));
    log::debug(kNearbyLog, "answering kex-ed webrtc offer (server-p2p)",
               {{"session", short_session(in_.session_id_text)}, {"gate", prompt_}});
    WebrtcOfferServe serve;
    serve.transports = in_.host->webrtc_transports();
    serve.receiver = in_.receiver;
    serve.control = in_.session_control ? in_.session_control : in_.lane;
    // The offer goes in first and the buffered lines after it in the order they arrived, so the
    // answer step sees the offer before the candidates that belong to it.
    serve.primed.push_back(std::move(offer));
    for (auto& m : buffered_) serve.primed.push_back(std::move(m));
    buffered_.clear();
    serve.session = *sid;
    serve.sender_device_id = peer_id();
    serve.sender_name = in_.peer_name;
    // A copy, because the consent card below still reads the session's own key.
    serve.transfer_key = crypto::SecretBytes::copy_of(in_.session_key.key());
    if (prompt_) {
      serve.ask = webrtc_consent_card(*in_.host, *sid, peer_id(), in_.peer_name, in_.session_key.key());
    }
    serve.clock = &in_.host->clock();
    // Checked before served_ is set, so when WebRTC is not installed, exchange still lets go of a
    // group it holds.
    if (!serve.transports) co_return std::unexpected(transports::webrtc_not_installed());
    served_ = true;
    Result<bool> ended = co_await serve_webrtc_offer(std::move(serve));
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    // Recorded for either value of the result, since the session has run its course; an error
    // returned above leaves it unrecorded.
    in_.receiver->registries->driver_window.insert(in_.session_id, in_.receiver->clock->mono_ms());
    co_return Status{};
  }

  // A friend's session waits for this device's user on a consent card; a
  // receiver that can show none declines.
  boost::asio::awaitable<Result<bool>> ask_user() {
    auto port = in_.host->consent_port();
    // The key length is tested here because exactly 32 bytes are copied into the request below.
    // False leads lane_session to send the declining ack.
    if (!port || !port->registry || in_.session_key.size() != 32) {
      log::warn(kNearbyLog, "no consent card can be shown on this receiver — declining the session",
                {{"session", short_session(in_.session_id_text)}, {"peer", short_device(peer_id())}});
      co_return false;
    }
    sessions::ConsentRequest ask;
    ask.registry = port->registry;
    ask.listener = port->listener;
    ask.session.session_id = crypto::hex_lower(in_.session_id);
    ask.session.sender_device_id = peer_id();
    ask.session.sender_name = in_.peer_name;
    ask.session.friend_account_id = in_.friend_account;
    ask.claimant = peer_id();
    ask.session_id = in_.session_id;
    std::copy_n(in_.session_key.key().data(), 32, ask.key_material.begin());
    ask.peer_device_id = peer_id();
    ask.peer_transfer = port->peer_transfer;
    ask.clock = &in_.host->clock();
    ask.ttl = port->ttl;
    co_return co_await sessions::consent_decide(std::move(ask));
  }

  SameAccountRecvInputs in_;
  // Empty when the sender's candidates named no transfer; the friend gate is then asked with an
  // empty id.
  std::optional<std::string> transfer_id_;
  bool has_lan_host_ = false;
  bool held_group_ = false;  // the sender's advert reached the receiver's link hook
  // From here on, releasing a held group is left to the served session's own end.
  bool served_ = false;
  bool prompt_ = false;
  std::uint64_t negotiation_deadline_ = 0;
  PathHoldClock path_hold_;
  std::vector<wires::ControlMessage> buffered_;
};

}  // namespace detail_same_account_recv_driver

// The Driver lives in this coroutine's frame, and its methods use it after each suspension.
// Awaiting run() here keeps it alive until the session ends; returning the inner awaitable instead
// would leave it dangling.
boost::asio::awaitable<Status> run_same_account_recv_driver(SameAccountRecvInputs in) {
  detail_same_account_recv_driver::Driver d(std::move(in));
  co_return co_await d.run();
}

}  // namespace qv::nearby
