// qv-peer's command line:
//
//   qv-peer provision DIR NAME
//   qv-peer join DIR_FROM DIR_TO NAME
//   qv-peer receive DIR [--download D] [--data-port N] [--control-port N] [--bind IP]
//                   [--awdl-medium M [--awdl-ip IP] [--awdl-data-port N]] [--server URL [--ca FILE]]
//                   [--flip-channel-message N | --close-channel-message N]
//   qv-peer send DIR (--to DEVICE_ID | --addr HOST:PORT | --awdl-medium M [--awdl-ip IP])
//                [--data-port N] [--find-timeout-ms N] [--silence-ms N] [--server URL [--ca FILE]] FILE...
//   qv-peer wifi-link DIR (--listen IP:PORT | --dial IP:PORT) --group-ns NS --group-if IF
//                     --wifi-medium M [--wifi-caps FLAGS] [--wifi-refuse-joins-after N] [--wifi-auto-consent]
//                     [--awdl-medium M [--awdl-ip IP]]
//
// The port options let tests choose their own ports (the product's ports
// otherwise); a send's --data-port is the receiver's data port.
//
// --server names the signalling server (--ca a certificate the connection
// also trusts): a receiver connects to it at start, so lanes its own devices
// open through the relay are served; a sender stores it and runs the ladder
// at once with --to, without waiting to see the device on the LAN, so the
// server rung opens on demand.
//
// --awdl-medium runs the simulated AWDL platform on the advert folder M,
// listening on --awdl-ip (127.0.0.1 by default): a receiver serves the lanes
// of every link into its own listeners (data lanes to --awdl-data-port when
// given), a sender sends through the AWDL bridge alone; a wifi-link hands the
// platform and a bridge to the formation, which arms it when both adverts
// name AWDL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/socket_endpoint.h"

namespace qv::peer {

struct AwdlArgs {
  std::filesystem::path medium;
  std::string ip = "127.0.0.1";
};

struct ReceiveArgs {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> download_dir;
  std::string bind_ip = "0.0.0.0";
  std::optional<std::uint16_t> data_port;
  std::optional<std::uint16_t> control_port;
  std::optional<AwdlArgs> awdl;
  std::optional<std::uint16_t> awdl_data_port;  // where data lanes go; the receiver's own otherwise
  std::optional<std::string> server;
  std::optional<std::filesystem::path> ca;
  // --flip-channel-message N: the Nth message its data channels take in
  // arrives with one bit flipped; --close-channel-message N: it is lost and
  // its channel closed (peer_flip_channel.h).
  std::optional<std::uint32_t> flip_channel_message;
  std::optional<std::uint32_t> close_channel_message;
};

struct SendArgs {
  std::filesystem::path data_dir;
  std::optional<std::string> to_device_id;       // found by nearby discovery, reached over the send ladder
  std::optional<ports::SocketEndpoint> addr;      // or dialled as given
  std::optional<AwdlArgs> awdl;                   // or through the AWDL bridge
  std::optional<std::uint16_t> peer_data_port;
  std::uint32_t find_timeout_ms = 15'000;
  // How long a silent LAN data connection or WebRTC data path, and then the
  // receiver's answer with its committed offset, are waited for (the system's
  // bounds otherwise): tests that cut a carrier end the send without waiting a minute.
  std::optional<std::uint32_t> silence_ms;
  std::optional<std::string> server;
  std::optional<std::filesystem::path> ca;
  std::vector<std::filesystem::path> files;
};

// A direct Wi-Fi formation with one device of this account over the
// simulated veth platform: the group is the veth IF of namespace NS, the
// medium folder M is shared with the peer; FLAGS as QV_PEER_WIFI_SIM names them.
struct WifiLinkArgs {
  std::filesystem::path data_dir;
  std::optional<ports::SocketEndpoint> listen;  // answers the handshake
  std::optional<ports::SocketEndpoint> dial;    // opens it
  std::string group_ns;
  std::string group_if;
  std::filesystem::path medium;
  std::string caps = "can_host_ap,can_join_ap,hosts_dhcp,link_local,can_join_static_addressing";
  std::optional<std::uint32_t> refuse_joins_after;  // the platform refuses joins after this many
  bool auto_consent = false;                         // every question answered yes as it is asked
  std::optional<std::uint32_t> liveness_ms;          // how often a held group asks after the peer
  std::optional<AwdlArgs> awdl;                      // the simulated AWDL platform, for the AWDL role
};

// provision and join are handed on to the provisioning verbs as they are.
struct ProvisionArgs {};

using PeerArgs = std::variant<ProvisionArgs, ReceiveArgs, SendArgs, WifiLinkArgs>;

// The parsed command line, or the reason it is wrong (one line).
std::variant<PeerArgs, std::string> parse_peer_args(const std::vector<std::string>& argv);

inline constexpr const char* kPeerUsage =
    "usage: qv-peer provision DIR NAME | join DIR_FROM DIR_TO NAME\n"
    "       qv-peer receive DIR [--download D] [--data-port N] [--control-port N] [--bind IP]\n"
    "                       [--awdl-medium M [--awdl-ip IP] [--awdl-data-port N]] [--server URL [--ca FILE]]\n"
    "       qv-peer send DIR (--to DEVICE_ID | --addr HOST:PORT | --awdl-medium M [--awdl-ip IP])\n"
    "                    [--data-port N] [--find-timeout-ms N] [--silence-ms N] [--server URL [--ca FILE]] FILE...\n"
    "       qv-peer wifi-link DIR (--listen IP:PORT | --dial IP:PORT) --group-ns NS --group-if IF\n"
    "                         --wifi-medium M [--wifi-caps FLAGS] [--wifi-refuse-joins-after N]\n"
    "                         [--wifi-auto-consent] [--awdl-medium M [--awdl-ip IP]]\n";

}  // namespace qv::peer
