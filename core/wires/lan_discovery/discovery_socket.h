// The UDP socket every LAN discovery exchange travels over: an IPv4 socket
// bound to 0.0.0.0 at a service port and joined to the multicast group, plus
// an optional second socket bound to this device's LAN interface address that
// carries unicast sends (so a unicast supplement leaves from the LAN address).
//
// The object is re-created in place by restart() after a network change or a
// run of failures, while every holder keeps its handle. Shared
// (std::shared_ptr): the last reference closes both sockets, releasing their
// pins first.
//
// Thread-safe. Sends and receives hold the read side of the slot they use, so
// a sender and a receiver share one object; restart() holds the main slot's
// write lock for the whole re-create (lock order: main, then send).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/domain/error.h"

namespace qv::lan {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// This device's current LAN IPv4 address, or none. Asked once at creation and
// once at every restart; must be callable from any thread.
using InterfaceSource = std::function<std::optional<Ipv4Bytes>()>;

// "10.77.0.1".
std::string ipv4_text(const Ipv4Bytes& a);
// Parses dotted-quad IPv4 text; none otherwise.
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);

// Where a datagram came from: the address as text (IPv6 without brackets) and
// the source port.
struct DatagramSource {
  std::string ip;
  std::uint16_t port = 0;
  bool v6 = false;
};

struct Datagram {
  std::vector<std::uint8_t> bytes;
  DatagramSource source;
};

enum class RestartOutcome : std::uint8_t {
  Recreated,
  NoUsableNetworkYet,  // join, send-interface or blocking step failed: retry later
  Failed,              // create, reuse-address or bind failed
};

struct RestartResult {
  RestartOutcome outcome = RestartOutcome::Recreated;
  std::optional<QvError> error;
};

class DiscoverySocket {
 public:
  ~DiscoverySocket();
  DiscoverySocket(const DiscoverySocket&) = delete;
  DiscoverySocket& operator=(const DiscoverySocket&) = delete;

  // One datagram to the group at the object's port. Transport "send multicast: {}",
  // or "discovery socket is being re-created" while the main slot is empty.
  Status send_multicast(const std::vector<std::uint8_t>& bytes);
  // One datagram to `ip` (IPv4 or IPv6 text) at the object's port, through the
  // send socket when there is one, else the main socket.
  // Transport "send unicast advert to {}: {}" or "discovery socket is being re-created".
  Status send_unicast(const std::vector<std::uint8_t>& bytes, const std::string& ip);
  // Waits up to `timeout_ms` for one datagram; none when nothing came in time.
  // Blocks the calling thread: never call it on a runtime worker.
  // Transport "set read timeout: {}", "recv: {}", "discovery socket is being re-created".
  Result<std::optional<Datagram>> recv(std::uint64_t timeout_ms);
  // Re-creates both sockets with the interface the source gives now.
  RestartResult restart();

  std::uint16_t port() const { return port_; }
  // The port the send socket is bound to (0 when there is none); for tests.
  std::uint16_t send_socket_port() const;

 private:
  friend Result<std::shared_ptr<DiscoverySocket>> lan_discovery_socket(std::uint16_t, InterfaceSource, bool);
  struct SocketRecord {
    int fd = -1;
    bool pinned = false;
  };
  DiscoverySocket(std::uint16_t port, InterfaceSource source, bool tolerant_join);
  static void close_record(std::optional<SocketRecord>& r);

  std::uint16_t port_;
  InterfaceSource source_;
  bool tolerant_join_;
  Ipv4Bytes group_{};
  mutable std::shared_mutex main_mu_;
  std::optional<SocketRecord> main_;
  mutable std::shared_mutex send_mu_;
  std::optional<SocketRecord> send_;
};

// Opens the object on `port` (53317 with a tolerated join; 53319 and 53320
// with a refused join fatal). A failure of the main socket is returned as
// Transport; a failure of the send socket only leaves it absent.
Result<std::shared_ptr<DiscoverySocket>> lan_discovery_socket(std::uint16_t port, InterfaceSource source,
                                                             bool tolerant_join);

}  // namespace qv::lan
