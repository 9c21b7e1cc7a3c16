/*
 * Connects the process-wide revalidator to one live CoreSession. Each edge builds a short-lived
 * host on the stack that reads the session's receivers, settings and HTTP pool while the call
 * runs. Work that may block, the listener probe and the signalling connect, moves to detached
 * threads, which must therefore own whatever they use.
 */
#include "core/session/lifecycle/session_foreground.h"

#include <thread>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/http/http_client_pool.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/receiver/receiver_context.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/session/lifecycle/foreground_revalidate.h"
#include "core/session/log_targets.h"
#include "core/session/retention.h"
#include "core/session/server_signal/signal_session.h"
#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::session {
namespace session_foreground_detail {

class SessionForegroundHost final : public ForegroundHost {
 public:
  // Holds a plain reference, which is enough because the host never outlives the call that was
  // given the session.
  explicit SessionForegroundHost(CoreSession& core) : core_(core) {}

  std::vector<std::string> auto_reconnect_peers() override { return {}; }
  void arm_auto_reconnect(const std::string&) override {}

  std::vector<ProbedReceiver> receivers() override {
    std::vector<ProbedReceiver> out;
    // The two data callbacks stay empty, so what gets probed is the control listener behind the
    // health handle.
    for (const auto& r : sessions::snapshot_receivers(core_)) out.push_back(ProbedReceiver{r->health, {}, {}});
    return out;
  }

  void spawn_probe(std::vector<ProbedReceiver> receivers) override {
    const auto deadline = discovery::DiscoveryTimings{}.probe_deadline;
    // The thread captures the receivers and the deadline by value and never this host or its
    // session, since both may be gone before the probe ends.
    std::thread([receivers = std::move(receivers), deadline] {
      std::optional<std::string> lan;
      // When no local address is found, lan stays empty and a wildcard listener is dialled on
      // loopback instead.
      if (auto ip = lan::probe_local_ipv4()) lan = fmt::format("{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
      foreground_probe(receivers, lan, system_listener_dialer(), deadline);
    }).detach();
  }

  void reset_http_clients() override { platform::reset_http_clients(); }
  void retention_sweep() override { session::retention_sweep(core_); }
  bool presence_on() override { return presence_online(core_); }
  std::size_t invalidate_proven_ble_links(std::string_view) override { return 0; }

  std::vector<std::uint16_t> control_ports() override {
    std::vector<std::uint16_t> ports;
    for (const auto& r : sessions::snapshot_receivers(core_)) {
      // Receivers without a health handle or without a recorded address are left out, so the list
      // can be shorter than the receiver count.
      if (!r->health) continue;
      if (auto addr = ports::listener_health_addr(*r->health)) ports.push_back(addr->port);
    }
    return ports;
  }

 private:
  CoreSession& core_;
};

}  // namespace session_foreground_detail

void foreground_revalidate(CoreSession& core, bool is_foreground) {
  session_foreground_detail::SessionForegroundHost host(core);
  foreground_revalidator().revalidate(host, is_foreground);
}

bool replay_deferred_ws_kick(CoreSession& core) {
  // The hook lives in a process-wide object, so it holds the session weakly; a shared pointer
  // there would keep the session alive after its owners let go. It is installed before the replay
  // below, which kicks through it.
  foreground_revalidator().set_ws_kick_hook([weak = core.weak_from_this()] {
    auto session = weak.lock();
    if (!session) return;
    // The connect blocks, and the kick comes from a command's thread.
    auto thread = PlainThread::try_start("qv-ws-kick", [session = std::move(session)] {
      if (auto opened = signal_client_or_connect(*session); !opened) {
        log::debug(kPresenceLogTarget, fmt::format("WS kick: connect failed: {}", format_qv_error(opened.error())));
      }
    });
    // If no thread could be started, this kick is dropped without setting the deferred flag.
    if (thread) thread->detach();
  });
  return foreground_revalidator().replay_deferred_ws_kick(presence_online(core));
}

void on_net_change(CoreSession& core, std::uint8_t cost_class) {
  session_foreground_detail::SessionForegroundHost host(core);
  foreground_revalidator().on_net_change(host, cost_class);
}

}  // namespace qv::session
