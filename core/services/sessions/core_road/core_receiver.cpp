#include "core/services/sessions/core_road/core_receiver.h"

#include "core/session/nearby_host/nearby_receive_route.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/clipboard/clip_session.h"
#include "core/services/clipboard/clip_staging.h"
#include "core/services/clipboard/clipboard_stores.h"

#include "core/domain/crypto/hex.h"
#include "core/identity/key_id.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/receive/off_group_release.h"
#include "core/services/nearby/webrtc/webrtc_migration.h"
#include "core/services/peer_wifi/service/receive_link.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/receiver/core_receive_history.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"

namespace qv::sessions {
namespace detail_core_receiver {

// The key material a start hands the data server; wiped when dropped.
struct StartKeys {
  crypto::Bytes tls_cert_der;
  crypto::SecretBytes tls_key_der;
  crypto::SecretBytes device_secret;
  crypto::Ed25519PublicKey device_public{};
};

struct StartPlan {
  StartKeys keys;
  SessionIdentity identity;
  std::optional<identity::IdentityState> state;
  std::shared_ptr<PairingService> pairing;
  std::shared_ptr<IncomingNearbyListener> nearby_listener;  // for the record; may be null
};

// The keys read from the key store (the device's, or the nearby device's),
// with the identity state, this device's session identity and the receiver
// identity read now.
template <class Material>
Result<StartPlan> plan_of(session::CoreSession& core, Material material) {
  StartPlan plan;
  plan.keys.tls_cert_der = std::move(material.tls_cert_der);
  plan.keys.tls_key_der = std::move(material.tls_key_der);
  plan.keys.device_secret = std::move(material.device_secret);
  plan.keys.device_public = material.device_public;
  plan.state = core.identity().get();
  auto identity = current_session_identity(core.identity_context());
  if (!identity) return std::unexpected(std::move(identity.error()));
  plan.identity = std::move(*identity);
  return plan;
}

// The core's revoked list, read at each hello. A receiver whose core is
// gone can no longer tell, so it counts every device as revoked rather than
// let in one the list named.
std::shared_ptr<RevokedDevices> core_revoked(session::CoreSession& core) {
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  return std::make_shared<RevokedDevices>([weak](const std::string& device_id) {
    auto c = weak.lock();
    if (!c) return true;
    return c->revoked_devices().with([&](const std::set<std::string>& ids) { return ids.contains(device_id); });
  });
}

// The receive loop's ties to the core: the session's negotiation in the
// core's guidance registry (its state, a sender's "path-switch", its end) and
// listener calls off the runtime's workers. Weak handles: a receiver never
// keeps the core's services or runtime alive.
ReceiveLoopHooks core_loop_hooks(session::CoreSession& core, std::shared_ptr<ReceiveListener> listener,
                                 std::string own_device_id) {
  std::weak_ptr<SessionServices> services = session_services(core);
  std::weak_ptr<SafeRuntime> runtime = core.runtime();
  ReceiveLoopHooks hooks;
  hooks.negotiation_state = [services](const std::string& id) {
    auto s = services.lock();
    return s ? s->guidance().guidance_state_of(id).value_or(NegotiationState::Open) : NegotiationState::Open;
  };
  std::weak_ptr<ReceiveListener> weak_listener = listener;
  hooks.path_switch = [services, weak_listener](const wires::PathSwitch& line) {
    auto s = services.lock();
    if (!s) return;
    auto sink = std::make_shared<std::function<void(std::string, GuidedStep)>>(
        [weak_listener](std::string id, GuidedStep step) {
          if (auto l = weak_listener.lock()) l->on_guided_step(std::move(id), step);
        });
    s->guidance().attach_step_sink(line.session_id, std::nullopt, std::nullopt, std::move(sink));
    s->guidance().apply_inbound_switch(line.session_id, line);
  };
  // A direct Wi-Fi link the sender asks for lives as long as its receive.
  auto groups = std::make_shared<peer_wifi::ReceiveLinkHolds>();
  hooks.negotiation_ended = [services, groups](const std::string& id, bool ended_well) {
    groups->release(id);
    if (auto s = services.lock()) s->guidance().guidance_negotiation_ended(id, ended_well);
  };
  hooks.release_group_hold = [groups](const std::string& id) { groups->release(id); };
  hooks.peer_wifi_link = [groups, own = std::move(own_device_id)](PeerWifiOffer offer) -> boost::asio::awaitable<void> {
    peer_wifi::ReceiveLinkRequest request;
    request.local_device_id = own;
    request.peer_device_id = std::move(offer.peer_device_id);
    std::copy(offer.session.begin(), offer.session.end(), request.session_id.begin());
    request.peer_adv = std::move(offer.peer_adv);
    request.anchor = std::move(offer.anchor);
    request.env = offer.env;
    auto held = co_await peer_wifi::serve_peer_wifi_link(std::move(request));
    if (!held) co_return;
    groups->keep(offer.session_id, std::move(*held));
    // Blocks that arrive from off the group mean the sender found a better
    // road: the group goes then, not at the end of the receive.
    if (offer.watch_block_sources && offer.env.table) {
      offer.watch_block_sources([groups, table = offer.env.table, id = offer.session_id](const boost::asio::ip::address& from) {
        return nearby::group_hold_release(*groups, *table, id, from) || !groups->holds(id);
      });
    }
  };
  hooks.peer_wifi_env = [services]() -> peer_wifi::PeerWifiEnv {
    auto s = services.lock();
    auto host = s ? s->nearby_host().with([](auto& h) { return h; }) : nullptr;
    return host ? host->peer_wifi_env() : peer_wifi::PeerWifiEnv{};
  };
  hooks.client_call = [runtime](std::move_only_function<void()> call) -> boost::asio::awaitable<void> {
    if (auto rt = runtime.lock()) {
      co_await rt->run_client_callback(std::move(call));
    } else {
      call();
    }
  };
  return hooks;
}

Result<std::unique_ptr<CoreReceiver>> start_planned(session::CoreSession& core, std::shared_ptr<ReceiveListener> listener,
                                                    ReceiverOptions options, StartPlan plan) {
  auto folder = session::download_dir(core);
  if (!folder) return fail(ErrorKind::Io, "no download folder set");

  auto admission = std::make_shared<AdmissionContext>();
  if (plan.state) {
    admission->account_id = plan.state->account_id.text();
    admission->own_cert = plan.state->self_cert;
    admission->account_public_key = plan.state->account_public;
  }
  admission->own_tls_fingerprint = plan.identity.tls_fingerprint_hex();
  admission->own_signing_key = std::move(plan.keys.device_secret);
  admission->own_device_public_key = plan.keys.device_public;
  admission->revoked = core_revoked(core);
  admission->download_dir = *folder;
  admission->current_download_dir = [weak = core.weak_from_this(), started = *folder]() {
    auto c = weak.lock();
    return (c ? session::download_dir(*c) : std::nullopt).value_or(started);
  };
  admission->free_space = std::move(options.free_space);
  admission->listener = listener;
  admission->make_history = core_receive_history(core);
  admission->bounds = options.bounds.value_or(core.session_timeouts());
  admission->clock = &core.clock();
  admission->loop_hooks = core_loop_hooks(core, listener, identity::key_id_hex(plan.keys.device_public));
  // A sender may move a LAN receive onto a data channel mid-session: the
  // channel's blocks go to the data server's own session.
  admission->midsession_webrtc = [transports = core.transport_provider(), weak = std::weak_ptr<AdmissionContext>(admission)](
                                     const transfer::SessionIdBytes& sid) -> MidsessionWebrtcAnswer {
    auto ctx = weak.lock();
    if (!ctx || !ctx->data) return {};
    return nearby::lan_webrtc_migration(transports, ctx->data->upload_tables(), sid, ctx->listener,
                                        ctx->loop_hooks.release_group_hold);
  };
  if (auto self = core.weak_from_this().lock()) {
    auto host = nearby::core_nearby_host(self);
    // Siblings' certificate key exchanges are served by the same-account accept.
    if (plan.state) admission->kex_route = nearby::same_account_kex_route(host, admission);
    // Siblings' clipboard connections.
    if (plan.state) admission->clipboard_route = clipboard::clipboard_conn_route(self);
    // A fetched clip's files are staged for the clipboard.
    if (plan.state) {
      admission->receive_override =
          std::make_shared<clipboard::ClipStagingSink>(core.clipboard().shared_service(), core.clock());
    }
    // Paired and quick-share peers reach the nearby receive driver and session.
    admission->nearby_route = nearby::nearby_candidates_route(host, admission);
    admission->certless_route = nearby::certless_hello_route(host, admission);
  }

  ReceiverStartInputs in;
  in.executor = core.runtime()->executor();
  in.transports = core.transport_provider();
  in.tls_cert_der = std::move(plan.keys.tls_cert_der);
  in.tls_key_der = std::move(plan.keys.tls_key_der);
  in.bind_ip = options.bind_ip;
  in.data_port = options.data_port;
  in.control_port = options.control_port;
  in.admission = admission;
  in.pairing = plan.pairing;
  auto handle = sessions::start_receiver(std::move(in));
  if (!handle) return std::unexpected(std::move(handle.error()));

  auto context = std::make_shared<ReceiverContext>();
  context->admission = admission;
  context->registries = (*handle)->registries();
  context->health = (*handle)->health();
  context->generation = std::make_shared<IdentityGeneration>(std::move(plan.identity));
  context->data_server = (*handle)->data_server();
  context->listener = listener;
  context->download_dir = *folder;
  context->history_path = core.data_dir() / "transfer_history.json";
  register_receiver(core, context);
  return std::make_unique<CoreReceiver>(std::move(*handle), std::move(context));
}

NearbyReceiverRecord record_of(const CoreReceiver& rx, std::shared_ptr<IncomingNearbyListener> nearby_listener) {
  NearbyReceiverRecord r;
  r.listener = rx.context()->listener;
  r.nearby_listener = std::move(nearby_listener);
  r.download_dir = rx.context()->download_dir;
  r.control_addr = rx.control_addr();
  r.shutdown = rx.shutdown_flag();
  r.registries = rx.context()->registries;
  r.receiver = rx.context();
  return r;
}

// The account variant's plan: the roster and the receiver identity are read
// before anything is bound, so a start that cannot have them leaves no port
// behind (and stops no receiver it was to replace).
Result<StartPlan> account_plan(session::CoreSession& core) {
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return std::unexpected(std::move(material.error()));
  auto planned = plan_of(core, std::move(*material));
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!core.roster()) return fail(ErrorKind::NoAccount);
  if (auto rid = receiver_identity(core)) planned->pairing = std::move(rid->pairing);
  return planned;
}

Result<std::unique_ptr<CoreReceiver>> start_account_planned(session::CoreSession& core,
                                                            std::shared_ptr<ReceiveListener> listener,
                                                            ReceiverOptions options, StartPlan plan) {
  auto services = session_services(core);
  auto rx = start_planned(core, listener, std::move(options), std::move(plan));
  if (!rx) return rx;
  auto nearby = services->incoming_nearby_listener().with([](const auto& l) { return l; });
  if (nearby) services->nearby_receiver().install(record_of(**rx, std::move(nearby)));
  return rx;
}

}  // namespace detail_core_receiver

