// The fixed texts of the introspection snapshot: member names the document
// always has and the texts it writes. Readers of `debug_snapshot` output match
// on them, so they never change once released.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/domain/versions.h"

namespace qv::obs::snapshot {

// What a state guarded by a lock the snapshot only tries shows while that lock
// is held by someone else.
inline constexpr std::string_view kBusy = "busy";

// The whole answer of `debug_snapshot` when no core session is open. It puts
// "name" first, out of byte order, and stays exactly so.
inline constexpr std::string_view kNoCoreText = R"({"name":"core_session","initialized":false})";

inline constexpr std::string_view kDocumentName = "core_session";
inline constexpr std::string_view kDocumentVersion = kCoreVersion;

inline constexpr std::string_view kCapabilitiesNote =
    "BLE axes from the platform radio report; peer-Wi-Fi friction axes from the registered PeerWifiPort "
    "(absent \u21d2 incapable); `radios` is what domain::radio_avail was last told, never a fresh probe";

// How much of an identifier the snapshot shows.
inline constexpr std::size_t kShortIdChars = 16;
inline constexpr std::size_t kPeerTransferSessionChars = 12;
// Bytes of the SHA-256 digest a fingerprint shows (as twice as many hex digits).
inline constexpr std::size_t kFingerprintBytes = 4;

// The sections under "services".
inline constexpr std::string_view kAppUpdate = "app_update";
inline constexpr std::string_view kBleWire = "ble_wire";
inline constexpr std::string_view kClipboard = "clipboard";
inline constexpr std::string_view kControlLadder = "control_ladder";
inline constexpr std::string_view kControlSeal = "control_seal";
inline constexpr std::string_view kNearbyPairing = "nearby_pairing";
inline constexpr std::string_view kNearbySession = "nearby_session";
inline constexpr std::string_view kPairState = "pair_state";

}  // namespace qv::obs::snapshot
