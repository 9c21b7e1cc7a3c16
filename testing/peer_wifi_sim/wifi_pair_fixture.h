// Two devices of a direct Wi-Fi formation in one process: each with its own
// registry, link table, formation state and in-memory platform, one stepped
// clock, and a sealed in-memory anchor between them. The consent listener of
// each device records the questions and answers them as the test says.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/domain/sm/radio_avail_table.h"
#include "core/platform/peer_wifi/adapter_link_report.h"
#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/services/peer_wifi/consent/consent_step.h"
#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "core/services/peer_wifi/state/local_caps.h"
#include "core/services/peer_wifi/state/pair_context.h"
#include "testing/peer_wifi_sim/memory_anchor.h"
#include "testing/peer_wifi_sim/memory_wifi_platform.h"
#include "testing/stepped_clock.h"

namespace qv::testing {

// Records each question; answers at once when `answer` is set.
class AnsweringConsentListener final : public platform::PeerWifiConsentListener {
 public:
  explicit AnsweringConsentListener(platform::PeerWifiRegistry& registry) : registry_(registry) {}
  void on_consent_request(std::string session_id, std::string peer_device_id) override {
    std::optional<bool> a;
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(session_id, std::move(peer_device_id));
      a = answer_;
    }
    if (a) peer_wifi::respond_peer_wifi_consent(registry_, session_id, *a);
  }
  void set_answer(std::optional<bool> a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }
  std::size_t asked() const {
    std::lock_guard lock(mu_);
    return asked_.size();
  }

 private:
  platform::PeerWifiRegistry& registry_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> asked_;
  std::optional<bool> answer_ = true;
};

// The receiving side as its receive driver runs it: reads the sender's
// "peer-wifi-caps" from the anchor (skipping its keep-waiting notices), then
// forms the link with those caps.
inline boost::asio::awaitable<peer_wifi::WifiResult<peer_wifi::HeldGroup>> serve_peer_wifi_after_caps(
    peer_wifi::PeerWifiPairContext ctx) {
  for (;;) {
    auto msg = co_await ctx.anchor->recv();
    if (!msg) co_return std::unexpected(peer_wifi::PeerWifiError::handshake("await caps", format_qv_error(msg.error())));
    if (const auto* caps = std::get_if<wires::PeerWifiCaps>(&*msg)) {
      ctx.peer_adv = caps->payload;
      break;
    }
  }
  co_return co_await peer_wifi::run_peer_wifi_link(std::move(ctx));
}

// The front end's view of the links: every state it hears, in order, in the
// adapter's debug form.
class RecordingLinkListener final : public platform::PeerWifiLinkListener {
 public:
  void on_link_state(std::uint64_t, const platform::AdapterLinkReport& r) override {
    std::lock_guard lock(mu_);
    states_.push_back(platform::debug_form(r));
  }
  void on_capabilities_changed() override {}
  std::vector<std::string> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

struct WifiTestDevice {
  WifiTestDevice(std::string id, std::shared_ptr<MemoryWifiMedium> medium, platform::PeerWifiCaps caps, std::string host_ip,
                 std::string joiner_ip, const SteppedClock& clock)
      : WifiTestDevice(std::move(id), std::make_shared<MemoryWifiPlatform>(std::move(medium), caps, std::move(host_ip),
                                                                           std::move(joiner_ip)),
                       clock) {}
  // Over any platform (`platform` stays null unless it is the in-memory one).
  WifiTestDevice(std::string id, std::shared_ptr<platform::PeerWifiPlatform> any, const SteppedClock& clock)
      : device_id(std::move(id)),
        adapter(any),
        platform(std::dynamic_pointer_cast<MemoryWifiPlatform>(any)),
        consent(std::make_shared<AnsweringConsentListener>(registry)) {
    env.registry = &registry;
    env.table = &table;
    env.state = &state;
    env.clock = &clock;
    // No program of the peer answers on the group here (the devices share a
    // process, or sit in namespaces of their own), so a held group does not
    // ask after its peer unless the test gives it one that does.
    env.timeouts.liveness_interval_ms = 0;
    registry.set_adapter(adapter);
    registry.install_listeners(nullptr, consent, std::make_shared<platform::CorePeerWifiAdapterSink>(table, registry, clock));
  }
  wires::PeerWifiCapsAdv advert() { return peer_wifi::local_peer_wifi_caps(registry, radios); }

