// Tests and benches only: the internet road of two devices that share no
// network, on the netns_internet fixture: both coturns in host s, the test
// account server brought into a and b, two registered devices of one
// account, B's receiver, and qv-peer sends from a.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/netns_internet.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/qv-peer/peer_server_relays.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/source_tree.h"
#include "testing/turn_server.h"

namespace qv::testing::peer_e2e {

inline constexpr std::string_view kTurnSecret = "internet-road-turn-secret";
inline constexpr std::string_view kMintPath = "/api/v1/turn/credentials";

// Both coturns in s (the secret one the server mints for, the configured one
// of QV_WEBRTC_TURN_*), the test account server brought into a and b, two
// devices of one account registered on it, and B's receiver: where every send
// here starts. `mint_status` and `shared_status` are injected answers to the
// mint and the shared GET; `program` the qv-peer to run; `rx_host` where B's
// receiver runs (none: host b).
struct Road {
  std::string program;
  std::unique_ptr<TurnServer> turn, configured;
  std::unique_ptr<TestAccountServer> server;
  std::vector<std::unique_ptr<TcpRelay>> relays;
  std::string url, ca;
  std::filesystem::path a, download;
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<PeerProcess> rx;
  std::string rx_id;
};

inline std::expected<Road, std::string> start_road(const NetnsInternet& net, const std::filesystem::path& home,
                                            std::optional<int> mint_status = {}, std::optional<int> shared_status = {},
                                            std::string program = sibling_program("qv-peer"),
                                            const NetnsHost* rx_host = nullptr) {
  if (rx_host == nullptr) rx_host = &net.b();
  Road r;
  r.program = program;
  auto turn = TurnServer::start({&net.s(), "192.0.2.10", 3478, std::string(kTurnSecret), {}});
  if (!turn) return std::unexpected(turn.error());
  r.turn = std::move(*turn);
  auto configured =
      TurnServer::start({&net.s(), "192.0.2.10", 3479, {}, std::pair<std::string, std::string>{"cfg", "cfgpass"}});
  if (!configured) return std::unexpected(configured.error());
  r.configured = std::move(*configured);
  TestAccountServer::Options options;
  options.turn_secret = std::string(kTurnSecret);
  options.turn_uris = {r.turn->uri()};
  auto server = TestAccountServer::start(options);
  if (!server) return std::unexpected(server.error());
  r.server = std::move(*server);
  auto relays = relay_server_into(*r.server, {&net.a(), rx_host});
  if (!relays) return std::unexpected(relays.error());
  r.relays = std::move(*relays);
  r.url = "wss://127.0.0.1:" + std::to_string(r.server->port()) + "/ws";
  r.ca = r.server->ca_file().string();

  r.a = home / "a";
  const std::filesystem::path b = home / "b";
  r.download = home / "downloads";
  std::filesystem::create_directories(r.download);
  if (auto made = make_two_devices(program, r.a, b); !made) return std::unexpected(made.message());
  for (const std::filesystem::path& dir : {r.a, b}) {
    auto registered = run_peer_verb("account", dir.string(), {"register"}, {"--server", r.server->base_url(), "--ca", r.ca},
                                    program);
    if (!registered.ok) return std::unexpected("register: " + registered.value.dump());
  }
  if (mint_status && !r.server->inject({{"method", "POST"}, {"path", kMintPath}, {"status", *mint_status}})) {
    return std::unexpected("the mint's answer was not injected");
  }
  if (shared_status && !r.server->inject({{"method", "GET"}, {"path", kMintPath}, {"status", *shared_status}})) {
    return std::unexpected("the shared GET's answer was not injected");
  }
  r.env = webrtc_child_env({{"QV_WEBRTC_STUN", "stun:192.0.2.10:3478"},
                            {"QV_WEBRTC_TURN", r.configured->uri()},
                            {"QV_WEBRTC_TURN_USER", "cfg"},
                            {"QV_WEBRTC_TURN_PASS", "cfgpass"},
                            {"QV_LOG", "qv=info,qv::transport::webrtc=debug,qv::svc::nearby=debug,qv::sm=debug"}});
  r.rx = std::make_unique<PeerProcess>(
      NetnsPair::in_ns(*rx_host, {program, "receive", b.string(), "--download", r.download.string(), "--server", r.url,
                                 "--ca", r.ca}),
      home / "receiver.log", r.env);
  const auto ready = r.rx->ready();
  if (!ready) return std::unexpected("the receiver did not get ready: " + read_all(home / "receiver.log"));
  r.rx_id = (*ready)["device_id"].get<std::string>();
  return r;
}

// qv-peer send in a to the road's receiver (`extra` before the file), with
// relay-only ICE forced or not; its stderr goes to home/sender.log.
inline std::unique_ptr<PeerProcess> start_send(const NetnsInternet& net, const Road& road, const std::filesystem::path& home,
                                        const std::filesystem::path& file, bool force_relay, std::vector<std::string> extra = {}) {
  auto env = road.env;
  env["QV_FORCE_RELAY"] = force_relay ? std::optional<std::string>("1") : std::nullopt;
  std::vector<std::string> argv = {road.program, "send", road.a.string(), "--to", road.rx_id,
                                   "--server", road.url, "--ca", road.ca};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file.string());
  return std::make_unique<PeerProcess>(NetnsPair::in_ns(net.a(), std::move(argv)), home / "sender.log", env);
}

}  // namespace qv::testing::peer_e2e
