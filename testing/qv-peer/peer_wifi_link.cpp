#include "testing/qv-peer/peer_wifi_link.h"

#include <cstdio>
#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/random.h"
#include "core/domain/lan_ports.h"
#include "core/domain/sm/radio_avail_table.h"
#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/services/peer_wifi/awdl/registered_awdl_bridge.h"
#include "core/services/peer_wifi/consent/consent_step.h"
#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "core/services/peer_wifi/state/local_caps.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/transports/awdl_mux/awdl_bridge_core.h"
#include "core/transports/lan/control_net.h"
#include "desktop/events/app_handle.h"
#include "desktop/events/peer_wifi_events.h"
#include "testing/peer_wifi_sim/handshake_anchor.h"
#include "testing/peer_wifi_sim/sim_from_env.h"
#include "testing/peer_wifi_sim/veth_wifi_platform.h"
#include "testing/qv-peer/peer_awdl.h"
#include "testing/qv-peer/peer_line_app.h"
#include "testing/qv-peer/peer_road.h"

namespace qv::peer {
namespace peer_wifi_link_detail {

// The anchor: the TCP line, then the handshake on it.
// The front end's consent event, then, when asked to, the answer yes at once.
class AutoConsentListener final : public platform::PeerWifiConsentListener {
 public:
  explicit AutoConsentListener(std::shared_ptr<platform::PeerWifiConsentListener> shell) : shell_(std::move(shell)) {}
  void on_consent_request(std::string session_id, std::string peer_device_id) override {
    shell_->on_consent_request(session_id, std::move(peer_device_id));
    peer_wifi::respond_peer_wifi_consent(session_id, true);
  }

 private:
  std::shared_ptr<platform::PeerWifiConsentListener> shell_;
};

// The anchor of one attempt: the next connection on the listening end's
// listener, or a fresh dial; with it the line it runs on.
struct OpenedAnchor {
  testing::HandshakeAnchor anchor;
  std::shared_ptr<ports::ControlTransport> line;
};

boost::asio::awaitable<Result<OpenedAnchor>> open_anchor(const WifiLinkArgs& args,
                                                         std::shared_ptr<const nearby::KexCredentials> creds,
                                                         lan::ControlListener* listener) {
  std::shared_ptr<ports::ControlTransport> line;
  Result<testing::HandshakeAnchor> anchor = fail(ErrorKind::Internal, "wifi-link: no anchor");
  if (listener) {
    auto accepted = co_await listener->accept_control_transport();
    if (!accepted) co_return fail(accepted.error());
    line = std::move(accepted->first);
    anchor = co_await testing::answer_handshake_anchor(line, std::move(creds));
  } else {
    auto dialled = co_await lan::control_dial(*args.dial);
    if (!dialled) co_return fail(dialled.error());
    line = lan::wrap_control_stream(std::move(*dialled), std::nullopt, *args.dial);
    anchor = co_await testing::dial_handshake_anchor(line, std::move(creds), crypto::random_array<16>());
  }
  if (!anchor) co_return fail(anchor.error());
  co_return OpenedAnchor{std::move(*anchor), std::move(line)};
}

// The formation's view of the anchor: every operation goes to the sealed
// line, and the lines the peer sent are counted, so that a test can see what
// an attempt made the other device send.
class CountedAnchor final : public ports::ControlTransport {
 public:
  explicit CountedAnchor(std::shared_ptr<ports::ControlTransport> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override { return inner_->send(std::move(msg)); }
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override {
    auto got = co_await inner_->recv();
    if (got) ++received_;
    co_return got;
  }
  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return inner_->is_sealed(); }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<ports::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<ports::SocketAddr> peer_addr() const override { return inner_->peer_addr(); }
  bool is_direct() const override { return inner_->is_direct(); }
  bool signals_close() const override { return inner_->signals_close(); }
  wire::LaneId lane_id() const override { return inner_->lane_id(); }
  boost::asio::awaitable<void> flush() override { return inner_->flush(); }
  std::size_t received() const { return received_; }

