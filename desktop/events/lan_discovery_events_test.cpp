// The LAN discovery's "onPeerAppeared" payload and when a peer is shown.
#include "desktop/events/lan_discovery_events.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"

namespace qv::desktop {
namespace lan_discovery_events_test_detail {

TEST(LanPeerAppeared, ShowsOnlyWellFormedIdsWithReadableCertificates) {
  const auto account = crypto::generate_ed25519_keypair();
  const auto device = crypto::generate_ed25519_keypair();
  const auto cert = identity::sign_device_cert(
      {.v = 1, .aid = account.public_key, .did = device.public_key, .name = "Desk", .type = "desktop", .enrolled = 7},
      account.seed.key());
  const std::string id = identity::key_id_hex(device.public_key);
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string device_id;
    crypto::Bytes body;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"a member", id, cert.body, true},
      {"upper-case hex passes", upper, cert.body, true},
      {"63 characters", id.substr(1), cert.body, false},
      {"65 characters", id + "0", cert.body, false},
      {"a non-hex character", "g" + id.substr(1), cert.body, false},
      {"a certificate that does not read", id, crypto::Bytes{0xff}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discovery::AccountLanePeer peer;
    peer.device_id = c.device_id;
    peer.cert_body = c.body;
    peer.control_addr = {"10.77.0.2", 53318, false};
    peer.discovery_addr = {"10.77.0.2", 53317, false};
    const auto payload = lan_peer_appeared_payload(peer, nullptr);
    ASSERT_EQ(payload.has_value(), c.shown);
    if (!payload) continue;
    EXPECT_TRUE(payload->starts_with(R"({"deviceId":")" + c.device_id + R"(","controlAddr":"10.77.0.2:53318","cert":{)"))
        << *payload;
    EXPECT_NE(payload->find(R"("isSelf":false)"), std::string::npos) << *payload;
    EXPECT_NE(payload->find(R"("deviceId":")" + id + R"(")"), std::string::npos) << *payload;
  }
  discovery::LanSocketAddr v6{"fe80::1", 53318, true};
  EXPECT_EQ(discovery::lan_socket_addr_text(v6), "[fe80::1]:53318");
}

}  // namespace lan_discovery_events_test_detail
}  // namespace qv::desktop
