// Any line as the first line of a fresh inbound BLE link, through the link's
// control-line dispatcher with the pairing records' link authentication (no
// records: every proof is a stranger's). Nothing is written to a radio; the
// dispatcher must skip, refuse or serve without crashing, and never mark the
// stranger's conn authenticated. A stand-in seal opens a carrier by handing
// its frame's bytes back under a pairing key, so the inner lines are reached
// too; a plaintext pair-state line from the unproven conn must never reach
// the pair state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/session/nearby_pairing/pairing_link_auth.h"
#include "core/transports/ble/ble_control_dispatcher.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

namespace {

struct PassThroughSeal final : qv::ble::ControlSealPort {
  std::expected<std::string, Refusal> seal_for_peer(std::string_view, std::string_view,
                                                    const qv::wires::ControlMessage&) override {
    return std::unexpected(Refusal::NoMaterial);
  }
  std::expected<Opened, OpenRefusal> open_from_peer(std::string_view, qv::crypto::ByteView frame) override {
    return Opened{KeyKind::Pairing, {}, qv::crypto::Bytes(frame.begin(), frame.end())};
  }
};

struct World {
  std::shared_ptr<qv::SafeRuntime> runtime = *qv::SafeRuntime::create();
  qv::TaskList tasks;
  std::shared_ptr<qv::pairing::PairingLinkAuth> auth = std::make_shared<qv::pairing::PairingLinkAuth>(
      std::make_shared<qv::pairing::LivePairingState>(),
      [] { return std::optional<std::string>(std::string(64, 'a')); });
  std::shared_ptr<qv::ble::BleLink> link;
  int pair_state_lines = 0;
  World() {
    qv::ble::BleLinkDeps deps;
    deps.runtime = runtime;
    deps.tasks = &tasks;
    deps.context = std::make_shared<qv::ble::BleContext>(qv::ble::BleTimings{}, &qv::system_wait_clock());
    deps.identity.device_id = std::string(64, 'a');
    deps.auth = auth;
    deps.on_pair_state = [this](std::string_view, std::string_view, std::string_view) { ++pair_state_lines; };
    deps.seal = std::make_shared<PassThroughSeal>();
    link = qv::ble::BleLink::create(std::move(deps));
    auth->bind(link);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  auto dispatcher = std::static_pointer_cast<qv::ble::BleControlDispatcher>(world->link->receivers().dispatcher);
  qv::ble::LinkHandoff line{"conn", "peer-key", std::string(reinterpret_cast<const char*>(data), size), nullptr};
  auto plain = qv::wires::decode_control_line(line.first_line);
  const bool plain_pair_state = plain && std::holds_alternative<qv::wires::PairState>(*plain);
  const int before = world->pair_state_lines;
  (void)world->runtime->block_on(dispatcher->dispatch_ble_control_line(std::move(line)));
  QV_FUZZ_CHECK(!world->link->ble_conn_is_authenticated("conn"));
  QV_FUZZ_CHECK(!plain_pair_state || world->pair_state_lines == before);
  return 0;
}
