#include "core/services/sessions/core_road/resume_parked.h"

#include <algorithm>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/saturating.h"
#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/sessions/core_road/live_pairing.h"
#include "core/services/sessions/core_road/retry_send_worker.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/offers/post_accept.h"
#include "core/session/parked_sends.h"

namespace qv::sessions {
namespace detail_resume_parked {

constexpr std::string_view kResumeLog = "qv::svc::sessions";

// A device of this account or a paired one, and not revoked. A quick share
// is no pairing: it is neither resumed nor touched here.
bool resumable_peer(session::CoreSession& core, std::string_view peer) {
  const bool revoked = core.revoked_devices().with(
      [&](const std::set<std::string>& ids) { return ids.contains(std::string(peer)); });
  if (revoked) return false;
  // Run on the scan or BLE thread: the core may lose its last owner at any
  // moment, so it is locked here, never assumed.
  auto self = core.weak_from_this().lock();
  if (!self) return false;
  auto host = nearby::core_nearby_host(self);
  if (!host) return false;
  auto cls = host->classify_device(peer);
  if (cls && *cls == nearby::kDeviceClassOwn) return true;
  return has_live_pairing(*host, peer);
}

// Asks again once `wait_ms` has passed on the core's clock (a waitable one
// in tests, the system's otherwise), unless the core has gone by then.
void wake_when_due(session::CoreSession& core, std::string_view peer, std::int64_t wait_ms) {
  const auto* waitable = dynamic_cast<const WaitClock*>(&core.clock());
  const WaitClock& clock = waitable ? *waitable : system_wait_clock();
  auto wake = [](std::weak_ptr<session::CoreSession> weak, std::string device, const WaitClock& clock,
                 std::uint64_t wait) -> boost::asio::awaitable<void> {
    co_await clock.sleep_until(add_saturating(clock.mono_ms(), wait));
    auto core = weak.lock();
    if (!core) co_return;
    if (auto services = session_services(*core)) services->send_core().parked->resume_wake_rang(device);
    resume_parked_sessions(*core, device);
  };
  (void)core.runtime()->spawn(
      wake(core.weak_from_this(), std::string(peer), clock, static_cast<std::uint64_t>(std::max<std::int64_t>(wait_ms, 0))));
}

}  // namespace detail_resume_parked

bool resume_parked_body(session::ParkedSends& parked, std::string_view peer, std::int64_t now_ms,
                        const ResumeSeams& seams) {
  auto entry = parked.take_for_resume(peer, now_ms);
  if (!entry) return false;
  if (!seams.resumable_peer(peer)) {
    log::info(detail_resume_parked::kResumeLog, "parked send dropped — its peer is neither of this account nor paired",
              {{"device", std::string(peer.substr(0, 16))}, {"session", entry->session_id.substr(0, 8)}});
    return false;
  }
  log::info(detail_resume_parked::kResumeLog, "peer seen again — resuming its parked send",
            {{"device", std::string(peer.substr(0, 16))}, {"session", entry->session_id.substr(0, 8)},
             {"files", std::to_string(entry->files.size())}});
  RetrySendWork work;
  work.peer_device_id = entry->peer_device_id;
  work.session_id = entry->session_id;
  work.files = entry->files;
  work.listener = entry->listener;
  work.resumes = entry->resumes + 1;
  if (!seams.start(std::move(work))) {
    // Not started: the send waits, as it was, for the next sighting or retry.
    parked.park_offer_session(std::move(*entry));
    return false;
  }
  return true;
}

void resume_parked_sessions(session::CoreSession& core, std::string_view peer) {
  if (core.stopping()) return;
  auto services = session_services(core);
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  ResumeSeams seams;
  seams.resumable_peer = [&core](std::string_view p) { return detail_resume_parked::resumable_peer(core, p); };
  seams.start = [weak](RetrySendWork work) {
    const std::string device = work.peer_device_id;
    if (auto started = spawn_retry_send_worker(weak, std::move(work)); !started) {
      log::warn(detail_resume_parked::kResumeLog, "parked send not resumed — no thread; parked again",
                {{"device", device.substr(0, 16)}, {"error", started.error().text}});
      return false;
    }
    return true;
  };
  auto& parked = *services->send_core().parked;
  // The accepted offers parked for this device run their ladders again.
  for (auto& offer_id : parked.take_offers_for_resume(peer)) {
    auto started = PlainThread::try_start("", [weak, offer_id] {
      auto c = weak.lock();
      if (!c || c->stopping()) return;
      if (auto resumed = session::retry_offer_send(*c, offer_id, /*resume=*/true); !resumed) {
        log::info(detail_resume_parked::kResumeLog, "parked offer not resumed",
                  {{"offer_id", offer_id.substr(0, 8)}, {"error", resumed.error().text}});
      }
    });
    if (started) started->detach();
  }
  const auto now_ms = static_cast<std::int64_t>(core.clock().unix_ms());
  if (resume_parked_body(parked, peer, now_ms, seams)) return;
  if (auto due = parked.arm_resume_wake(peer, now_ms)) detail_resume_parked::wake_when_due(core, peer, *due - now_ms);
}

}  // namespace qv::sessions
