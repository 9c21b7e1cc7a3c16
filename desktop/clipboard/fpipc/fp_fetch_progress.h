// One report of a fetch the socket server serves, for the paste progress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv::desktop::fpipc {

struct FpFetchProgress {
  enum class Phase { Started, Progress, Done, Failed };
  Phase phase = Phase::Started;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;  // from the start of the file: the offset plus what was sent
  std::string item_id;
  std::string item_name;
  std::string message;  // Failed only
};

// Called from the connection threads, one record per call.
using FpProgressSink = std::function<void(const FpFetchProgress&)>;

}  // namespace qv::desktop::fpipc
