/*
 * Ties the friend-ask service to a live session. Two adapters hold the session weakly and lock it
 * anew for each call: one answers from pairing records, identity and contacts and sends asks over
 * BLE, the other passes calls on to the account server. make_session_friend_ask joins them with
 * two schedulers, for work on the pool now and after a delay. The entry points at the end first
 * fetch the service: the front end's calls return the error when there is none, while an incoming
 * line is dropped.
 */
#include "core/session/friends/session_friend_ask.h"

#include <chrono>

#include "core/identity/cert/cert_envelope.h"
#include "core/identity/views/device_views.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/services/accounts/link_state.h"
#include "core/services/friends/contact_store.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/account_link/account_link.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_requests.h"
#include "core/session/friends/friend_server.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_pair_state.h"

namespace qv::friends {
namespace detail_session_friend_ask {

// How long a send waits for a link to a peer that has none (dialed at its
// last known address).
constexpr std::chrono::milliseconds kAskDialWait{20000};

// A session that has made no pairing object yet answers like one without a record for this peer:
// both give nullopt.
std::optional<pairing::VerifiedPairing> pairing_record(session::CoreSession& core, std::string_view peer) {
  auto pairing = pairing::session_nearby_pairing_if_made(core);
  if (!pairing) return std::nullopt;
  return pairing->state()->lookup_pairing_record(peer);
}

// The service is reached through the session's own pair-state services, so an owning pointer back
// to the session could keep it alive for good. Each method must therefore decide what to answer
// once the session is gone.
class SessionFriendAskHost final : public pair_state::FriendAskHost {
 public:
  explicit SessionFriendAskHost(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  // The token is the pairing id of the record as it stands at this call; nothing is cached, so a
  // replaced record shows its new id at the next call.
  std::optional<pair_state::BindingToken> peer_binding(std::string_view peer) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    auto record = pairing_record(*core, peer);
    if (!record) return std::nullopt;
    return record->pairing_id;
  }

  // Account, certificate and device identity must all be present, or the result is NoAccount, as
  // it is for a gone session. A missing username is told apart as InvalidArgument with its own
  // text.
  Result<pair_state::OwnAskFields> own_ask_fields() override {
    auto core = core_.lock();
    if (!core) return fail(ErrorKind::NoAccount);
    auto account = core->identity().current_account_id();
    auto cert = core->identity().current_self_cert();
    auto device = identity::local_device_identity(core->identity_context());
    if (!account || !cert || !device) return fail(ErrorKind::NoAccount);
    std::string username = accounts::load_link_state(*core).username;
    if (username.empty()) return fail(ErrorKind::InvalidArgument, std::string(pair_state::kNoUsernameText));
    return pair_state::OwnAskFields{std::move(username), account->text(), identity::encode_cert_envelope(*cert),
                                    device->device_public};
  }

  // A gone session answers true here, but false in peer_is_friends_device.
  bool account_is_ours_friend_or_blocked(std::string_view account) override {
    auto core = core_.lock();
    if (!core) return true;
    if (auto own = core->identity().current_account_id(); own && own->text() == account) return true;
    // Only the level leaves the store callback. Level 0 is the one the LAN mirror's is_friend port
    // takes for a friend; 1 counts here too, and any other level gives false.
    const auto level =
        core->friends().contacts.with([&](const ContactStore& s) { return contact_level_of(s.fields, account); });
    return level == 0 || level == 1;
  }

  bool peer_is_friends_device(std::string_view peer) override {
    auto core = core_.lock();
    return core && friend_contact_of_device(*core, peer).has_value();
  }

  // Blocks the caller until the line is sent or has failed. It refuses on a runtime worker,
  // because block_on there would hold up a thread the send itself may need. Every failure comes
  // back as false, and only one from the dial or the send is logged.
  bool send_friend_ask(std::string_view peer, const wires::FriendAsk& msg) override {
    auto core = core_.lock();
    if (!core || SafeRuntime::on_runtime_worker()) return false;
    auto link = ble::session_ble_link(*core);
    if (!link) return false;
    // The lambda captures nothing and takes all it needs by value: parameters are kept in the
    // coroutine's frame, while captures would live in the lambda object and references could
    // dangle across a suspension.
    auto send = [](std::weak_ptr<session::CoreSession> weak, std::shared_ptr<ble::BleLink> link, std::string peer,
                   wires::FriendAsk msg) -> boost::asio::awaitable<Status> {
      auto conn = co_await link->ble_transfer_reconnect(kAskDialWait, peer);
      if (!conn) co_return std::unexpected(std::move(conn.error()));
      auto line = pair_state::session_conn_send(std::move(weak), std::move(*conn), peer);
      co_return co_await line(wires::ControlMessage{std::move(msg)});
    };
    auto rt = core->runtime();
    auto sent = rt->block_on(send(core_, std::move(link), std::string(peer), msg));
    // If this is the last reference, the session ends here while `rt` still holds the runtime.
    // Left to scope exit, `rt` would be released before the session.
    core.reset();
    if (!sent) {
      // The log gets no more than the first eight characters of the device id.
      log::debug(pair_state::kPairStateLogTarget, "friend-ask send failed",
                 {{"device", std::string(peer.substr(0, 8))}, {"error", sent.error().text}});
      return false;
    }
    return true;
  }

 private:
  std::weak_ptr<session::CoreSession> core_;
};

// The Result and Status methods report a gone session as an Internal error; the key check can only
// say false.
class SessionFriendAskServer final : public pair_state::FriendServerPort {
 public:
  explicit SessionFriendAskServer(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}

