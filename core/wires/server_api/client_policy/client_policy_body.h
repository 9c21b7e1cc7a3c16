// The client policy the server publishes: per platform, the version below
// which an update is offered and the one below which it is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/wires/server_api/server_api_error.h"

namespace qv::wires {

struct Thresholds {
  std::uint32_t available_below = 0;  // "availableBelow"
  std::uint32_t required_below = 0;   // "requiredBelow"

  friend bool operator==(const Thresholds&, const Thresholds&) = default;
};

struct ClientPolicyBody {
  std::optional<Thresholds> ios;
  std::optional<Thresholds> android;

  friend bool operator==(const ClientPolicyBody&, const ClientPolicyBody&) = default;
};

// The 2xx body, strictly: one object (a repeated member refused); "ios" and
// "android" each absent, null or an object whose "availableBelow" and
// "requiredBelow" are absent (0) or integers from 0 to 4,294,967,295; other
// members ignored. Decode with the reader's message otherwise.
ApiResult<ClientPolicyBody> read_client_policy_body(std::string_view body);

}  // namespace qv::wires
