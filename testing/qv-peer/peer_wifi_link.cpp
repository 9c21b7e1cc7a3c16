#include "testing/qv-peer/peer_wifi_link.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/random.h"
#include "core/domain/sm/radio_avail_table.h"
#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/services/peer_wifi/consent/consent_step.h"
#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "core/services/peer_wifi/state/local_caps.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/transports/lan/control_net.h"
#include "desktop/events/app_handle.h"
#include "desktop/events/peer_wifi_events.h"
#include "testing/peer_wifi_sim/handshake_anchor.h"
#include "testing/peer_wifi_sim/sim_from_env.h"
#include "testing/peer_wifi_sim/veth_wifi_platform.h"
#include "testing/qv-peer/peer_road.h"

namespace qv::peer {
namespace peer_wifi_link_detail {

// The front end's events, written as qv-invoke writes them.
class LineAppHandle final : public desktop::AppHandle {
 public:
  explicit LineAppHandle(std::shared_ptr<LineWriter> lines) : lines_(std::move(lines)) {}
  bool has_window(std::string_view) override { return true; }
  void request_window(std::string_view, desktop::WindowRequest) override {}
  Status deliver_to_views(std::string_view name, std::string_view payload_json) override {
    lines_->write("{\"event\":\"" + std::string(name) + "\",\"payload\":" + std::string(payload_json) + "}");
    return {};
  }
  Status deliver_in_process(std::string_view, std::string_view) override { return {}; }

 private:
  std::shared_ptr<LineWriter> lines_;
};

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
// listener, or a fresh dial.
boost::asio::awaitable<Result<testing::HandshakeAnchor>> open_anchor(const WifiLinkArgs& args,
                                                                     std::shared_ptr<const nearby::KexCredentials> creds,
                                                                     lan::ControlListener* listener) {
  if (listener) {
    auto accepted = co_await listener->accept_control_transport();
    if (!accepted) co_return fail(accepted.error());
    std::shared_ptr<ports::ControlTransport> line = std::move(accepted->first);
    co_return co_await testing::answer_handshake_anchor(std::move(line), std::move(creds));
  }
  auto dialled = co_await lan::control_dial(*args.dial);
  if (!dialled) co_return fail(dialled.error());
  std::shared_ptr<ports::ControlTransport> line = lan::wrap_control_stream(std::move(*dialled), std::nullopt, *args.dial);
  co_return co_await testing::dial_handshake_anchor(std::move(line), std::move(creds), crypto::random_array<16>());
}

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

boost::asio::awaitable<Result<Formation>> form(const WifiLinkArgs& args, std::shared_ptr<const nearby::KexCredentials> creds,
                                               std::shared_ptr<platform::PeerWifiPlatform> adapter,
                                               lan::ControlListener* listener) {
  auto anchor = co_await open_anchor(args, creds, listener);
  if (!anchor) co_return fail(anchor.error());
  peer_wifi::PeerWifiPairContext ctx;
  ctx.local_adv = peer_wifi::awdl_electable(*ctx.env.registry, sm::radio_avail_table());
  auto peer_adv = co_await swap_adverts(*anchor->sealed, ctx.local_adv);
  if (!peer_adv) co_return fail(peer_adv.error());
  ctx.peer_adv = std::move(*peer_adv);
  ctx.adapter = std::move(adapter);
  ctx.anchor = anchor->sealed;
  ctx.local_device_id = creds->device_id;
  ctx.peer_device_id = anchor->peer_device_id;
  ctx.session_id = anchor->session_id;
  auto formed = co_await peer_wifi::run_peer_wifi_link(std::move(ctx));
  if (!formed) co_return fail(formed.error().to_qv_error());
  co_return Formation{std::move(*formed), anchor->sealed};
}

// One process's attempts: the first starts at once, each "wifi_link_again"
// releases the last attempt's group and starts another; the formation state
// (declines, quarantine) carries over, as in one running device.
class WifiLinkRun {
 public:
  WifiLinkRun(const WifiLinkArgs& args, std::shared_ptr<const nearby::KexCredentials> creds,
              std::shared_ptr<platform::PeerWifiPlatform> adapter, std::shared_ptr<LineWriter> lines,
              std::unique_ptr<lan::ControlListener> listener)
      : args_(args), creds_(std::move(creds)), adapter_(std::move(adapter)), lines_(std::move(lines)),
        listener_(std::move(listener)) {}

  void start(boost::asio::io_context& io) {
    release();
    boost::asio::co_spawn(io, form(args_, creds_, adapter_, listener_.get()),
                          [this](std::exception_ptr e, Result<Formation> r) { ended(e, std::move(r)); });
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
  void ended(std::exception_ptr e, Result<Formation> r) {
    if (e) r = fail(ErrorKind::Internal, "wifi-link: the formation threw");
    if (r && r->held && *r->held) {
      const auto& link = (*r->held)->link();
      nlohmann::json payload{{"local_ip", link.local_ip}, {"peer_ip", nullptr}};
      if (link.peer_ip) payload["peer_ip"] = *link.peer_ip;
      lines_->write(nlohmann::json{{"event", "wifiLinkFormed"}, {"payload", payload}}.dump());
    } else {
      lines_->write(nlohmann::json{{"event", "wifiLinkFailed"},
                                   {"payload", {{"error", r ? std::string("no group") : r.error().text}}}}.dump());
    }
    std::lock_guard lock(mu_);
    last_ = std::move(r);
  }

  const WifiLinkArgs& args_;
  std::shared_ptr<const nearby::KexCredentials> creds_;
  std::shared_ptr<platform::PeerWifiPlatform> adapter_;
  std::shared_ptr<LineWriter> lines_;
  std::unique_ptr<lan::ControlListener> listener_;
  std::mutex mu_;
  std::optional<Result<Formation>> last_;
};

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

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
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
                  std::move(listener));
  run.start(io);
  std::thread runner([&] { io.run(); });
  serve_stdin(*lines, run, io);
  const bool ok = run.release();
  work.reset();
  io.stop();
  runner.join();
  adapter->set_link_sink(nullptr);
  return ok ? 0 : 1;
}

}  // namespace qv::peer
