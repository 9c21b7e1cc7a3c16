/*
 * Answers a friend's dial line on a fresh BLE link and, if the friend is admitted, binds the link
 * to the device that proves itself. answer_friend_dial runs its checks in order, from session id
 * and tag to contact and visibility, then starts the certificate exchange on the same wire against
 * a deadline. The tag gives only a claimed device, which the gates go by; the key proven in the
 * exchange must match it before bind_authenticated_ble_link is called.
 */
#include "core/session/nearby_host/friend_dial_responder.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/synced_contact.h"
#include "core/session/friends/friend_lan.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/nearby_host.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/ble_candidates_route.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/ble_session_hello.h"

namespace qv::nearby {

// A success does not tell the caller that the link was bound: the silent refusals and a closed
// core return it too.
boost::asio::awaitable<Status> answer_friend_dial(std::weak_ptr<session::CoreSession> weak, ble::LinkHandoff line,
                                                  std::string peer, wires::FriendDial dial) {
  using namespace boost::asio::experimental::awaitable_operators;
  (void)peer;
  auto core = weak.lock();
  if (!core) co_return Status{};
  auto link = ble::session_ble_link(*core);
  if (!link) co_return Status{};
  const std::string conn = line.conn_id;
  auto sid = sessions::decode_hex_id16(dial.session_id);
  if (!sid || dial.session_id.size() != 32) co_return Status{};
  const auto& replay = link->session_hello();
  // Checked before the tag, so a used session id is refused even with a valid tag; a missing
  // window refuses as well.
  if (!replay || !replay->replay_window_check(*sid)) {
    log::debug(ble::kWireLog,
               fmt::format("replayed friend-dial session id on conn {} (C.1) — answering nothing", ble::cut(conn, 16)));
    co_return Status{};
  }
  auto host = core_nearby_host(core);
  auto creds = host->local_kex_credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  auto found = friends::session_match_friend_dial_tag(*core, dial.tag);
  if (!found) {
    log::debug(ble::kWireLog,
               fmt::format("friend-dial tag on conn {} matches no pinned friend — answering nothing", ble::cut(conn, 16)));
    co_return Status{};
  }
  const std::string account = found->first;
  if (!session_contact_gate(*core, account)) {
    log::warn(ble::kWireLog, "friend-dial from a friend whose device ACL omits this device — answering nothing",
              {{"account", ble::cut(account, 8)}});
    co_return Status{};
  }
  const std::string own_account = host->own_account_id();
  // While visible, the contact gate above is enough. While hidden, the dialing device itself must
  // also be admitted, by the friend's known devices or by the synced list.
  if (!link->nearby_visible()) {
    if (own_account.empty()) co_return Status{};
    // The gate admitted the friend above: this asks for the device list.
    const bool known = session_friend_device_allowed(*core, account, found->second) ||
                       core->friends().contacts.with([&](const friends::ContactStore& s) {
                         return friends::synced_acl_admits_device(s.fields, account, found->second);
                       });
    if (!known) {
      log::debug(ble::kWireLog, "friend-dial while hidden from a device known only from a proof — answering nothing",
                 {{"account", ble::cut(account, 8)}});
      co_return Status{};
    }
  }
  auto contact = contact_for_other_account(*core, account);
  if (!contact) co_return Status{};

  auto wire = link->ble_conn_for_handle(conn);
  if (!wire) co_return fail(ErrorKind::Transport, "ble raw closed");
  const WaitClock& clock = link->clock();
  const std::uint64_t deadline = clock.mono_ms() + link->core_timings().friend_dial_budget_ms();
  KexInitiatorRequest kex;
  kex.wire = std::move(wire);
  kex.credentials = std::make_shared<const KexCredentials>(std::move(*creds));
  // The dialer compares this id with the one it minted and refuses a hello that carries another.
  kex.session_id = *sid;
  kex.trust = KexTrust{FriendTrust{account, contact->pubkey}};
  kex.clock = &clock;
  // Released before the await so that an exchange lasting up to the budget does not hold the core
  // open.
  link.reset();
  core.reset();
  // The first to finish wins and the other is cancelled: index 0 is the exchange, failed or not,
  // and index 1 the timer.
  auto won = co_await (run_same_account_kex_initiator(std::move(kex)) || clock.sleep_until(deadline));
  if (won.index() == 1) co_return fail(ErrorKind::Transport, "friend dial: dialer did not complete the cert KEX in time");
  auto outcome = std::get<0>(std::move(won));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  const std::string proven = identity::key_id_hex(outcome->peer_device_key);
  // If the tag names device X of a friend and the same friend's device Y completes the exchange,
  // the link is refused, because the hidden check above was asked about X.
  if (proven != found->second) {
    co_return fail(ErrorKind::VerificationFailed,
                   fmt::format("friend dial: the tag named device {} but {} completed the exchange",
                               ble::cut(found->second, 16), ble::cut(proven, 16)));
  }
  core = weak.lock();
  if (!core) co_return Status{};
  CertLinkBinding binding;
  binding.link_secret = std::move(outcome->session_key);
  binding.peer_key = outcome->peer_device_key;
  binding.peer_tls_fingerprint = sessions::decode_hex_key32(outcome->peer_tls_fingerprint).value_or(crypto::ByteArray<32>{});
  binding.peer_name = outcome->peer_name;
  binding.peer_type = outcome->peer_type;
  // Marks the link as a friend's, so that verbs meant for this account's own devices are refused
  // on it.
  binding.friend_account = account;
  Status bound = bind_authenticated_ble_link(*core, conn, proven, std::move(binding));
  if (bound) {
    log::info(ble::kWireLog, "answered a friend pre-hello and authenticated the BLE control link (cert KEX)",
              {{"peer", ble::cut(proven, 16)}, {"friend", ble::cut(account, 8)}});
  }
  co_return bound;
}

}  // namespace qv::nearby
