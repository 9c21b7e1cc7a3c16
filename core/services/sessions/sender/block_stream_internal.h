// What one file's send loop (block_stream.cpp) and its heal and adopt steps
// (block_stream_heal.cpp) share: the file's state between uploads, and the
// small helpers both use. Lives in the loop's coroutine frame; touched only
// by that coroutine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/sessions/sender/block_stream.h"
#include "core/services/sessions/sender/frame_read_ahead.h"

namespace qv::sessions::detail_block_stream {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using SK = SessionErrorKind;
inline constexpr std::string_view kTarget = "qv::svc::sessions";

inline std::uint64_t ms_of(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
}

// Runs blocking work (a file's stat, a block read, hash and seal) in a
// blocking section. Most of it is short (a small file is one block), and a
// section that goes on gets a relief thread in its worker's place, so this
// costs no thread hand-over where a pool thread would cost two.
// What the work throws is logged and leaves its result unset ("not run"),
// which fails the file; it never unwinds through the upload's race.
template <class F>
void run_file_work(F fn) {
  try {
    run_blocking(fn);
  } catch (const std::exception& e) {
    log::warn(kTarget, "a send's file read threw", {{"error", std::string(e.what())}});
  } catch (...) {
    log::warn(kTarget, "a send's file read threw", {{"error", std::string("unknown exception")}});
  }
}

// Listener calls leave the runtime's workers: no lock is held here.
template <class F>
void tell(SenderSession& s, F fn) {
  if (s.listener) run_blocking([&] { fn(*s.listener); });
}

struct UpgradeMark {
  std::uint64_t block = 0;
  std::uint8_t target = kNoDataClass;
};

// The receiver still holds an earlier stream of this file.
bool is_stale_claim(const ports::DataPlaneError& e);

// A file's last block, sealed while the files before it still upload; taken
// once, by the first upload that starts at that block.
struct SealedAhead {
  std::optional<std::uint64_t> index;
  std::expected<crypto::Bytes, SessionError> frame = std::unexpected(SessionError(SK::Internal, "not run"));

  std::optional<std::expected<crypto::Bytes, SessionError>> take(std::uint64_t i) {
    if (index != i) return std::nullopt;
    index.reset();
    return std::exchange(frame, std::unexpected(SessionError(SK::Internal, "not run")));
  }
  void drop() { (void)take(index.value_or(0)); }
  // Block i's frame: the one sealed ahead, or sealed now.
  std::expected<crypto::Bytes, SessionError> seal(const BlockSealContext& ctx, std::uint64_t i) {
    if (auto kept = take(i)) return std::move(*kept);
    std::expected<crypto::Bytes, SessionError> sealed = std::unexpected(SessionError(SK::Internal, "not run"));
    run_file_work([&] { sealed = seal_next_block(ctx, i); });
    return sealed;
  }
};

// One file's send between its uploads: where it stands, on which stream and
// lane, and what the last upload left to act on.
struct FileSend {
  FileSend(SenderSession& session, std::shared_ptr<ports::DataPath>& current, SendFileInput& input,
           BlockSealContext& seal, FrameReadAhead& ahead, std::shared_ptr<DataSupervisor> supervisor,
           const std::string& file_id)
      : s(session),
        stream(current),
        in(input),
        meta(*input.meta),
        file_id_text(file_id),
        n(input.meta->block_hashes.size()),
        ctx(seal),
        read_ahead(ahead),
        sup(std::move(supervisor)),
        blocked_hold(input.blocked_hold ? input.blocked_hold : failing_blocked_hold()),
        heal_budget(sup->heal_budget()) {}

  SenderSession& s;
  std::shared_ptr<ports::DataPath>& stream;  // replaced after a heal or an upgrade
  SendFileInput& in;
  const transfer::FileMeta& meta;
  const std::string& file_id_text;
  const std::uint64_t n;  // the file's blocks
  BlockSealContext& ctx;
  FrameReadAhead& read_ahead;
  std::shared_ptr<DataSupervisor> sup;
  std::shared_ptr<BlockedHold> blocked_hold;
  std::size_t heal_budget = 0;

  bool streaming = false;
  std::uint8_t data_class = kNoDataClass;
  std::uint64_t next = 0;  // the first block the receiver lacks
  std::size_t failures = 0;
  std::optional<std::uint64_t> stale_deadline;  // on the session's clock
  std::optional<SessionError> held_error;       // a silent receiver after a pause: healed at the next send
  // The offset of the last refusal asked about: asked again only past it, cleared when a block lands.
  std::optional<std::uint64_t> reasked_boundary;
  bool ended_for_upgrade = false;
  std::optional<UpgradeMark> upgrade_mark;
  // Whether the last upload failed on its carrier, not by this side's frames
  // or a watcher beside it.
  bool carrier_failed = false;
  // A block of this file that could not be read or sealed (the source
  // changed under the send): the file ends with that cause.
  std::optional<SessionError> frame_error;

  // Every exit goes through one of these: a quiet one leaves the report to
  // the caller (a cancel, a few start-up failures), the others report.
  static FileOutcome quiet_end(SessionError e);
  FileOutcome reported_end(SessionError e);
  FileOutcome reported_qv(QvError q);

  // A resume point from the receiver's answer; a forward move clears the
  // stale-claim wait.
  void resume_at(const CommittedReply& c);
  // Goes on over a stream a heal or a re-path found.
  void adopt(AdoptedStream adopted);
  // Asks where the receiver stands before sending again; a silent receiver
  // is healed at the next send. Gives what ends the file: the peer's cancel
  // or its verdict on the file.
  asio::awaitable<std::optional<SessionError>> requery();

  // What a step between uploads decided: end the file, or go round the loop
  // again at once (`again`), or go on to the next step.
  struct Step {
    std::optional<FileOutcome> end;
    bool again = false;
  };
  // Moves to a better lane at a block boundary when one is marked.
  asio::awaitable<Step> upgrade_at_boundary();
  // Walks the rungs again when another part of the session asked for it.
  asio::awaitable<Step> repath_if_asked();
  // After an upload from block `started_at` that meant to end at block
  // `upto` ended unconfirmed: asks the receiver where it stands. All there:
  // nothing to do (the verdict decides). Otherwise `again` from the first
  // missing block with the upload taken as failed, so the heal moves to a
  // new path (its budget spent only when nothing landed).
  asio::awaitable<Step> settle_unconfirmed(std::uint64_t started_at, std::uint64_t upto);
  // After an upload failed with `err`: waits out a stale claim, asks the
  // receiver again, or heals onto another rung (holding when every path is
  // gone) and adopts the stream found. Ends the file or gives nothing: the
  // loop goes on from `next`.
  asio::awaitable<std::optional<FileOutcome>> heal_after(ports::DataPlaneError err);
};

}  // namespace qv::sessions::detail_block_stream
