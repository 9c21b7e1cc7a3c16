/*
 * Time limits that grow with the size of the work, on top of a fixed floor or base.
 */
#include "core/wires/server_api/server_api_timings.h"

#include <algorithm>

namespace qv::wires {

std::chrono::milliseconds share_blob_time_limit(const ServerApiTimings& t, std::uint64_t blob_bytes) {
  const auto mib = static_cast<std::int64_t>(blob_bytes / 1'048'576);
  // With the defaults, 400 MiB gets 400,000 ms, while 10 MiB stays at 300,000 ms.
  return std::max(t.bulk_total, t.share_blob_per_mib * mib);
}

std::chrono::milliseconds mailbox_completion_time_limit(const ServerApiTimings& t, std::int64_t block_count) {
  return t.completion_base + t.completion_per_block * std::max<std::int64_t>(block_count, 0);
}

}  // namespace qv::wires