  std::string device_id;
  platform::PeerWifiRegistry registry;
  platform::AwdlRegistry awdl_registry;
  sm::PeerWifiLinkTable table;
  sm::RadioAvailTable radios;
  peer_wifi::FormationState state;
  std::shared_ptr<platform::PeerWifiPlatform> adapter;
  std::shared_ptr<MemoryWifiPlatform> platform;
  std::shared_ptr<AnsweringConsentListener> consent;
  peer_wifi::PeerWifiEnv env;
};

// Device ids that sort "a" first.
inline const std::string kWifiDeviceA = std::string(32, 'a') + std::string(32, '1');
inline const std::string kWifiDeviceB = std::string(32, 'b') + std::string(32, '2');

inline platform::PeerWifiCaps host_and_join_caps() {
  platform::PeerWifiCaps c;
  c.can_host_ap = true;
  c.can_join_ap = true;
  c.hosts_dhcp = true;
  c.link_local = true;
  c.can_join_static_addressing = true;
  return c;
}

struct WifiPair {
  explicit WifiPair(platform::PeerWifiCaps caps_a = host_and_join_caps(), platform::PeerWifiCaps caps_b = host_and_join_caps(),
                    bool sealed = true)
      : medium(std::make_shared<MemoryWifiMedium>()),
        a(kWifiDeviceA, medium, caps_a, "127.0.78.1", "127.0.78.2", clock),
        b(kWifiDeviceB, medium, caps_b, "127.0.78.1", "127.0.78.2", clock) {
    std::tie(anchor_a, anchor_b) = memory_anchor_pair(sealed);
    session_id.fill(0x5a);
  }

  // Over two given platforms (the devices' adapters).
  WifiPair(std::shared_ptr<platform::PeerWifiPlatform> pa, std::shared_ptr<platform::PeerWifiPlatform> pb, bool sealed = true)
      : medium(std::make_shared<MemoryWifiMedium>()), a(kWifiDeviceA, std::move(pa), clock), b(kWifiDeviceB, std::move(pb), clock) {
    std::tie(anchor_a, anchor_b) = memory_anchor_pair(sealed);
    session_id.fill(0x5a);
  }

  // A fresh session over fresh anchors, as each transfer has.
  void next_session() {
    std::tie(anchor_a, anchor_b) = memory_anchor_pair(anchor_a->is_sealed());
    session_id[0] = static_cast<std::uint8_t>(session_id[0] + 1);
  }

  peer_wifi::PeerWifiPairContext context(WifiTestDevice& self, WifiTestDevice& peer,
                                         std::shared_ptr<ports::ControlTransport> anchor) {
    peer_wifi::PeerWifiPairContext c;
    c.local_adv = self.advert();
    c.peer_adv = peer.advert();
    c.adapter = self.adapter;
    c.anchor = std::move(anchor);
    c.local_device_id = self.device_id;
    c.peer_device_id = peer.device_id;
    c.session_id = session_id;
    c.env = self.env;
    return c;
  }
  peer_wifi::PeerWifiPairContext context_a() { return context(a, b, anchor_a); }
  peer_wifi::PeerWifiPairContext context_b() { return context(b, a, anchor_b); }

  // Runs the io_context until both `done` or `rounds` steps of `step_ms`.
  template <class Done>
  void drive(boost::asio::io_context& io, Done done, std::uint64_t step_ms = 100, int rounds = 3000) {
    for (int i = 0; i < rounds && !done(); ++i) {
      io.restart();
      io.poll();
      if (done()) break;
      clock.advance(step_ms);
      io.restart();
      io.poll();
    }
  }

  SteppedClock clock;
  std::shared_ptr<MemoryWifiMedium> medium;
  WifiTestDevice a;
  WifiTestDevice b;
  std::shared_ptr<MemoryAnchorEnd> anchor_a;
  std::shared_ptr<MemoryAnchorEnd> anchor_b;
  sessions::SessionId session_id{};
};

}  // namespace qv::testing
