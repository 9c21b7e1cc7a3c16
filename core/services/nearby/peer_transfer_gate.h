// The small decisions the unknown-peer handling, the verified unpair and the
// transfer admission share: whether a device id is a known device (own
// account or a friend's), and what a `peer_transfer` step means for a
// transfer conversation. Pure over the classifier and the state table, which
// take their own locks.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/domain/error.h"
#include "core/domain/sm/peer_transfer_table.h"

namespace qv::nearby {

// Device classes as the account classifier answers them.
inline constexpr std::uint8_t kClassOwnAccount = 0;
inline constexpr std::uint8_t kClassFriend = 1;
inline constexpr std::uint8_t kClassOther = 6;

// Bit 0 of byte c admits class c (0 to 5); bit 0 of byte 6 admits class 6
// and every higher class.
using ClassMask = std::uint64_t;
inline constexpr ClassMask kAdmitEveryClass = 0x0001010101010101ull;
bool mask_admits(ClassMask mask, std::uint8_t device_class);

enum class Admission : std::uint8_t { Admit = 0, Terminal = 1, Refuse = 2 };

// What the classification asks of the account and friend stores.
class DeviceClassifier {
 public:
  virtual ~DeviceClassifier() = default;
  // 0 for a non-revoked device of this account's roster, 6 for anything else
  // (also this device and an empty id), or the roster's read error.
  virtual Result<std::uint8_t> classify_device(std::string_view device_id) = 0;
  // A friend's contact lists the device.
  virtual bool friend_contact_of_device(std::string_view device_id) = 0;
};

// A core that knows no roster and no friends: every device is class 6.
class NoKnownDevices final : public DeviceClassifier {
 public:
  Result<std::uint8_t> classify_device(std::string_view) override { return kClassOther; }
  bool friend_contact_of_device(std::string_view) override { return false; }
};

// 0 when the roster says so, else 1 for a friend's device, else the
// classifier's own answer (6, or its failure).
Result<std::uint8_t> is_known_device(DeviceClassifier& classifier, std::string_view device_id);

// Applies `event` to the device's rows: Terminal when the table answers a
// verdict meaning a transfer still runs, else Admit when `mask` admits the
// class (6 when the classifier failed), else Refuse.
Admission peer_transfer_step(sm::PeerTransferTable& table, std::string_view device_id, bool classifier_failed,
                             std::uint8_t device_class, ClassMask mask, const sm::PeerTransferEvent& event);

}  // namespace qv::nearby
