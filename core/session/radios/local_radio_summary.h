// The state of this device's radios as the front end shows it: the LAN (an
// IPv4 address on a usable interface), Wi-Fi power, the Bluetooth adapter
// and the internet's cost. A source this build does not have yet answers
// unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::session {

enum class RadioCode : std::uint8_t { On = 0, Off = 1, Unknown = 2 };
enum class InternetCode : std::uint8_t { Metered = 0, Unmetered = 1, Unknown = 2, Offline = 3 };

struct RadioSummary {
  RadioCode lan = RadioCode::Unknown;
  RadioCode wifi = RadioCode::Unknown;
  RadioCode bluetooth = RadioCode::Unknown;
  InternetCode internet = InternetCode::Unknown;
};

// Where each answer comes from; an unset source answers unknown.
struct RadioSources {
  std::function<bool()> has_lan_ipv4;          // true: on, false: off
  std::function<std::optional<bool>()> wifi_powered;
  std::function<std::optional<bool>()> bluetooth_powered;
};

// The sources of this build: the LAN from the local IPv4 probe; Wi-Fi power
// and the Bluetooth adapter are not there yet.
RadioSources platform_radio_sources();

RadioSummary local_radio_summary(const RadioSources& sources = platform_radio_sources());

}  // namespace qv::session
