// The BLE radio as the core sees it: advertise a beacon, scan, dial a peer as
// central, drop or release a link, send frames, and read the radio's
// capabilities, limits and phase. Every operation answers at once and does its
// work later on the radio's own serial queue; what happens on the air comes
// back through the core's report entries (ble_radio_reports.h).
//
// Implementations: the simulated radio (ble/sim/) and, later, the radio actor
// over a GATT-level platform. Conn id and peer key are the same text for every
// link: the radio's identifier of the remote device.
//
// Thread-safe: any core task may call any operation; none waits for the
// queue, none holds a core lock, and none fails (the operations that return a
// status always succeed; what cannot be done is reported through the entries).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/sm/radio_avail_table.h"

namespace qv::ports {

using BleBytes = std::vector<std::uint8_t>;

// Four yes/no flags in the order the control plane reads them. Flags 1 and 2
// together mean the radio can advertise; flag 4 means it holds the central
// and peripheral roles at once (up to 6 links then).
struct RadioCaps {
  std::array<bool, 4> flags{true, true, true, true};
  bool can_advertise() const { return flags[0] && flags[1]; }
  bool both_roles() const { return flags[3]; }
  friend bool operator==(const RadioCaps&, const RadioCaps&) = default;
};

// One byte: whether the radio can be used now (Available 0, Off 1, Denied 2,
// NoApi 3), the state the radio_avail table keeps for the BLE row.
using RadioAvail = sm::RadioState;
// The radio's own texts: "available", "off", "denied", "no-api".
std::string_view radio_avail_name(RadioAvail a);

// Why the radio could not deliver a frame the core handed it.
enum class FrameDropKind : std::uint8_t { NoLink = 0, TooLarge = 1, QueueFull = 2 };
// "no-link", "too-large", "queue-full".
std::string_view frame_drop_kind_name(FrameDropKind k);

// What an operation posts to the radio queue; the number is the command's tag.
enum class RadioCommandTag : std::uint8_t {
  StartAdvertising = 0,    // beacon bytes
  StopAdvertising = 1,
  StartScan = 2,
  StopScan = 3,
  Connect = 4,             // peer key, dial generation
  Disconnect = 5,          // peer key
  ReleasePeripheral = 6,   // conn id
  ReleaseCentral = 7,      // peer key
  Send = 8,                // conn id, frame bytes
  DialTimedOut = 9,        // peer key, dial generation
  DisconnectTimedOut = 10, // peer key, dial generation
  ProbeServedCentrals = 11,
  ProbeCentralLinks = 12,
};
std::string_view radio_command_name(RadioCommandTag t);

// One posted command; fields a tag does not use stay empty.
struct RadioCommand {
  RadioCommandTag tag = RadioCommandTag::StopScan;
  std::string key;            // peer key or conn id
  BleBytes bytes;             // beacon or frame
  std::uint64_t generation = 0;
};

// Set to any value (even empty), it keeps the radio off the air: no manager is
// created, no watchdog is armed, and every operation still succeeds.
inline constexpr char kBleDisableAdapterEnv[] = "QV_BLE_DISABLE_ADAPTER";
// Whether the variable is set in this process's environment now.
bool ble_adapter_disabled();

class BleRadio {
 public:
  virtual ~BleRadio() = default;

  // Operations in slot order.
  virtual RadioCaps capabilities() = 0;                                   // 0
  virtual Status start_advertising(BleBytes beacon) = 0;                  // 1
  virtual Status stop_advertising() = 0;                                  // 2
  virtual Status start_scan() = 0;                                        // 3
  virtual Status stop_scan() = 0;                                         // 4
  // Advances the dial generation, posts Connect with it and arms the dial
  // watchdog (unless the adapter is disabled).
  virtual Status connect(std::string peer_key) = 0;                       // 5
  // Posts Disconnect and arms the disconnect watchdog with the current
  // generation (unless the adapter is disabled). Nothing is reported back:
  // the core asked.
  virtual Status disconnect(std::string peer_key) = 0;                    // 6
  // Marks the served central released before posting ReleasePeripheral, so
  // its writes the queue handles after this call are dropped until the
  // command has run; a mark is kept once.
  virtual Status release_peripheral(std::string conn_id) = 0;             // 7
  virtual Status release_central(std::string peer_key) = 0;               // 8
  // A frame that cannot go out comes back as a frame-dropped report.
  virtual Status send(std::string conn_id, BleBytes frame) = 0;           // 9
  virtual bool flag_query() = 0;                                          // 10
  // Posts ProbeServedCentrals, then ProbeCentralLinks. Answers the conn ids
  // the radio still holds, or none when it only sends its probes (links the
  // probes find gone are reported lost).
  virtual std::optional<std::vector<std::string>> probe_idle_links() = 0; // 11
  virtual std::optional<std::size_t> link_limit() = 0;                    // 12
  virtual std::optional<std::size_t> served_centrals_ceiling() = 0;       // 13
  virtual RadioAvail phase() = 0;                                         // 14
};

}  // namespace qv::ports
