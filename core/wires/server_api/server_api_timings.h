// Every bound of the account server API in one value, so tests can shorten or
// step them: the time limits of the two pooled clients, the limits some
// operations set for themselves, and the reply body caps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::wires {

struct ServerApiTimings {
  // One request on the JSON client: connect, send, reply head and body.
  std::chrono::milliseconds json_total{30'000};
  std::chrono::milliseconds connect{10'000};
  // One request on the bulk client, unless the operation sets its own limit.
  std::chrono::milliseconds bulk_total{300'000};
  // A share blob upload gets at least bulk_total, and this much per whole MiB.
  std::chrono::milliseconds share_blob_per_mib{1'000};
  // A mailbox completion: this much, plus per_block for each of its blocks.
  std::chrono::milliseconds completion_base{30'000};
  std::chrono::milliseconds completion_per_block{2};
  // Every reply body, error replies included.
  std::size_t reply_body_cap = 4'194'304;
  // A downloaded mailbox block: 4 MiB of data and 64 KiB of sealing.
  std::size_t mailbox_block_cap = 4'259'840;
};

// The larger of bulk_total and share_blob_per_mib for every whole MiB of the blob.
std::chrono::milliseconds share_blob_time_limit(const ServerApiTimings& t, std::uint64_t blob_bytes);

// completion_base plus completion_per_block per block (a negative count counts as 0).
std::chrono::milliseconds mailbox_completion_time_limit(const ServerApiTimings& t, std::int64_t block_count);

}  // namespace qv::wires
