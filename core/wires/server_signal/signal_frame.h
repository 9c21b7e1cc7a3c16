// The frames of the signalling WebSocket: one JSON object per WebSocket
// message, one record type for every frame type in both directions. `t` names
// the type; each type uses a few of the other members.
//
// The writer emits the members in declared order, compact, leaving out every
// text that is empty, `count` 0, `online` false, an empty `accounts` and an
// absent optional list. The reader refuses duplicate keys, wrong member types,
// a version other than 1 and an account over 128 bytes; unknown keys and
// unknown frame types read fine. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::wires {

inline constexpr std::int64_t kSignalFrameVersion = 1;
inline constexpr std::size_t kSignalAccountMaxBytes = 128;

struct DeviceState {
  std::string device_id;
  bool online = false;

  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

struct Frame {
  std::int64_t v = kSignalFrameVersion;
  std::string t;
  std::string device_id;
  std::string to;
  std::string from;
  std::string payload;
  std::string nonce;
  std::string sig;
  std::string code;
  std::string msg;
  std::string corr;
  std::int64_t count = 0;
  std::string item_id;
  std::vector<std::string> accounts;
  std::string account;
  bool online = false;
  std::string from_account;
  std::optional<std::vector<std::string>> online_devices;
  std::optional<std::vector<DeviceState>> devices;
  std::string offer_id;
  std::string status;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The frame types this client writes or reads by name.
namespace signal_frame_type {
inline constexpr std::string_view kRegister = "register";
inline constexpr std::string_view kRegisterProof = "register_proof";
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kFriendPresenceSub = "friend_presence_sub";
inline constexpr std::string_view kChallenge = "challenge";
inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view kDeliver = "deliver";
inline constexpr std::string_view kPeerOffline = "peer_offline";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kDevicePresence = "device_presence";
}  // namespace signal_frame_type

// The compact JSON text, or Protocol "signal frame encode: {}" when a text
// member is not valid UTF-8.
Result<std::string> encode_signal_frame(const Frame& frame);

// One frame from the bytes of one message. Protocol "signal frame decode: {}"
// for bad JSON or a wrong shape, then "signal frame unsupported version v={}",
// then "signal frame account too long: {} > {}".
Result<Frame> decode_signal_frame(std::string_view bytes);

}  // namespace qv::wires
