/*
 * Connects the transport's port calls to the WebRTC endpoints, the relay holds and the reflexive
 * address cache. A sending negotiation gets a relay choice from the holds, turns it into ICE
 * servers, establishes a peer as the offerer and wraps that peer as a path, from which a sender
 * lane is made. Receiving goes straight to the receiver endpoint. Selected pairs are kept per
 * session in a shared, locked map, so a history can read them by session later. The relay_hold
 * calls pass through to RelayHolds, which does its own locking.
 */
#include "core/transports/webrtc/transport.h"

#include "core/transports/webrtc/endpoint/receiver.h"
#include "core/transports/webrtc/endpoint/sender.h"
#include "core/transports/webrtc/gst/gst_peer.h"
#include "core/domain/crypto/hex.h"
#include "core/transports/rungs/relay_backed_rung.h"
#include "core/transports/webrtc/ice.h"
#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::transports::webrtc {

namespace asio = boost::asio;

WebrtcTransport::WebrtcTransport(WebrtcEnv env, WebrtcSenderPrepare prepare, std::function<LocalIpv4()> local_ipv4)
    : env_(std::move(env)), prepare_(std::move(prepare)) {
  // Tested before the default is filled in: a caller that supplies its own peer builder is taken
  // to have a stack, while the built-in factory is paired with a real availability check.
  if (env_.build) {
    stack_present_ = [] { return true; };
  } else {
    env_.build = gst::gst_peer_factory();
    stack_present_ = &gst::gst_webrtc_available;
  }
  if (!local_ipv4) {
    local_ipv4 = [] { return lan::probe_local_ipv4(); };
  }
  reflexive_ = std::make_shared<ReflexiveCache>(std::move(local_ipv4));
  // The holds keep a reference to this clock, so env.clock must be set and must outlive them and
  // their tasks.
  holds_ = RelayHolds::create(*env_.clock, env_.timings);
}

