// The peripheral face: the control service published once per powered-on
// period, and the beacon folded into one service UUID on the air.
#include <fmt/format.h>

#include "ble/actor/folded_beacon.h"
#include "ble/actor/radio_delegate.h"
#include "ble/actor/radio_log.h"
#include "core/obs/log.h"

namespace qv::ble::actor {

namespace {
constexpr std::size_t kUuidListBytes = 18;
constexpr std::size_t kFlagsBytes = 3;
constexpr std::size_t kAdvertBytes = 31;
}  // namespace

bool RadioDelegate::ensure_peripheral() {
  if (peripheral_created_) return true;
  if (disabled_) return false;
  peripheral_created_ = true;
  print(fmt::format("{} peripheral manager created (peripheral role)", platform_->name()));
  platform_->create_peripheral();
  return true;
}

void RadioDelegate::start_advertising(ports::BleBytes beacon) {
  pending_beacon_ = std::move(beacon);
  if (!ensure_peripheral()) return;  // the beacon stays pending; nothing is created
  if (platform_->peripheral_manager_state() == gatt::ManagerState::PoweredOn) {
    publish_control_service();
    advertise_pending_beacon();
    return;
  }
  print("start_advertising: peripheral manager not powered on yet — deferred until its state changes");
}

void RadioDelegate::publish_control_service() {
  if (published_) return;
  gatt::ServiceSpec service{gatt::kControlService, true,
                            {{gatt::kRxCharacteristic, 0x0C, 0x02}, {gatt::kTxCharacteristic, 0x10, 0x01}}};
  tx_known_ = true;
  published_ = true;
  platform_->remove_all_services();
  platform_->add_service(service);
}

void RadioDelegate::advertise_pending_beacon() {
  if (!pending_beacon_) return;
  auto folded = fold_beacon(crypto::ByteView(*pending_beacon_));
  if (!folded) {
    print(fmt::format("start_advertising: {} beacon byte(s) do not fold into the envelope — nothing on air",
                      pending_beacon_->size()));
    return;
  }
  if (advertising_) platform_->stop_advertising();
  print(fmt::format(
      "start_advertising: folded UUID {} (uuid-list section {}B + flags {}B, headroom {} of {}, no local name, no "
      "service data)",
      gatt::uuid_text(*folded), kUuidListBytes, kFlagsBytes, kAdvertBytes - kUuidListBytes - kFlagsBytes,
      kAdvertBytes));
  advertising_ = true;
  platform_->start_advertising({*folded});
}

void RadioDelegate::stop_advertising() {
  pending_beacon_.reset();
  if (!advertising_) return;
  advertising_ = false;
  if (!peripheral_created_) return;
  print("stop_advertising (beacon off air; GATT service stays published)");
  platform_->stop_advertising();
}

void RadioDelegate::service_added(const gatt::Uuid& service, const std::optional<gatt::GattError>& error) {
  if (service != gatt::kControlService) return;
  if (error) {
    published_ = false;
    tx_known_ = false;
    print(fmt::format(
        "ERROR could not publish the control GATT service ({}) — this device stays CENTRAL-ONLY: it can dial peers "
        "but no peer can dial it. LAN/server control is unaffected",
        error->description));
    return;
  }
  print("peripheral control service published (RX write, TX notify)");
}

void RadioDelegate::advertising_started(const std::optional<gatt::GattError>& error) {
  if (!error) {
    report([](auto& r) { r.ble_advertising(true); });
    print("advertising started (one folded 128-bit UUID on air)");
    return;
  }
  advertising_ = false;
  report([](auto& r) { r.ble_advertising(false); });
  print(fmt::format(
      "ERROR startAdvertising failed ({}) — this device is not discoverable; the central scan and LAN/server control "
      "are unaffected",
      error->description));
}

}  // namespace qv::ble::actor