 private:
  std::shared_ptr<ports::ControlTransport> inner_;
  std::atomic<std::size_t> received_{0};
};

// Each end sends its advert first, then reads the peer's (other lines skipped).
boost::asio::awaitable<Result<wires::PeerWifiCapsAdv>> swap_adverts(ports::ControlTransport& anchor,
                                                                    wires::PeerWifiCapsAdv own) {
  wires::ControlMessage mine = wires::PeerWifiCaps{std::move(own)};
  if (Status s = co_await anchor.send(std::move(mine)); !s) co_return fail(s.error());
  for (;;) {
    auto got = co_await anchor.recv();
    if (!got) co_return fail(got.error());
    if (auto* caps = std::get_if<wires::PeerWifiCaps>(&*got)) co_return caps->payload;
  }
}

struct Formation {
  std::optional<peer_wifi::HeldGroup> held;
  std::shared_ptr<ports::ControlTransport> anchor;  // kept open while the group is held
};

// What an attempt ended with, and how many lines the peer sent during it
// after the adverts.
constexpr std::uint64_t kDrainAfterFailureMs = 10'000;
struct Attempt {
  Result<Formation> formed;
  std::size_t peer_lines = 0;
  bool failure_told = false;
};

std::string failed_line(const QvError& error) {
  return nlohmann::json{{"event", "wifiLinkFailed"}, {"payload", {{"error", error.text}}}}.dump();
}

void write_failed(LineWriter& lines, const QvError& error) { lines.write(failed_line(error)); }

boost::asio::awaitable<Attempt> form(const WifiLinkArgs& args, std::shared_ptr<const nearby::KexCredentials> creds,
                                     std::shared_ptr<platform::PeerWifiPlatform> adapter, lan::ControlListener* listener,
                                     std::uint16_t answer_port, LineWriter& lines) {
  auto opened = co_await open_anchor(args, creds, listener);
  if (!opened) co_return Attempt{fail(opened.error())};
  const testing::HandshakeAnchor& anchor = opened->anchor;
  peer_wifi::PeerWifiPairContext ctx;
  ctx.local_adv = peer_wifi::awdl_electable(*ctx.env.registry, sm::radio_avail_table());
  auto peer_adv = co_await swap_adverts(*anchor.sealed, ctx.local_adv);
  if (!peer_adv) co_return Attempt{fail(peer_adv.error())};
  auto counted = std::make_shared<CountedAnchor>(anchor.sealed);
  ctx.peer_adv = std::move(*peer_adv);
  ctx.adapter = std::move(adapter);
  ctx.anchor = counted;
  ctx.awdl_bridge = peer_wifi::registered_awdl_link_bridge(*ctx.env.awdl_registry);
  ctx.local_device_id = creds->device_id;
  ctx.peer_device_id = anchor.peer_device_id;
  ctx.session_id = anchor.session_id;
  // The program's control port on the group is the answerer's, and a held
  // group asks after the peer there as often as the test says.
  ctx.env.control_port = answer_port;
  if (args.liveness_ms) ctx.env.timeouts.liveness_interval_ms = *args.liveness_ms;
  auto formed = co_await peer_wifi::run_peer_wifi_link(std::move(ctx));
  if (!formed) {
    // The failure is told at once. Then the attempt ends its half of the
    // line and reads what the peer still sends until the peer ends its half
    // too, so that the count holds all the peer's attempt wrote.
    const QvError error = formed.error().to_qv_error();
    write_failed(lines, error);
    if (auto lan_line = std::dynamic_pointer_cast<lan::LanControlLine>(opened->line)) co_await lan_line->close();
    const WaitClock& clock = system_wait_clock();
    const std::uint64_t until = clock.mono_ms() + kDrainAfterFailureMs;
    for (;;) {
      auto got = co_await sessions::guidance::recv_before(*counted, clock, until);
      if (!got || !*got) break;
    }
    co_return Attempt{fail(error), counted->received(), true};
  }
  co_return Attempt{Formation{std::move(*formed), anchor.sealed}, counted->received()};
}

// One process's attempts: the first starts at once, each "wifi_link_again"
// releases the last attempt's group and starts another; the formation state
// (declines, quarantine) carries over, as in one running device.
class WifiLinkRun {
 public:
  WifiLinkRun(const WifiLinkArgs& args, std::shared_ptr<const nearby::KexCredentials> creds,
              std::shared_ptr<platform::PeerWifiPlatform> adapter, std::shared_ptr<LineWriter> lines,
              std::unique_ptr<lan::ControlListener> listener, std::uint16_t answer_port)
      : args_(args), creds_(std::move(creds)), adapter_(std::move(adapter)), lines_(std::move(lines)),
        listener_(std::move(listener)), answer_port_(answer_port) {}

