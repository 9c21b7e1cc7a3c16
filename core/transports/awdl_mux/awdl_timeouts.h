// The time bounds of AWDL lanes, read from one injected clock.
#pragma once

#include <chrono>

namespace qv::awdl_mux {

struct AwdlTimeouts {
  // A loopback connection must present its dial token within this.
  std::chrono::milliseconds dial_token{5'000};
  // After a peer link goes down the platform re-runs its dial choice after this.
  std::chrono::milliseconds redial{1'000};
};

}  // namespace qv::awdl_mux
