/*
 * Proves that a freshly dialed BLE link leads to the device the caller named, then settles the
 * result with the link layer. friend_dial_auth sorts the peer first: a device of this account goes
 * to sibling authentication, a friend's device is described in a FriendTarget and run through
 * run_friend_dial, and others are refused. The DialRun that comes back goes to on_dial_bound or
 * on_dial_failed if the core is still open. The core is locked only before and after the waits, so
 * a waiting dial does not keep it alive.
 */
#include "core/session/nearby_host/friend_dial.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/friends/friend_timings.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/friends/friend_lan.h"
#include "core/session/friends/friend_queries.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_host/sibling_auth.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/wires/control/control_codec.h"

namespace qv::nearby {
namespace detail_friend_dial {

constexpr std::string_view kUnprovenReason = "device could not prove it belongs to this account";

// Ids of different lengths compare unequal. The casts keep a negative char out of std::tolower,
// where it would be undefined behaviour.
bool same_hex_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// How a friend dial ended short of a bound link: `unproven` when the peer
// answered without proving itself.
struct DialRun {
  Status status;
  bool unproven = false;
};

struct FriendTarget {
  std::string conn;
  std::string peer;
  std::string account;
  crypto::Ed25519PublicKey account_key{};
  std::uint64_t budget_ms = 0;
  bool allowed_while_hidden = false;
  friends::FriendTimings timings;
};

Status refused_by_own_acl(session::CoreSession& core, const FriendTarget& t) {
  const auto own = this_device_id(core);
  if (!own) return fail(ErrorKind::Keystore, "friend dial: this device has no identity");
  if (!friends::device_account_binding(core, t.account, t.peer, *own, t.allowed_while_hidden)) return {};
  auto routing = session_nearby_routing_if_made(core);
  log::warn(ble::kWireLog, "not dialing a friend this device's ACL discloses nothing to",
            {{"account", ble::cut(t.account, 8)},
             {"visible", routing && routing->nearby_visible()},
             {"met", friends::proven_account_of_device(core, t.peer).has_value()},
             {"acl_admits", session_friend_device_allowed(core, t.account, t.peer)}});
  return fail(ErrorKind::VerificationFailed, "friend dial: our own device ACL for this friend omits this device");
}

// Steps up to the checked answer; the hello checks and the exchange are the
// answering side's, with the friend named.
boost::asio::awaitable<DialRun> run_friend_dial(std::weak_ptr<session::CoreSession> weak, FriendTarget t) {
  std::shared_ptr<ports::ControlTransport> wire;
  std::shared_ptr<ports::BleRawConnection> raw;
  const WaitClock* clock = nullptr;
  std::string sid_hex;
  {
    // This scope ends the strong references to the core and link before the first wait; the wire,
    // clock and id are declared outside it because the receive loop still needs them.
    auto core = weak.lock();
    if (!core) co_return DialRun{fail(ErrorKind::Internal, "core is closed")};
    auto link = ble::session_ble_link(*core);
    if (!link) co_return DialRun{fail(ErrorKind::Internal, "no BLE link")};
    Status refused = refused_by_own_acl(*core, t);
    if (!refused) co_return DialRun{std::move(refused)};
    // Sixteen random bytes give 32 hex digits, the length the answering side insists on.
    sid_hex = crypto::hex_lower(crypto::random_array<16>());
    auto tag = friends::session_friend_dial_tag(*core, t.account_key);
    if (!tag) co_return DialRun{std::unexpected(std::move(tag.error()))};
    auto line = wires::encode_control_line(wires::FriendDial{sid_hex, *tag});
    if (!line) co_return DialRun{std::unexpected(std::move(line.error()))};
    raw = link->ble_raw_conn_for(t.conn);
    wire = link->ble_conn_for_handle(t.conn);
    if (!raw || !wire) co_return DialRun{fail(ErrorKind::Transport, "ble raw closed")};
    Status written = link->write_line(*raw, *line);
    if (!written) co_return DialRun{std::move(written)};
    clock = &link->clock();
  }
  const std::uint64_t start = clock->mono_ms();
  const std::uint64_t budget_end = start + t.budget_ms;
  // Whichever limit comes first ends the wait: with start 10,000, a budget of 6,000 and an answer
  // wait of 4,000, the deadline is 14,000. A negative wait is raised to 0 first, since the cast
  // would turn it into a huge unsigned value.
  const std::uint64_t answer_end =
      start + static_cast<std::uint64_t>(std::max<std::int64_t>(t.timings.friend_dial_answer_wait.count(), 0));
  const std::uint64_t deadline = std::min(budget_end, answer_end);
  const auto no_answer = [] {
    return fail(ErrorKind::Transport, "friend dial: peer did not answer the pre-hello with a cert hello in time");
  };
  int foreign = 0;
  std::optional<wires::SessionHello> hello;
  while (!hello) {
    // A budget of 0 makes this true on the first pass, so the dial gives up with its line written
    // and nothing read.
    if (clock->mono_ms() >= budget_end) co_return DialRun{no_answer()};
    auto got = co_await sessions::guidance::recv_before(*wire, *clock, deadline);
    if (!got) {
      auto core = weak.lock();
      auto link = core ? ble::session_ble_link(*core) : nullptr;
      // The refused-at-admission error needs both that the answer wait was the limit that ran out
      // and that the conn has no control wire. With a budget of 3,000 against a wait of 4,000, the
      // plain no-answer error is returned instead.
      if (deadline == answer_end && link && !has_control_wire(*link, t.conn)) {
        co_return DialRun{fail(ErrorKind::Transport,
                               "friend dial: peer accepted the GATT link but never opened a control wire on it \xE2\x80\x94 "
                               "it refused the connection at admission")};
      }
      co_return DialRun{no_answer()};
    }
    if (!*got) co_return DialRun{std::unexpected(std::move(got->error()))};
    auto* h = std::get_if<wires::SessionHello>(&**got);
    // A hello without a certificate counts as foreign too. The count is raised before it is
    // compared, so the fourth such line gives 4 > 4 and passes, and the fifth gives 5 > 4 and ends
    // the dial.
    if (h && !h->device_cert.empty()) {
      hello = std::move(*h);
    } else if (++foreign > kFriendDialForeignLines) {
      co_return DialRun{fail(ErrorKind::Protocol, "friend dial: peer answered the pre-hello with no cert hello"), true};
    }
  }
  // Ties the hello to this dial: one for another session is refused before its certificate is
  // checked.
  if (!same_hex_ignoring_case(hello->session_id, sid_hex)) {
    co_return DialRun{fail(ErrorKind::VerificationFailed,
                           fmt::format("friend dial: {} answered with session {}, not the one we minted",
                                       ble::cut(t.peer, 16), ble::cut(hello->session_id, 16))),
                      true};
  }
  ble::LinkHandoff handoff;
  handoff.conn_id = t.conn;
  handoff.raw = nullptr;
  auto checks = answer_ble_link_auth(weak, std::move(handoff), t.peer, std::move(*hello), t.account);
  Status checked = co_await std::move(checks);
  // From the hello on, a failure counts as unproven whatever its cause, and on_dial_failed then
  // blocks the peer in the registry.
  const bool unproven = !checked.has_value();
  co_return DialRun{std::move(checked), unproven};
}

// Expects a failed run, since it reads run.status.error(). The hold is set for the peer and not
// the conn, so it outlasts the link dropped here.
void on_dial_failed(session::CoreSession& core, const FriendTarget& t, const DialRun& run) {
  auto link = ble::session_ble_link(core);
  if (!link) return;
  const std::uint64_t hold_s =
      link->cool_down_failed_auth(t.peer, static_cast<std::uint64_t>(t.timings.dial_cooldown_first.count()),
                                  static_cast<std::uint64_t>(t.timings.dial_cooldown_ceiling.count()));
  // Read after the cool-down so that the logged count includes this failure.
  const auto entry = link->reconnect_peer(t.peer);
  log::warn(ble::kWireLog, "BLE link failed to authenticate \xE2\x80\x94 dropping it and cooling the dial down",
            {{"peer", ble::cut(t.peer, 16)},
             {"friend", ble::cut(t.account, 8)},
             {"error", run.status.error().text},
             {"silent", !run.unproven},
             {"failures", entry ? entry->auth_failures : 0u},
             {"cooldown_s", hold_s}});
  // A running transfer keeps its link even though the proof failed, and the conn and peer are then
  // noted with each other.
  if (link->transfer_running_on_link(t.conn)) {
    link->note_ble_conn_peer(t.conn, t.peer);
    link->note_ble_handle(t.peer, t.conn);
  } else {
    link->teardown_ble_control_wire(t.conn, false);
  }
  // Silence and failures on this side, such as a refused ACL or a failed write, end with the
  // cool-down; only an answer that proved nothing marks the dial as blocked.
  if (!run.unproven) return;
  if (auto routing = session_nearby_routing_if_made(core)) routing->registry().dial_blocked(t.peer, std::string(kUnprovenReason));
}

void on_dial_bound(session::CoreSession& core, const FriendTarget& t) {
  auto link = ble::session_ble_link(core);
  if (!link) return;
  // Clears the failure count and the hold, so a later failure starts again at the first cool-down.
  link->note_link_auth_succeeded(t.peer);
  friends::update_unified_friend_rows(core, t.account);
  log::info(ble::kWireLog, "BLE control link AUTHENTICATED (cert KEX)",
            {{"peer", ble::cut(t.peer, 16)}, {"friend", ble::cut(t.account, 8)}});
  // The exchange read its last line: from here the link's lines are served
  // as the answering side serves them.
  link->serve_proven_link(t.conn, t.peer);
}

}  // namespace detail_friend_dial
using namespace detail_friend_dial;

bool has_control_wire(ble::BleLink& link, std::string_view conn_id) { return link.has_conn_and_raw_link(conn_id); }

boost::asio::awaitable<Status> friend_dial_auth(std::weak_ptr<session::CoreSession> weak, std::string conn_id,
                                                std::string peer_device_id, FriendDialOptions options) {
  FriendTarget target;
  {
    auto core = weak.lock();
    if (!core) co_return fail(ErrorKind::Internal, "core is closed");
    auto link = ble::session_ble_link(*core);
    // No link is opened here: the control wire must be up already, and its absence returns without
    // a cool-down.
    if (!link || !link->ble_conn_for_handle(conn_id)) {
      co_return fail(ErrorKind::Transport, fmt::format("sibling auth: no BLE control wire for conn {}", conn_id));
    }
    const auto stranger = [&] {
      return fail(ErrorKind::VerificationFailed, fmt::format("sibling auth: {} belongs to neither our account nor a pinned friend",
                                                             ble::cut(peer_device_id, 16)));
    };
    auto account = friends::friend_account_of_device(*core, peer_device_id);
    if (!account) co_return stranger();
    const auto own = core->identity().current_account_id();
    const bool sibling = own && own->text() == *account;
    std::optional<friends::SyncedContact> contact;
    if (!sibling) {
      contact = contact_for_other_account(*core, *account);
      if (!contact || contact->level != ContactLevel::Friend) co_return stranger();
    }
    if (sibling) {
      // Returning from inside the block would keep these locals alive across the await, so they
      // are released by hand; otherwise the core would stay open for the whole sibling
      // authentication.
      core.reset();
      link.reset();
      auto dial = sibling_auth_dial(weak, conn_id, peer_device_id);
      co_return co_await std::move(dial);
    }
    target.conn = conn_id;
    target.peer = peer_device_id;
    target.account = *account;
    target.account_key = contact->pubkey;
    // A negative budget becomes 0, which still sends the line and then gives up at once.
    target.budget_ms = options.budget ? static_cast<std::uint64_t>(std::max<std::int64_t>(options.budget->count(), 0))
                                      : link->core_timings().friend_dial_budget_ms();
    target.allowed_while_hidden = options.allowed_while_hidden;
    target.timings = core->friend_timings();
  }
  // Copied, not moved, because the settling step below reads the target again.
  auto dial = run_friend_dial(weak, target);
  DialRun run = co_await std::move(dial);
  auto core = weak.lock();
  if (!core) co_return std::move(run.status);
  if (run.status) {
    on_dial_bound(*core, target);
  } else {
    on_dial_failed(*core, target, run);
  }
  co_return std::move(run.status);
}

}  // namespace qv::nearby