namespace {

// A session's selected pair as its history reads it: "local/remote" types.
void remember_selected_pair(NamedMutex<CappedOrderedMap<std::string>>& pairs, ports::SessionId session,
                   const SelectedPair& pair) {
  // Keyed by the session in lowercase hex, the same key selected_pair_text looks up. A local
  // "relay" and a remote "host" are stored as "relay/host".
  pairs.with([&](CappedOrderedMap<std::string>& m) {
    m.insert(crypto::hex_lower(session), pair.local.type + "/" + pair.remote.type);
  });
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> WebrtcTransport::open_webrtc_receiver(
    std::shared_ptr<ports::ControlTransport> line, ports::SessionId session, std::shared_ptr<WebrtcRecvHandler> handler) {
  // The receive's history tells a relayed channel from a direct one by it.
  auto record_pair = [session, pairs = pairs_](const SelectedPair& pair) { remember_selected_pair(*pairs, session, pair); };
  co_return co_await webrtc::open_webrtc_receiver(env_, std::move(line), session, std::move(handler),
                                                  std::move(record_pair));
}

asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> WebrtcTransport::relay_backed_rung(
    std::shared_ptr<TransportProviderState>, std::shared_ptr<ports::ControlTransport> line, ports::SessionId session) {
  const WebrtcEnv& env = env_;
  // The attempt copies line and pairs but refers to this transport's env, so the transport must
  // outlive the rung. As a coroutine it also reads its captures from the closure, which must stay
  // alive until the attempt finishes.
  RelayAttempt attempt = [&env, line, session, pairs = pairs_](const RelayCredentialOutcome& outcome)
      -> asio::awaitable<Result<RelayAttemptOpen>> {
    std::vector<IceServer> servers = ice_servers_for_negotiation(outcome.relay, env.console);
    // Copied, not moved out of the capture, so the attempt can be run again with the same line.
    std::shared_ptr<ports::ControlTransport> attempt_line = line;
    const bool relay_only = ice_policy_from_env();
    auto peer = co_await webrtc::webrtc_establish(env, std::move(servers), std::move(attempt_line), session,
                                                  WebrtcRole::Offerer, relay_only);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    // The pair as the stack says now; else the last one it reported.
    std::optional<SelectedPair> pair = peer->pc->selected_pair();
    // A pair known now is written to the trace; the trace is asked only when the peer names none.
    // This has to happen before the peer is moved into the path below.
    if (pair && peer->trace) peer->trace->selected_pair(*pair);
    if (!pair && peer->trace) pair = peer->trace->selected();
    if (pair) remember_selected_pair(*pairs, session, *pair);
    co_return RelayAttemptOpen{std::make_shared<OpenedWebRtcPath>(OpenedWebRtcPath{std::move(*peer)}), std::move(pair)};
  };
  // An own reference for the rung, so the holds stay alive while it runs.
  std::shared_ptr<RelayHolds> holds = holds_;
  auto opened = co_await transports::relay_backed_rung(std::move(holds), session, std::move(attempt));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::move(opened->path);
}

asio::awaitable<std::optional<std::shared_ptr<RelayCredential>>> WebrtcTransport::await_relay_credential(
    std::shared_ptr<TransportProviderState>, ports::SessionId session) {
  // The result is engaged on every return: a missing relay shows as DirectOnly inside the outcome,
  // not as an empty optional.
  auto outcome = co_await holds_->await_credential(session);
  co_return std::make_shared<RelayCredential>(RelayCredential{std::move(outcome)});
}

std::vector<IceServer> WebrtcTransport::turn_servers_from_env(const std::optional<std::shared_ptr<RelayCredential>>& cred) {
  // An absent or null credential falls back to the configured servers. A credential that says
  // DirectOnly is kept as it is, so a refused mint does not turn into use of the configured relay.
  RelayChoice choice = UseConfigured{};
  if (cred && *cred) choice = (*cred)->outcome.relay;
  return ice_servers_for_negotiation(std::move(choice), env_.console);
}

asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> WebrtcTransport::webrtc_establish(
    std::vector<IceServer> servers, std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
    bool relay_only) {
  // Unlike the relay-backed rung, this touches no hold and records no selected pair; the caller
  // brings servers it has already chosen.
  auto peer = co_await webrtc::webrtc_establish(env_, std::move(servers), std::move(line), session, WebrtcRole::Offerer,
                                                relay_only);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_return std::make_shared<OpenedWebRtcPath>(OpenedWebRtcPath{std::move(*peer)});
}

void WebrtcTransport::relay_hold_event(std::shared_ptr<TransportProviderState>, ports::SessionId session) {
  // Gives the credential back but leaves the session bound; relay_hold_end is the call that
  // unbinds it.
  holds_->abandon(session);
}

std::shared_ptr<WebrtcLane> WebrtcTransport::webrtc_data_path(WebRtcRungState state) {
  if (!state.path) return nullptr;
  // Casting to milliseconds truncates: a limit of 1500 microseconds would become 1 ms.
  const auto answer = std::chrono::duration_cast<std::chrono::milliseconds>(state.answer_limit);
  return std::make_shared<SenderLane>(env_, state.path->peer, answer, prepare_);
}

asio::awaitable<std::optional<std::pair<std::string, std::string>>> WebrtcTransport::reflexive_cache() {
  co_return co_await reflexive_->probe(env_);
}

std::optional<std::pair<std::string, std::string>> WebrtcTransport::server_candidate() {
  // Without a usable stack no candidate is offered at all. With one, the address comes from the
  // cache without starting a probe, so this call need not be awaited.
  if (!stack_present_()) return std::nullopt;
  return std::pair{std::string(ports::kLaneServerP2p), reflexive_->address_without_probe()};
}

std::optional<std::string> WebrtcTransport::selected_pair_text(ports::SessionId session) const {
  return pairs_->with([&](const CappedOrderedMap<std::string>& m) -> std::optional<std::string> {
    // The text is copied out while the lock is held, since the found pointer may not be used after
    // it. A session with no recorded pair gives nullopt.
    if (const auto* p = m.find(crypto::hex_lower(session))) return *p;
    return std::nullopt;
  });
}

void WebrtcTransport::install_relay_minter(std::shared_ptr<wires::RelayMinter> minter, RuntimeHandle runtime) {
  RelayTaskSpawner spawn;
  // Tested before minter is moved below. With a null minter the spawner stays empty too, and
  // install then clears both.
  if (minter) spawn = runtime_spawner(std::move(runtime));
  holds_->install(std::move(minter), std::move(spawn));
}
void WebrtcTransport::relay_hold_bind(ports::SessionId session, std::array<std::uint8_t, 16> transfer_key,
                                      std::uint64_t bytes) {
  // Comes before the other hold calls for a session, which find the hold through this binding.
  // With a minter installed, awaiting an unbound session yields DirectOnly.
  holds_->bind(session, transfer_key, bytes);
}
void WebrtcTransport::relay_hold_request_early(ports::SessionId session, bool candidate) {
  holds_->request_early(session, candidate);
}
void WebrtcTransport::relay_hold_set_bytes(ports::SessionId session, std::uint64_t bytes) {
  holds_->set_bytes(session, bytes);
}
void WebrtcTransport::relay_hold_end(ports::SessionId session) { holds_->end(session); }

}  // namespace qv::transports::webrtc
