/*
 * Wraps a data rung so that each open first checks which wire the session's control line has left,
 * and hands the other calls straight to the inner rung. The wrapper shares ownership of the rung
 * and the control line, so its answer follows wires that die or return mid-session.
 */
#include "core/services/nearby/webrtc/webrtc_beside_lan_rung.h"

#include <utility>

#include "core/obs/log.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/nearby_log_internal.h"

namespace qv::nearby {

namespace detail_webrtc_beside_lan {

constexpr std::string_view kBluetoothAlone = "webrtc beside the LAN: the control line reaches the peer over Bluetooth alone";

class BesideLanRung final : public ports::DataRung {
 public:
  BesideLanRung(std::shared_ptr<ports::DataRung> inner, std::shared_ptr<ports::ControlTransport> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}

  ports::RungClass rung_class() const override { return inner_->rung_class(); }
  bool opens_without_device_change() const override { return inner_->opens_without_device_change(); }

  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> open() override {
    // Checked on each open, not once at construction: the same rung can refuse now and open later.
    if (!control_reaches_peer_over_ip(*control_)) {
      log::info(kNearbyLog, "not offering a data channel: the LAN went with its control line, waiting for the LAN");
      co_return ports::data_fail(ports::DataPlaneError::transport(std::string(kBluetoothAlone)));
    }
    co_return co_await inner_->open();
  }
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> rebuild_with_relay() override {
    co_return co_await inner_->rebuild_with_relay();
  }

 private:
  std::shared_ptr<ports::DataRung> inner_;
  std::shared_ptr<ports::ControlTransport> control_;
};

}  // namespace detail_webrtc_beside_lan

bool control_reaches_peer_over_ip(const ports::ControlTransport& control) {
  if (const auto* mirror = dynamic_cast<const ControlMirror*>(&control)) {
    // Empty when no wire is alive, which gives false. With LAN and Bluetooth alive the best is
    // LAN, so true; with LAN dead it is Bluetooth, so false.
    const auto best = mirror->best_alive_kind();
    return best && *best != WireKind::Ble;
  }
  return !control.is_ble();
}

std::shared_ptr<ports::DataRung> webrtc_rung_beside_lan(std::shared_ptr<ports::DataRung> webrtc,
                                                        std::shared_ptr<ports::ControlTransport> control) {
  // With either pointer null there is no wrapper, so its methods dereference both unchecked.
  if (!webrtc || !control) return webrtc;
  return std::make_shared<detail_webrtc_beside_lan::BesideLanRung>(std::move(webrtc), std::move(control));
}

}  // namespace qv::nearby
