// The fixed tables behind qv_error_code. Shared with the tests, which check that
// every code listed here has a catalogue row filed under the matching key.
#pragma once

#include <array>
#include <string_view>

#include "core/domain/error.h"
#include "core/domain/error_code.h"

namespace qv::error_code_tables {

// Default code of each kind, by ErrorKind order; 0 for Cancelled (no code).
inline constexpr std::array<ErrorCode, kErrorKindCount> kKindDefault{
    0x1C01,  // NoAccount
    0x1C02,  // AccountExists
    0x1001,  // InvalidArgument
    0x1C03,  // UnknownDevice
    0x1701,  // CertInvalid
    0x1702,  // VerificationFailed
    0x2001,  // Transport
    0x3001,  // Protocol
    0x1801,  // Keystore
    0x0000,  // Cancelled
    0x1802,  // Io
    0x1002,  // Internal
    0x4001,  // NoRadioAvailable
    0x4A01,  // BluetoothAdvertiserStuck
    0x1901,  // TransferVerificationFailed
    0x2002,  // PeerNotReachable
    0x2003,  // PeerNoApplicableRung
    0x2A01,  // NoLiveBleControlWire
    0x2A02,  // BleLinkOpenFailed
    0x2004,  // PathDecisionTimedOut
    0x2005,  // ControlLinkLost
    0x2602,  // RelayPeerOffline
    0x4002,  // DeviceOffline
};

// A refinement of a kind's code by the start of its text (byte for byte,
// case-sensitive). Tried in order; the first match wins. Code 0: the error has
// no code at all.
struct PrefixCode {
  std::string_view prefix;
  ErrorCode code;
};

inline constexpr std::array<PrefixCode, 6> kInvalidArgumentPrefixes{{
    {"nearby scan not running", 0x1B01},
    {"send not kept for retry", 0x1902},
    {"invite target not dialable", 0x1A01},
    {"pair target hidden", 0x1B02},
    {"already friends", 0x1C05},
    {"username required", 0x1C04},
}};

inline constexpr std::array<PrefixCode, 7> kTransportPrefixes{{
    {"the transfer was declined: ", 0},
    {"no consent to send over the internet", 0},
    {"no direct link possible", 0x2201},
    {"nearby scan stopped", 0x2B01},
    {"connection lost", 0x2901},
    {"internet path went silent", 0x2301},
    {"peer could not save", 0x1803},
}};

inline constexpr std::array<PrefixCode, 1> kIoPrefixes{{
    {"download folder not writable", 0x1804},
}};

}  // namespace qv::error_code_tables
