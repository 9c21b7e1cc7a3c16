#include "core/services/sessions/core_road/retry_send.h"

#include <gtest/gtest.h>

#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/session/parked_sends.h"

namespace qv::sessions {
namespace detail_retry_send_test {

constexpr std::int64_t kParkedAt = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::chrono::milliseconds kWindow{kHour};

session::ParkedSendRecord parked(std::string session, std::string peer = "peer") {
  session::ParkedSendRecord r;
  r.peer_device_id = std::move(peer);
  r.session_id = std::move(session);
  SendFile f;
  f.meta.file_name = "a.bin";
  f.meta.size = 5;
  f.path = "/tmp/a.bin";
  r.files.push_back(f);
  r.parked_at_ms = kParkedAt;
  return r;
}

// A ladder that answers `outcome` and counts its runs.
struct Ladder {
  Result<void> outcome;
  int runs = 0;
  std::string peer;
  SendLadder fn() {
    return [this](const std::string& p, const std::vector<transfer::FileMeta>& files, std::shared_ptr<SendListener>)
               -> Result<SendSessionHandle> {
      ++runs;
      peer = p;
      EXPECT_EQ(files.size(), 1u);
      if (!outcome) return std::unexpected(outcome.error());
      return SendSessionHandle{};
    };
  }
};

TEST(RetrySend, OnlyASendParkedInTheLastHourIsRetriedAndAFailureKeepsItsFirstParkingTime) {
  const QvError not_kept(ErrorKind::InvalidArgument, "send not kept for retry");
  struct Case {
    const char* name;
    std::int64_t at;
    Result<void> ladder;
    bool runs;
    bool kept_after;  // still parked (with its first time) after the call
    std::chrono::milliseconds window = SessionTimeouts{}.parked_retry_window;
  };
  const std::vector<Case> cases = {
      {"59 minutes: the ladder runs", kParkedAt + 59 * kMinute, {}, true, false},
      {"60 minutes: too late", kParkedAt + 60 * kMinute, {}, false, true},
      {"parked in the future counts as fresh", kParkedAt - kMinute, {}, true, false},
      {"another failure parks it again", kParkedAt + kMinute, fail(ErrorKind::Transport, "peer gone"), true, true},
      {"the peer declined: dropped for good", kParkedAt + kMinute,
       fail(ErrorKind::Transport, "the transfer was declined: no thanks"), true, false},
      {"a shortened window: too late", kParkedAt + kMinute, {}, false, true, std::chrono::milliseconds(kMinute)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::ParkedSends store;
    store.park_offer_session(parked("s1"));
    store.park_offer_session(parked("s2"));
    Ladder ladder{c.ladder};
    auto got = retry_send_parked_body(store, "s1", c.at, c.window, ladder.fn());
    EXPECT_EQ(ladder.runs, c.runs ? 1 : 0);
    if (!c.runs) EXPECT_EQ(got.error(), not_kept);
    if (c.runs && c.ladder) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->files.front().path, "/tmp/a.bin");
      EXPECT_EQ(ladder.peer, "peer");
    }
    if (c.runs && !c.ladder) EXPECT_EQ(got.error(), c.ladder.error());
    auto again = store.take_retryable("s1", kParkedAt, kHour);
    EXPECT_EQ(again.has_value(), c.kept_after);
    if (again) EXPECT_EQ(again->parked_at_ms, kParkedAt);
    EXPECT_TRUE(store.take_retryable("s2", kParkedAt, kHour)) << "the other session is untouched";
  }
}

TEST(RetrySend, TwoRetriesOfOneSendRaceForItsEntry) {
  session::ParkedSends store;
  store.park_offer_session(parked("s1"));
  Ladder ladder{{}};
  EXPECT_TRUE(retry_send_parked_body(store, "s1", kParkedAt, kWindow, ladder.fn()));
  EXPECT_EQ(retry_send_parked_body(store, "s1", kParkedAt, kWindow, ladder.fn()).error().text, "send not kept for retry");
  EXPECT_EQ(ladder.runs, 1);
}

// An own device's file list goes out on the BLE anchor only while it fits one
// BLE line: 1 GiB listed in 4 MiB blocks does, in 1 MiB blocks it does not.
TEST(RetrySend, AnOwnDevicesFileListFitsTheLinksLineOnlyUpToSomeHundredBlocks) {
  const auto list = [](std::size_t files, std::size_t blocks) {
    std::vector<transfer::FileMeta> out(files);
    for (auto& m : out) {
      m.file_name = "big.bin";
      m.block_hashes.assign(blocks, crypto::Sha256Digest{});
      m.size = blocks * std::uint64_t{m.block_size};
    }
    return out;
  };
  struct Row {
    std::size_t files, blocks;
    bool fits;
  };
  for (const Row& row : {Row{1, 64, true}, Row{1, 256, true}, Row{1, 1024, false}, Row{4, 256, false}, Row{0, 0, true}}) {
    SCOPED_TRACE(std::to_string(row.files) + " files of " + std::to_string(row.blocks) + " blocks");
    EXPECT_EQ(own_device_file_list_fits_a_ble_line(list(row.files, row.blocks)), row.fits);
  }
}

}  // namespace detail_retry_send_test
}  // namespace qv::sessions
