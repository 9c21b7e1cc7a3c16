// A BleRadioReports that writes down every report as one short text, for
// tests of radios and of what drives them:
//   "up conn peer central|peripheral mtu", "frame conn <bytes as text>",
//   "lost conn", "dial-failed peer", "sighting peer <beacon hex> rssi",
//   "phase <avail>", "advertising up|down", "scan running|stopped|refused",
//   "dropped conn <kind>".
// Thread-safe.
#pragma once

#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/hex.h"
#include "core/ports/ble/ble_radio_reports.h"

namespace qv::testing {

class RecordingBleReports final : public ports::BleRadioReports {
 public:
  // Every report so far; clears the record.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // The frames received, in order, as raw bytes.
  std::vector<ports::BleBytes> take_frames() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_, {});
  }

  void ble_on_connected(std::string_view conn, std::string_view peer, bool is_central, std::uint16_t mtu) override {
    add("up " + std::string(conn) + " " + std::string(peer) + (is_central ? " central " : " peripheral ") +
        std::to_string(mtu));
  }
  void ble_router_inbound(std::string_view conn, crypto::ByteView frame) override {
    std::lock_guard lock(mu_);
    events_.push_back("frame " + std::string(conn) + " " +
                      std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
    frames_.emplace_back(frame.begin(), frame.end());
  }
  void ble_on_disconnected(std::string_view conn) override { add("lost " + std::string(conn)); }
  void ble_on_dial_failed(std::string_view peer) override { add("dial-failed " + std::string(peer)); }
  void ble_sighting(std::string_view peer, crypto::ByteView beacon, std::int32_t rssi) override {
    add("sighting " + std::string(peer) + " " + crypto::hex_lower(beacon) + " " + std::to_string(rssi));
  }
  void ble_caps_and_phase(ports::RadioCaps, ports::RadioAvail phase) override {
    add("phase " + std::string(ports::radio_avail_name(phase)));
  }
  void ble_advertising(bool up) override { add(up ? "advertising up" : "advertising down"); }
  void ble_scan(ports::ScanReport state) override {
    add(state == ports::ScanReport::Running ? "scan running"
        : state == ports::ScanReport::Stopped ? "scan stopped"
                                               : "scan refused");
  }
  void ble_frame_dropped(std::string_view conn, ports::FrameDropKind kind) override {
    add("dropped " + std::string(conn) + " " + std::string(ports::frame_drop_kind_name(kind)));
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<ports::BleBytes> frames_;
};

}  // namespace qv::testing
