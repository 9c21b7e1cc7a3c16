// The LAN watcher's upgrade hook for one send: the address the watcher
// confirmed becomes the send's LAN rung, in place of whatever LAN rung (a
// bridge over another carrier included) the set held, and the loop is asked
// to move onto it at the next block boundary. A file held blocked is woken
// so its next heal walk adopts the new rung at once.
#pragma once

#include <functional>
#include <memory>

#include "core/ports/transports/data_rung.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/nearby/watcher/lan_watch_tick.h"
#include "core/services/sessions/sender/data_supervisor.h"

namespace qv::sessions {

using LanRungFor = std::function<std::shared_ptr<ports::DataRung>(const ports::SocketEndpoint&)>;

// `wake_hold` may be empty. The hook does nothing once the send is gone or
// while no address is confirmed.
std::function<void()> supervisor_lan_upgrade_hook(std::weak_ptr<DataSupervisor> supervisor,
                                                  std::shared_ptr<nearby::ConfirmedDataAddr> confirmed,
                                                  LanRungFor lan_rung_for, std::function<void()> wake_hold);

}  // namespace qv::sessions
