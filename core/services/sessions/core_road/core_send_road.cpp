#include "core/services/sessions/core_road/core_send_road.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/sessions/guidance/service/path_pick.h"
#include "core/services/sessions/guidance/service/session_probe_context.h"
#include "core/wires/lan_discovery/local_ipv4.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/sender/send_start.h"
#include "core/session/core_session.h"
#include "core/transports/lan/control_net.h"

namespace qv::sessions {
namespace detail_core_send_road {

class CoreLanDialer final : public ControlDialer {
 public:
  explicit CoreLanDialer(std::chrono::milliseconds connect) { timeouts_.connect = connect; }
  boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial(ports::SocketEndpoint addr) override {
    const lan::LanControlDialer dialer(timeouts_);
    auto line = co_await dialer.dial_control_transport(addr);
    if (!line) co_return std::unexpected(std::move(line.error()));
    co_return std::shared_ptr<ports::ControlTransport>(std::move(*line));
  }

 private:
  lan::LanTimeouts timeouts_{};
};

// The handshake's data path, from the core's transfer observer.
class ObserverConnector final : public DataConnector {
 public:
  explicit ObserverConnector(std::shared_ptr<TransferObserver> observer) : observer_(std::move(observer)) {}
  Result<std::shared_ptr<ports::DataPath>> connect(std::string peer_tls_fingerprint, std::string base_url) override {
    auto path = observer_->make_data_path(std::move(base_url), std::move(peer_tls_fingerprint), false);
    if (!path) return fail(ErrorKind::Internal, "transfer observer made no data path");
    return path;
  }

 private:
  std::shared_ptr<TransferObserver> observer_;
};

ports::SocketEndpoint data_addr_of(const LanSendTarget& target) {
  return ports::SocketEndpoint(target.control_addr.address(), target.data_port);
}

}  // namespace detail_core_send_road

Result<LanSendTarget> lan_send_target_of(std::string_view lan_control_addr, std::optional<std::string> device_id) {
  auto addr = nearby::parse_candidate_addr(lan_control_addr);
  if (!addr) return fail(ErrorKind::InvalidArgument, "bad LAN control address: " + std::string(lan_control_addr));
  LanSendTarget t;
  t.control_addr = *addr;
  t.expected_device_id = std::move(device_id);
  return t;
}

Result<SendPathChoice> settle_send_path(session::CoreSession& core, const CertHandshakeOutcome& outcome,
                                        const LanSendTarget& target, const SendRoadOptions& options) {
  guidance::PathPickRequest pick;
  pick.session_id = outcome.session_id;
  // This device's own LAN candidate, as a receiver offers its own.
  if (auto ip = lan::probe_local_ipv4()) {
    pick.local_candidates.push_back(wires::Candidate{
        "lan-host", nearby::candidate_addr_text(ports::SocketEndpoint(boost::asio::ip::address_v4(*ip), lan::kControlPort))});
  }
  pick.anchor = nearby::AnchorRung::Lan;
  pick.control = outcome.control;
  pick.control_wire = outcome.control;
  pick.carry = guidance::new_pick_carry();
  pick.probe_context = guidance::session_probe_context(outcome.session_id, outcome.session_key, options.timeouts);
  pick.probe_context.data_port = target.data_port;
  auto services = session_services(core);
  pick.registry = &services->guidance();
  pick.timeouts = options.timeouts;
  auto picked = core.runtime()->block_on(guidance::guidance_pick_path(std::move(pick)));
  if (!picked || !std::holds_alternative<guidance::LanDirectOutcome>(*picked)) {
    // No send follows, so nothing else would end the negotiation the pick
    // opened in the registry.
    services->guidance().forget_negotiation(crypto::hex_lower(outcome.session_id));
  }
  if (!picked) return std::unexpected(std::move(picked.error()));
  if (auto* lan_direct = std::get_if<guidance::LanDirectOutcome>(&*picked)) {
    // The session keeps the handshake's line as its control line; the probe's
    // own connection has done its work.
    return SendPathChoice{lan_direct->confirmed.data_addr};
  }
  if (std::holds_alternative<guidance::UnknownPeerOutcome>(*picked)) {
    return fail(ErrorKind::Protocol, "the peer does not know this device (unknown-peer)");
  }
  return fail(ErrorKind::Transport, "no local data path: this send can only take the LAN");
}

Result<SendSessionHandle> open_lan_send_session(session::CoreSession& core, const LanSendTarget& target,
                                                std::shared_ptr<SendListener> listener, SendRoadOptions options) {
  using namespace detail_core_send_road;
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return std::unexpected(std::move(material.error()));
  auto state = core.identity().get();
  if (!state) return fail(ErrorKind::NoAccount);
  auto services = session_services(core);
  SendCore& send = services->send_core();

  CertHandshakeRequest req;
  req.own_cert = state->self_cert;
  req.own_signing_key = std::move(material->device_secret);
  req.own_device_key = material->device_public;
  req.own_tls_fingerprint = crypto::hex_lower(crypto::sha256_digest(material->tls_cert_der));
  req.expected_account_key = state->account_public;
  req.peer_control_addr = target.control_addr;
  req.peer_data_addr = data_addr_of(target);
  req.dialer = options.dialer ? options.dialer : std::make_shared<CoreLanDialer>(options.dial_timeout);
  req.connector = std::make_shared<ObserverConnector>(send.observer);
  req.timeouts = options.timeouts;
  const ports::SocketEndpoint handshake_data_addr = req.peer_data_addr;
  auto outcome = core.runtime()->block_on(sender_handshake(std::move(req)));
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  if (target.expected_device_id && outcome->peer_device_id != *target.expected_device_id) {
    return fail(ErrorKind::CertInvalid, "peer device id does not match the expected device");
  }
  auto path = options.path_settled ? Result<SendPathChoice>(SendPathChoice{handshake_data_addr})
                                   : settle_send_path(core, *outcome, target, options);
  if (!path) return std::unexpected(std::move(path.error()));
  if (path->data_addr != handshake_data_addr) {
    // Another data address than the handshake's: the session makes its data
    // path there instead.
    outcome->data.reset();
    outcome->data_base_url.clear();
  }
  return new_sender_session(send, std::move(*outcome), std::move(listener), path->data_addr);
}

bool lan_control_line_never_opened(const QvError& e) {
  return e.kind == ErrorKind::Transport && e.text.starts_with("connect control ");
}

Result<std::vector<SendFile>> describe_send_files(const std::vector<std::filesystem::path>& paths,
                                                  std::uint32_t block_size) {
  auto metas = transfer::file_metas_of(paths, block_size);
  if (!metas) return std::unexpected(std::move(metas.error()));
  std::vector<SendFile> out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) out.push_back(SendFile{std::move((*metas)[i]), paths[i]});
  return out;
}

Status start_core_transfer(session::CoreSession& core, const SendSessionHandle& handle, CoreTransferRequest request) {
  auto services = session_services(core);
  StartRequest start;
  start.core = &services->send_core();
  start.handle = &handle;
  start.manifest = std::move(request.manifest);
  start.peer_account_id = std::move(request.peer_account_id);
  start.message_text = std::move(request.message_text);
  start.keep_for_retry = request.keep_for_retry;
  start.resumes = request.resumes;
  return start_transfer_blocking(std::move(start));
}

}  // namespace qv::sessions
