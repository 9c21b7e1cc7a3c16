// Any line as the first line of a fresh inbound BLE link, through the link's
// control-line dispatcher with the pairing records' link authentication (no
// records: every proof is a stranger's). Nothing is written to a radio; the
// dispatcher must skip, refuse or serve without crashing, and never mark the
// stranger's conn authenticated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/session/nearby_pairing/pairing_link_auth.h"
#include "core/transports/ble/ble_control_dispatcher.h"
#include "core/transports/ble/ble_link.h"
#include "fuzz/fuzz_check.h"

namespace {

struct World {
  std::shared_ptr<qv::SafeRuntime> runtime = *qv::SafeRuntime::create();
  qv::TaskList tasks;
  std::shared_ptr<qv::pairing::PairingLinkAuth> auth = std::make_shared<qv::pairing::PairingLinkAuth>(
      std::make_shared<qv::pairing::LivePairingState>(),
      [] { return std::optional<std::string>(std::string(64, 'a')); });
  std::shared_ptr<qv::ble::BleLink> link;
  World() {
    qv::ble::BleLinkDeps deps;
    deps.runtime = runtime;
    deps.tasks = &tasks;
    deps.context = std::make_shared<qv::ble::BleContext>(qv::ble::BleTimings{}, &qv::system_wait_clock());
    deps.identity.device_id = std::string(64, 'a');
    deps.auth = auth;
    link = qv::ble::BleLink::create(std::move(deps));
    auth->bind(link);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  auto dispatcher = std::static_pointer_cast<qv::ble::BleControlDispatcher>(world->link->receivers().dispatcher);
  qv::ble::LinkHandoff line{"conn", "peer-key", std::string(reinterpret_cast<const char*>(data), size), nullptr};
  (void)world->runtime->block_on(dispatcher->dispatch_ble_control_line(std::move(line)));
  QV_FUZZ_CHECK(!world->link->ble_conn_is_authenticated("conn"));
  return 0;
}