  void start(boost::asio::io_context& io) {
    release();
    boost::asio::co_spawn(io, form(args_, creds_, adapter_, listener_.get(), answer_port_, *lines_),
                          [this](std::exception_ptr e, Attempt a) { ended(e, std::move(a)); });
  }
  // Releases the held group, if any; true when there was one.
  bool release() {
    std::optional<Result<Formation>> last;
    {
      std::lock_guard lock(mu_);
      last = std::exchange(last_, std::nullopt);
    }
    const bool held = last && *last && (*last)->held && *(*last)->held;
    if (held) (*(*last)->held)->release_group();
    return held;
  }

 private:
  // The attempt's outcome is kept before it is told: a test that ends the
  // process on hearing "wifiLinkFormed" must find the group held.
  void ended(std::exception_ptr e, Attempt a) {
    Result<Formation>& r = a.formed;
    if (e) r = fail(ErrorKind::Internal, "wifi-link: the formation threw");
    std::vector<std::string> told;
    if (r && r->held && *r->held) {
      const auto& link = (*r->held)->link();
      nlohmann::json payload{{"local_ip", link.local_ip},
                             {"peer_ip", nullptr},
                             {"role", sm::lane_name((*r->held)->role())},
                             {"peer_lines", a.peer_lines}};
      if (link.peer_ip) payload["peer_ip"] = *link.peer_ip;
      told.push_back(nlohmann::json{{"event", "wifiLinkFormed"}, {"payload", payload}}.dump());
    } else {
      if (!a.failure_told) {
        told.push_back(failed_line(r ? QvError(ErrorKind::Internal, "no group") : r.error()));
      }
      told.push_back(nlohmann::json{{"event", "wifiLinkDrained"}, {"payload", {{"peer_lines", a.peer_lines}}}}.dump());
    }
    {
      std::lock_guard lock(mu_);
      last_ = std::move(r);
    }
    for (const auto& line : told) lines_->write(line);
  }

  const WifiLinkArgs& args_;
  std::shared_ptr<const nearby::KexCredentials> creds_;
  std::shared_ptr<platform::PeerWifiPlatform> adapter_;
  std::shared_ptr<LineWriter> lines_;
  std::unique_ptr<lan::ControlListener> listener_;
  const std::uint16_t answer_port_;
  std::mutex mu_;
  std::optional<Result<Formation>> last_;
};

// Stands for the program's control port on the group: every connection is
// taken and closed, which is all a peer's question after this device needs.
boost::asio::awaitable<void> answer_connections(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted || !acceptor->is_open()) co_return;
  }
}

// Answers the calls until standard input ends.
void serve_stdin(LineWriter& lines, WifiLinkRun& run, boost::asio::io_context& io) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto call = nlohmann::json::parse(line, nullptr, false);
    const std::string id = call.is_object() && call.contains("id") ? call["id"].dump() : "null";
    const std::string cmd = call.is_object() ? call.value("cmd", "") : "";
    const auto& a = call.is_object() ? call.value("args", nlohmann::json::object()) : nlohmann::json::object();
    if (cmd == "wifi_link_again") {
      run.start(io);
      lines.write("{\"id\":" + id + ",\"ok\":null}");
      continue;
    }
    if (cmd != "respond_peer_wifi_consent" || !a.contains("session_id") || !a["session_id"].is_string() ||
        !a.contains("accept") || !a["accept"].is_boolean()) {
      lines.write("{\"id\":" + id +
                  ",\"err\":\"qv-peer: wifi-link answers respond_peer_wifi_consent {session_id, accept} and "
                  "wifi_link_again only\"}");
      continue;
    }
    const bool answered = peer_wifi::respond_peer_wifi_consent(a["session_id"].get<std::string>(), a["accept"].get<bool>());
    lines.write("{\"id\":" + id + ",\"ok\":" + (answered ? "true" : "false") + "}");
  }
}

}  // namespace peer_wifi_link_detail

