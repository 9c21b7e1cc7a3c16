#include "core/session/nearby_host/sibling_auth.h"

#include <fmt/format.h>

#include "core/domain/crypto/random.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_responder.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/ble_candidates_route.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::nearby {
namespace detail_sibling_auth {

// What the exchange proved, as the link's binding keeps it.
Status bind_from(session::CoreSession& core, std::string_view conn_id, KexOutcome& outcome, std::string_view tls_fp) {
  CertLinkBinding binding;
  binding.link_secret = std::move(outcome.session_key);
  binding.peer_key = outcome.peer_device_key;
  binding.peer_tls_fingerprint = sessions::decode_hex_key32(tls_fp).value_or(crypto::ByteArray<32>{});
  binding.peer_name = outcome.peer_name;
  binding.peer_type = outcome.peer_type;
  return bind_authenticated_ble_link(core, conn_id, identity::key_id_hex(outcome.peer_device_key), std::move(binding));
}

std::string cert_device_id(const wires::SessionHello& hello) {
  if (auto env = identity::decode_cert_envelope(hello.device_cert)) {
    if (auto body = identity::decode_cert_body(env->body)) return identity::key_id_hex(body->did);
  }
  return {};
}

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
  auto core = weak.lock();
  if (!core) co_return fail(ErrorKind::Internal, "core is closed");
  auto link = ble::session_ble_link(*core);
  if (!link) co_return fail(ErrorKind::Internal, "no BLE link");
  auto host = core_nearby_host(core);
  auto creds = host->local_kex_credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  auto wire = link->ble_conn_for_handle(conn_id);
  if (!wire) co_return fail(ErrorKind::Transport, "ble raw closed");
  KexInitiatorRequest kex;
  kex.wire = std::move(wire);
  kex.credentials = std::make_shared<const KexCredentials>(std::move(*creds));
  kex.session_id = crypto::random_array<16>();
  kex.trust = KexTrust{OwnAccountTrust{}};
  kex.clock = &link->clock();
  link.reset();
  core.reset();
  auto outcome = co_await run_same_account_kex_initiator(std::move(kex));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  const std::string answered = identity::key_id_hex(outcome->peer_device_key);
  if (answered != device_id) {
    co_return fail(ErrorKind::VerificationFailed, fmt::format("sibling auth: dialed {} but {} answered",
                                                              device_id.substr(0, 16), answered.substr(0, 16)));
  }
  core = weak.lock();
  if (!core) co_return fail(ErrorKind::Internal, "core is closed");
  const std::string fp = outcome->peer_tls_fingerprint;
  co_return bind_from(*core, conn_id, *outcome, fp);
}

boost::asio::awaitable<Status> answer_ble_link_auth(std::weak_ptr<session::CoreSession> weak, ble::LinkHandoff line,
                                                    std::string peer, wires::SessionHello hello) {
  (void)peer;
  auto core = weak.lock();
  if (!core) co_return Status{};
  auto link = ble::session_ble_link(*core);
  if (!link) co_return Status{};
  auto host = core_nearby_host(core);
  auto sid = sessions::decode_hex_id16(hello.session_id);
  if (!sid || hello.session_id.size() != 32) co_return fail(ErrorKind::Protocol, "sibling auth: bad session id in same-account hello");
  auto sender = host->resolve_hello_sender(hello);
  if (!sender) co_return fail(ErrorKind::Protocol, "sibling auth: cert verifies under neither our account nor a pinned friend");
  if (sender->kind == HelloSender::Kind::Friend) {
    log::debug(ble::kWireLog, "a friend's certificate hello on an unproven conn — no friend link is served here",
               {{"conn", line.conn_id.substr(0, 16)}});
    co_return Status{};
  }
  // Replays of a sibling's hello are refused within the receiver's window.
  for (const auto& rx : sessions::snapshot_receivers(*core)) {
    if (rx && rx->registries && !rx->registries->hello_window.check_and_record(*sid)) {
      co_return fail(ErrorKind::Protocol, "sibling auth: replayed same-account session-hello (C.1 replay cache)");
    }
    break;
  }
  const std::string device_id = cert_device_id(hello);
  if (host->is_revoked(device_id)) co_return fail(ErrorKind::Protocol, "sibling auth: device revoked on this account (Spec 2 §5)");
  if (tier_mismatch_reject(hello.tier, wires::PeerTier::SameAccount)) {
    co_return fail(ErrorKind::Protocol, fmt::format("sibling auth: hello names trust lane {} but it resolves as our own account",
                                                    *optional_tier_name(hello.tier)));
  }
  auto creds = host->local_kex_credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  auto wire = link->ble_conn_for_handle(line.conn_id);
  link.reset();
  if (!wire) co_return fail(ErrorKind::Transport, "ble raw closed");
  const std::string tls_fp = hello.tls_cert_fp;
  KexResponderRequest answer{std::move(wire), std::make_shared<const KexCredentials>(std::move(*creds)), *sid,
                             std::move(hello), KexTrust{OwnAccountTrust{}}};
  core.reset();
  auto outcome = co_await same_account_kex_responder(std::move(answer));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  core = weak.lock();
  if (!core) co_return Status{};
  Status bound = bind_from(*core, line.conn_id, *outcome, tls_fp);
  if (bound) {
    log::info(ble::kWireLog, "answered a BLE control-link authentication (cert KEX)",
              {{"peer", device_id.substr(0, 16)}, {"friend", false}});
  }
  co_return bound;
}

bool detail_sibling_auth::SiblingAuthArm::take_dialed_link(std::string_view conn_id, std::string_view peer_key,
                                                            std::shared_ptr<ble::BleRawConn>) {
  auto core = core_.lock();
  if (!core || !core->runtime()) return false;
  auto link = ble::session_ble_link(*core);
  if (!link) return false;
  const std::string device = link->resolve_ble_peer_id(peer_key);
  auto cls = core_nearby_host(core)->classify_device(device);
  if (!cls || *cls != kDeviceClassOwn || link->ble_conn_is_authenticated(conn_id)) return false;
  core->runtime()->spawn_tracked(core->tasks(), [](std::weak_ptr<session::CoreSession> weak, std::string conn,
                                                   std::string dev) -> boost::asio::awaitable<void> {
    Status proven = co_await sibling_auth_dial(std::move(weak), conn, dev);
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