  Result<std::string> resolve_handle_on_server(std::string_view handle) override {
    auto core = core_.lock();
    if (!core) return fail(ErrorKind::Internal, "core session dropped");
    return accounts::resolve_handle_on_server(*core, handle);
  }
  Status answer_friend_request(std::string_view account, bool accept) override {
    auto core = core_.lock();
    if (!core) return fail(ErrorKind::Internal, "core session dropped");
    return friends::answer_friend_request(*core, account, accept);
  }
  // The value of a successful request is dropped, so the service learns only that it went through.
  Status request_friendship(std::string_view account) override {
    auto core = core_.lock();
    if (!core) return fail(ErrorKind::Internal, "core session dropped");
    auto asked = friends::request_friendship(*core, account);
    if (!asked) return std::unexpected(std::move(asked.error()));
    return {};
  }
  // The server's key for the account, checked along its chain, is the one.
  bool verify_account_key_chain(std::string_view account, const crypto::Ed25519PublicKey& account_pub) override {
    // False also covers a gone session, a server that can't be opened and a failed fetch, so it
    // doesn't prove that the keys differ.
    auto core = core_.lock();
    if (!core) return false;
    auto server = open_friend_server(*core);
    if (!server) return false;
    auto key = fetch_friend_key(*server, account);
    return key && *key == account_pub;
  }

 private:
  std::weak_ptr<session::CoreSession> core_;
};

// Uses the session's clock if it can also be waited on, else the system's, so a steppable clock
// given to the session drives the delays too.
const WaitClock& ask_wait_clock(session::CoreSession& core) {
  const auto* w = dynamic_cast<const WaitClock*>(&core.clock());
  return w ? *w : system_wait_clock();
}

// The runtime is locked when the task starts, not when it is queued; if it is gone by then, the
// job is dropped without running.
boost::asio::awaitable<void> run_on_pool(std::weak_ptr<SafeRuntime> weak_rt, std::function<void()> job) {
  auto rt = weak_rt.lock();  // held for the call only: the task must not keep the runtime alive
  if (!rt) co_return;
  co_await rt->run_client_callback(std::move(job));
}

// `clock` is not owned and must outlive the sleep. The runtime is locked only after the wait, so a
// pending delay doesn't hold it.
boost::asio::awaitable<void> run_after(std::weak_ptr<SafeRuntime> weak_rt, const WaitClock* clock,
                                       std::uint64_t deadline_ms, std::function<void()> job) {
  co_await clock->sleep_until(deadline_ms);
  co_await run_on_pool(std::move(weak_rt), std::move(job));
}

}  // namespace detail_session_friend_ask

using namespace detail_session_friend_ask;

std::shared_ptr<pair_state::FriendAskService> make_session_friend_ask(
    session::CoreSession& core, std::shared_ptr<pair_state::PairStateEngine> engine) {
  // The session must already be owned by a shared_ptr; otherwise this is empty, and the adapters
  // and schedulers below act as if the session were gone.
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  auto pool = [weak](std::function<void()> job) {
    auto c = weak.lock();
    if (!c) return;
    c->runtime()->spawn_tracked(c->tasks(), run_on_pool(c->runtime(), std::move(job)));
  };
  // Turns the delay into an absolute deadline on the same clock that will sleep: at mono_ms 5000 a
  // delay of 30000 waits until 35000. Taking the time here, not in the task, means a late start
  // doesn't lengthen the wait.
  auto after = [weak](std::uint64_t delay_ms, std::function<void()> job) {
    auto c = weak.lock();
    if (!c) return;
    const WaitClock& clock = ask_wait_clock(*c);
    c->runtime()->spawn_tracked(c->tasks(),
                                run_after(c->runtime(), &clock, clock.mono_ms() + delay_ms, std::move(job)));
  };
  return std::make_shared<pair_state::FriendAskService>(std::move(engine), std::make_shared<SessionFriendAskHost>(weak),
                                                        std::make_shared<SessionFriendAskServer>(weak),
                                                        std::move(pool), std::move(after));
}

Result<std::shared_ptr<pair_state::FriendAskService>> session_friend_ask(session::CoreSession& core) {
  auto services = pair_state::session_pair_state(core);
  if (!services) return std::unexpected(std::move(services.error()));
  return (*services)->friend_ask;
}

Status set_nearby_friend_listener(session::CoreSession& core,
                                  std::shared_ptr<pair_state::NearbyFriendListener> listener) {
  auto asks = session_friend_ask(core);
  if (!asks) return std::unexpected(std::move(asks.error()));
  (*asks)->set_listener(std::move(listener));
  return {};
}

Status ask_nearby_friend(session::CoreSession& core, const std::string& device_id) {
  auto asks = session_friend_ask(core);
  if (!asks) return std::unexpected(std::move(asks.error()));
  return (*asks)->ask_nearby_friend(device_id);
}

Status answer_nearby_friend(session::CoreSession& core, const std::string& device_id, bool accept) {
  auto asks = session_friend_ask(core);
  if (!asks) return std::unexpected(std::move(asks.error()));
  return (*asks)->answer_nearby_friend(device_id, accept);
}

// There is no caller to report to, so a line that comes while the service can't be had is dropped.
void on_friend_ask_line(session::CoreSession& core, std::string_view peer, wires::FriendAsk ask) {
  auto asks = session_friend_ask(core);
  if (!asks) return;
  // The key the pairing proved on the link; without a record the service
  // drops the ask for want of a pairing.
  auto record = pairing_record(core, peer);
  // The key handed on comes from the local pairing record, not from the fields of the ask.
  const crypto::Ed25519PublicKey device_key = record ? record->peer_device_pub : crypto::Ed25519PublicKey{};
  (*asks)->handle_friend_ask(std::string(peer), device_key, std::move(ask));
}

}  // namespace qv::friends