int run_wifi_link(const WifiLinkArgs& args, std::shared_ptr<LineWriter> lines) {
  using namespace peer_wifi_link_detail;
  auto caps = testing::sim_caps_of(args.caps);
  if (!caps) {
    std::fprintf(stderr, "qv-peer: wifi-link: unknown flags %s\n", args.caps.c_str());
    return 2;
  }
  // The core is needed for the device's credentials only: closed again, its
  // data folder is free for a receive over the link.
  auto creds = [&]() -> Result<nearby::KexCredentials> {
    auto core = open_peer_core(args.data_dir);
    if (!core) return fail(core.error());
    return nearby::CoreNearbyHost(*core).local_kex_credentials();
  }();
  if (!creds) {
    std::fprintf(stderr, "qv-peer: wifi-link: %s\n", format_qv_error(creds.error()).c_str());
    return 1;
  }
  auto adapter = std::make_shared<testing::VethWifiPlatform>(testing::VethWifiHost{args.group_ns, args.group_if},
                                                             args.medium, *caps);
  // A start first takes down the group a killed run of this verb left up.
  const bool stale = adapter->remove_stale_group();
  lines->write(nlohmann::json{{"event", "wifiLinkStarted"}, {"payload", {{"stale_group_removed", stale}}}}.dump());
  auto app = std::make_shared<LineAppHandle>(lines);
  auto& registry = platform::peer_wifi_registry();
  registry.set_adapter(adapter);
  std::shared_ptr<platform::PeerWifiConsentListener> consent =
      std::make_shared<desktop::ShellPeerWifiConsentListener>(app);
  if (args.auto_consent) consent = std::make_shared<AutoConsentListener>(std::move(consent));
  registry.install_listeners(std::make_shared<desktop::ShellPeerWifiLinkListener>(app), std::move(consent),
                             std::make_shared<platform::CorePeerWifiAdapterSink>(sm::peer_wifi_link_table(), registry,
                                                                                 system_wait_clock()));

  if (args.refuse_joins_after) adapter->refuse_joins_after(*args.refuse_joins_after);
  // The AWDL role: the simulated platform, armed by the formation, and the
  // core's bridge over it (no lanes are opened through it here).
  std::unique_ptr<PeerAwdl> awdl;
  if (args.awdl) {
    awdl = std::make_unique<PeerAwdl>(*args.awdl, /*armed=*/false);
    platform::awdl_registry().set_adapter(
        std::shared_ptr<platform::AwdlPlatform>(std::shared_ptr<void>(), &awdl->platform()));
    platform::awdl_registry().set_bridge(awdl_mux::make_core_awdl_bridge(lan::kControlPort, lan::kDataPort));
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto answerer = std::make_shared<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
  const std::uint16_t answer_port = answerer->local_endpoint().port();
  adapter->set_host_port(answer_port);
  boost::asio::co_spawn(io, answer_connections(answerer), boost::asio::detached);
  std::unique_ptr<lan::ControlListener> listener;
  if (args.listen) {
    auto bound = lan::bind_control_listener(io.get_executor(), *args.listen);
    if (!bound) {
      std::fprintf(stderr, "qv-peer: wifi-link: %s\n", format_qv_error(bound.error()).c_str());
      return 1;
    }
    listener = std::move(*bound);
    lines->write(R"({"event":"wifiLinkListening","payload":null})");
  }
  WifiLinkRun run(args, std::make_shared<const nearby::KexCredentials>(std::move(*creds)), adapter, lines,
                  std::move(listener), answer_port);
  run.start(io);
  std::thread runner([&] { io.run(); });
  serve_stdin(*lines, run, io);
  const bool ok = run.release();
  boost::asio::post(io, [answerer] { answerer->close(); });
  work.reset();
  io.stop();
  runner.join();
  adapter->set_link_sink(nullptr);
  platform::awdl_registry().set_bridge(nullptr);
  platform::awdl_registry().set_adapter(nullptr);
  awdl.reset();
  return ok ? 0 : 1;
}

}  // namespace qv::peer
