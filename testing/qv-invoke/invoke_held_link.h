// A host's link held slow while a send that a test steps through (a pause, a
// resume, a cancel) runs, so the file is still moving at each step however
// fast or loaded the machine is, without a file large enough to outlast the
// steps at full speed. Let go when dropped, or at once by `lift`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "testing/netns_pair.h"

namespace qv::testing {

// 16 Mbit/s: a 64 MiB file takes some 30 s, far more than any run of steps.
inline constexpr std::uint32_t kHeldLinkKbitPerSec = 16'000;
inline constexpr std::uint64_t kHeldLinkFileBytes = 64ULL << 20;

class HeldLink {
 public:
  // The reason when traffic control is not there (the test then skips).
  std::optional<std::string> hold(const NetnsHost& host, std::uint32_t kbit_per_s = kHeldLinkKbitPerSec) {
    auto held = NetnsPair::limit_egress(host, kbit_per_s);
    if (!held) return held.error();
    host_ = host;
    return std::nullopt;
  }
  void lift() {
    if (host_) (void)NetnsPair::lift_egress_limit(*host_);
    host_.reset();
  }
  ~HeldLink() { lift(); }

 private:
  std::optional<NetnsHost> host_;
};

}  // namespace qv::testing