Result<std::unique_ptr<CoreReceiver>> start_receiver(session::CoreSession& core, std::shared_ptr<ReceiveListener> listener,
                                                     ReceiverOptions options) {
  using namespace detail_core_receiver;
  auto plan = account_plan(core);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return start_account_planned(core, std::move(listener), std::move(options), std::move(*plan));
}

Result<std::unique_ptr<CoreReceiver>> replace_with_account_receiver(session::CoreSession& core,
                                                                    std::unique_ptr<CoreReceiver>& nearby_only,
                                                                    std::shared_ptr<ReceiveListener> listener,
                                                                    ReceiverOptions options) {
  using namespace detail_core_receiver;
  auto plan = account_plan(core);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto held = std::move(nearby_only)) held->stop_and_release();
  return start_account_planned(core, std::move(listener), std::move(options), std::move(*plan));
}

Result<std::unique_ptr<CoreReceiver>> start_nearby_only_receiver(session::CoreSession& core,
                                                                 std::shared_ptr<ReceiveListener> listener,
                                                                 std::shared_ptr<IncomingNearbyListener> nearby_listener,
                                                                 ReceiverOptions options) {
  using namespace detail_core_receiver;
  auto services = session_services(core);
  // Checked before anything is read or bound; the claim below decides a race.
  if (services->nearby_receiver().running()) {
    return std::unexpected(session_error_into_core(SessionError(SessionErrorKind::NearbyReceiverRunning)));
  }
  auto nearby = identity::keystore_nearby_identity(core.keystore());
  if (!nearby) return std::unexpected(std::move(nearby.error()));
  auto planned = plan_of(core, std::move(*nearby));
  if (!planned) return std::unexpected(std::move(planned.error()));
  StartPlan plan = std::move(*planned);
  if (auto rid = receiver_identity(core)) plan.pairing = std::move(rid->pairing);

  auto rx = start_planned(core, listener, std::move(options), std::move(plan));
  if (!rx) return rx;
  // A second start racing this one: the later claim loses and its receiver stops.
  if (auto claimed = services->nearby_receiver().claim(record_of(**rx, std::move(nearby_listener))); !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  return rx;
}

void stop_receiver(std::unique_ptr<CoreReceiver>& slot) {
  auto held = std::move(slot);
  if (held) held->stop();
}

Result<NearbyReceiverContext> nearby_receiver_context(session::CoreSession& core) {
  auto record = session_services(core)->nearby_receiver().record();
  if (!record) return std::unexpected(std::move(record.error()));
  auto identity = current_session_identity(core.identity_context());
  if (!identity) return std::unexpected(std::move(identity.error()));
  NearbyReceiverContext out{std::move(*record), std::move(*identity), std::nullopt};
  if (auto account = core.identity().current_account_id()) out.account_id = account->text();
  return out;
}

}  // namespace qv::sessions
