/*
 * Gathers the inputs of an advert engine from the session, the key store and the platform into one
 * configuration. Checks run from account to key store to socket: a missing account id or
 * certificate is an error, missing key material or fingerprint is a quiet none, and a failed
 * socket passes its own error on. The two callbacks left in the configuration read live state when
 * they are called.
 */
#include "core/session/discovery/account_lane_start.h"

#include "core/domain/lan_ports.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/platform/net_cost/net_cost.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/wires/lan_discovery/discovery_socket.h"
#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::session {

Result<std::optional<discovery::AdvertEngineConfig>> account_lane_config(
    CoreSession& core, std::shared_ptr<discovery::LanDiscoveryListener> sink) {
  auto account_id = core.identity().current_account_id();
  if (!account_id) return fail(ErrorKind::NoAccount, "no account");
  auto cert = core.identity().current_self_cert();
  if (!cert) return fail(ErrorKind::NoAccount, "no account");
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return std::optional<discovery::AdvertEngineConfig>{};
  auto fingerprint = identity::tls_cert_fingerprint_hex(core.keystore());
  if (!fingerprint) return std::optional<discovery::AdvertEngineConfig>{};
  // Opened last, so that none of the earlier returns comes after a socket was opened.
  auto socket = lan::lan_discovery_socket(lan::kDiscoveryPort, lan::probing_interface_source(), true);
  if (!socket) return std::unexpected(std::move(socket.error()));

  discovery::AdvertEngineConfig c;
  c.identity.account_id = account_id->text();
  c.identity.fingerprint = std::move(*fingerprint);
  c.identity.cert = std::make_shared<discovery::AdvertCertCell>("advert cert cell lock", std::move(*cert));
  c.identity.account_key = material->account_public;
  c.identity.signing_seed = std::make_shared<const crypto::SecretBytes>(std::move(material->device_secret));
  c.timings = core.discovery_timings();
  c.control_port = lan::kControlPort;
  c.discovery_port = lan::kDiscoveryPort;
  c.socket = std::move(*socket);
  c.sink = std::move(sink);
  c.net_cost = [] { return static_cast<std::uint8_t>(platform::current_network_cost()); };
  // The dark beacon's tags are not computed on this build, so it never emits
  // and the multicast leg always goes out; the gate still logs its decision.
  auto gate = std::make_shared<discovery::MulticastGate>();
  // The callback outlives this call, so it takes the session weakly and the gate by shared
  // pointer: the configuration does not keep the session alive, and copies of the callback ask the
  // same gate.
  const std::weak_ptr<CoreSession> weak = core.weak_from_this();
  c.multicast_withheld = [gate, weak] {
    auto session = weak.lock();
    if (!session) return gate->withheld(false, false, false);
    auto routing = nearby::session_nearby_routing_if_made(*session);
    // A session without a routing counts as not visible.
    return gate->withheld(true, routing && routing->nearby_visible_now(), false);
  };
  return std::optional<discovery::AdvertEngineConfig>(std::move(c));
}

}  // namespace qv::session
