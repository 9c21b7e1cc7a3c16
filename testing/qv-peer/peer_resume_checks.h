// What the qv-peer process tests and benches read back of a send that was
// cut and sent again: the two devices they run, the receiver's committed
// offsets, and the bytes a resumed send carried twice.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/sealed_block_frame_format.h"
#include "testing/child_process.h"
#include "testing/qv-peer/peer_e2e_support.h"

namespace qv::testing::peer_e2e {

// A data folder a of a new account and b, a second device of it, made by
// the qv-peer program `program`.
inline ::testing::AssertionResult make_two_devices(const std::string& program, const std::filesystem::path& a,
                                                   const std::filesystem::path& b) {
  for (const auto& argv : {std::vector<std::string>{program, "provision", a.string(), "Alpha"},
                           std::vector<std::string>{program, "join", a.string(), b.string(), "Beta"}}) {
    auto r = run_command_with_timeout(argv, {}, kStepWaitMs);
    if (!r.exited_ok()) return ::testing::AssertionFailure() << argv[1] << ": " << r.err;
  }
  return ::testing::AssertionSuccess();
}

// Whether a child exited 0; its failure says how it ended instead.
inline ::testing::AssertionResult exited_zero(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
  return ::testing::AssertionFailure() << "exited " << WEXITSTATUS(status);
}

// The largest committed offset the receiver reported for a file of `size`
// bytes (in the session `session_id` only, when given).
inline std::uint64_t committed_of(const LineLog& receiver, std::uint64_t size, const nlohmann::json& session_id = {}) {
  std::uint64_t at = 0;
  for (const auto& p : receiver.events("incoming_progress")) {
    if (!session_id.is_null() && p["session_id"] != session_id) continue;
    if (p["total_size"] == size) at = std::max(at, p["committed_offset"].get<std::uint64_t>());
  }
  return at;
}

// The size of one whole block on the wire.
inline constexpr std::uint64_t kSealedBlock = kBlock + transfer::kFrameOverhead;

// What a resumed send carried twice, in sealed bytes: what the receiver had
// committed in the first session, less where the second send began. That
// start comes from the second sender's own lines: each "bytes_sent" names the
// block boundary a frame it handed over ends at, so the lowest is one whole
// frame past its start (the large file is whole blocks). The receiver's lines
// cannot tell: its data server accepts a committed block sent again without
// reporting it.
struct ResentBytes {
  std::uint64_t first_committed = 0;  // highest committed sealed offset of the first session
  std::uint64_t second_started = 0;   // sealed offset the second send began at
  std::uint64_t sent_twice() const {
    return first_committed > second_started ? first_committed - second_started : 0;
  }
};
inline std::optional<ResentBytes> resent_bytes(const LineLog& receiver, const nlohmann::json& first_session,
                                               const LineLog& second_sender) {
  ResentBytes out;
  for (const auto& p : receiver.events("incoming_progress")) {
    if (p["session_id"] != first_session) continue;
    out.first_committed = std::max(out.first_committed, p["committed_sealed_offset"].get<std::uint64_t>());
  }
  std::optional<std::uint64_t> lowest;
  for (const auto& b : second_sender.events("bytes_sent")) {
    const auto at = b["bytes"].get<std::uint64_t>();
    lowest = std::min(lowest.value_or(at), at);
  }
  if (!lowest || *lowest < kSealedBlock) return std::nullopt;
  out.second_started = *lowest - kSealedBlock;
  return out;
}

}  // namespace qv::testing::peer_e2e
