/*
 * Builds a callback that turns the currently confirmed address into a rung of the running send,
 * and leaves without any change when one of its inputs is absent.
 */
#include "core/services/sessions/sender/lan_upgrade_hook.h"

#include "core/obs/log.h"

namespace qv::sessions {

std::function<void()> supervisor_lan_upgrade_hook(std::weak_ptr<DataSupervisor> supervisor,
                                                  std::shared_ptr<nearby::ConfirmedDataAddr> confirmed,
                                                  LanRungFor lan_rung_for, std::function<void()> wake_hold) {
  // The weak capture lets a finished send be destroyed while this callback still exists.
  return [supervisor = std::move(supervisor), confirmed = std::move(confirmed), lan_rung_for = std::move(lan_rung_for),
          wake_hold = std::move(wake_hold)] {
    auto sup = supervisor.lock();
    if (!sup || !confirmed) return;
    const auto addr = confirmed->get();
    if (!addr) return;
    auto rung = lan_rung_for ? lan_rung_for(*addr) : nullptr;
    if (!rung) return;
    // Rung first, then target, and the wake last, so a roused hold finds both in place.
    sup->add_rung(std::move(rung));
    sup->set_upgrade_target(kDataClassLanDirect);
    log::info("qv::svc::control", "lan watcher handed the send a LAN data rung",
              {{"addr", nearby::candidate_addr_text(*addr)}});
    if (wake_hold) wake_hold();
  };
}

}  // namespace qv::sessions
