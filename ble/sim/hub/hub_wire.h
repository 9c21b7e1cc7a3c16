// The messages between a program and the BLE hub (qv-ble-hub): one per GATT
// operation a program makes and one per event the hub's medium delivers to
// it, each framed as a 4-byte big-endian length, then the version byte, the
// kind byte and the fields. A frame is at most kMaxHubMessage bytes after
// its length; a longer one, or one of another version, ends the connection.
//
// Every message carries the same fields; a kind reads the ones it names in
// hub_wire.cpp and leaves the others empty. Pure functions and a reader
// object; thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ble/gatt/gatt_platform.h"
#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::ble::hub {

inline constexpr std::uint8_t kHubVersion = 1;
inline constexpr std::size_t kMaxHubMessage = 70'000;
// The socket path a program joins the hub by.
inline constexpr char kBleHubEnv[] = "QV_BLE_HUB";

enum class HubKind : std::uint8_t {
  // --- program to hub ---
  Hello = 1,  // text: the program's address on the medium
  CreateCentral,
  Scan,
  StopScan,
  Connect,           // text
  Cancel,            // text
  DiscoverServices,  // text, uuids
  DiscoverChars,     // text, service, uuids
  Read,              // text, service, characteristic
  SetNotify,         // text, service, characteristic, flag
  Write,             // text, service, characteristic, value
  CreatePeripheral,
  RemoveServices,
  AddService,        // service, flag (primary), chars
  StartAdvertising,  // uuids
  StopAdvertising,
  Respond,           // id, characteristic, number (ATT result)
  Notify,            // text (central), characteristic, value
  // --- hub to program ---
  CentralState = 64,   // number
  Discovered,          // text, uuids, service_data, connectable, number (RSSI)
  Connected,           // text, number (maximum write length)
  ConnectFailed,       // text, error
  Disconnected,        // text, error
  ServicesDiscovered,  // text, error, uuids (what was found)
  CharsDiscovered,     // text, service, error, uuids
  NotifyState,         // text, characteristic, flag, error
  ValueUpdated,        // text, characteristic, value, error
  WriteDone,           // text, characteristic, error
  ServicesModified,    // text, uuids
  PeripheralState,     // number
  ServiceAdded,        // service, error
  AdvertisingStarted,  // error
  Subscribed,          // text, characteristic, number (maximum update length)
  Unsubscribed,        // text, characteristic
  WriteRequest,        // id, text, characteristic, number (offset), number2 (maximum update length), value
  ReadyToUpdate,
};
bool known_hub_kind(std::uint8_t k);

struct HubMessage {
  HubKind kind = HubKind::Hello;
  std::string text;
  gatt::Uuid service;
  gatt::Uuid characteristic;
  gatt::Bytes value;
  bool flag = false;
  std::uint32_t number = 0;
  std::uint32_t number2 = 0;
  std::uint64_t id = 0;
  std::optional<gatt::GattError> error;
  std::vector<gatt::Uuid> uuids;
  std::vector<std::pair<gatt::Uuid, gatt::Bytes>> service_data;
  std::optional<bool> connectable;
  std::vector<gatt::CharacteristicSpec> chars;
  friend bool operator==(const HubMessage&, const HubMessage&) = default;
};

inline HubMessage hub_message(HubKind kind) {
  HubMessage m;
  m.kind = kind;
  return m;
}

// The whole frame, length prefix included. InvalidArgument "hub message
// over the bound: {n} > 70000" when it would not fit.
Result<gatt::Bytes> encode_hub_message(const HubMessage& m);
// One frame's body (after the length). Protocol errors: "hub message of
// version {v}, expected 1", "unknown hub message kind {k}", "hub message
// truncated", "hub message has {n} trailing bytes".
Result<HubMessage> decode_hub_message(crypto::ByteView body);

// Cuts a byte stream into frames. After an error it takes nothing more.
class HubFrameReader {
 public:
  // Protocol "hub message over the bound: {n} > 70000" for a length past
  // the bound (before its body arrives), or a decoding error.
  Status feed(crypto::ByteView bytes);
  std::optional<HubMessage> next();

 private:
  gatt::Bytes buffer_;
  std::deque<HubMessage> ready_;
  bool failed_ = false;
};

}  // namespace qv::ble::hub
