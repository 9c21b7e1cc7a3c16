// What the account lane reports about the other devices of this account it
// hears on the LAN, and the listener it reports to.
#pragma once

#include <cstdint>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::discovery {

// An IP address with a port; IPv6 addresses without brackets.
struct LanSocketAddr {
  std::string ip;
  std::uint16_t port = 0;
  bool v6 = false;
  friend bool operator==(const LanSocketAddr&, const LanSocketAddr&) = default;
};

// "192.168.1.20:53318", "[fe80::1]:53318".
std::string lan_socket_addr_text(const LanSocketAddr& a);

struct AccountLanePeer {
  std::string device_id;  // lowercase hex SHA-256 of the certificate's device key
  crypto::Bytes cert_body;
  crypto::Ed25519Signature cert_signature{};
  LanSocketAddr control_addr;    // the advert's source address, control port
  LanSocketAddr discovery_addr;  // the same address, discovery port
};

// Called on the account-lane receiver's thread (on_discovery_stopped also on
// the sender's). Implementations must not block for long.
class LanDiscoveryListener {
 public:
  virtual ~LanDiscoveryListener() = default;
  virtual void on_peer_appeared(const AccountLanePeer& peer) = 0;
  virtual void on_peer_lost(const std::string& device_id) = 0;
  virtual void on_discovery_stopped(const QvError& error) = 0;
};

}  // namespace qv::discovery
