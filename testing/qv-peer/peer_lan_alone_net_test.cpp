// qv-peer over the LAN alone, in two network namespaces joined by two LAN
// carriers (lan_alone_road.h): a send found through the LAN address book
// goes over carrier A, A is lost mid-file, the send ends with its error and
// the receiver keeps what it committed; the same send again finds the
// receiver by its adverts over B and resumes from the committed block.
// Skipped with a message where namespaces cannot be made.
#include <algorithm>

#include <gtest/gtest.h>

#include "testing/qv-peer/lan_alone_road.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_lan_alone_net_test {

namespace fs = std::filesystem;

TEST(PeerLanAloneNet, ASendCutOffItsCarrierEndsAndTheSameSendResumesOverTheOtherFromTheCommittedBlock) {
  TempDir home;
  LanAloneRoadOptions opts;
  opts.program = sibling_program("qv-peer");
  opts.work = home.path();
  opts.file_bytes = kLargeBytes;  // 16 blocks
  opts.cut_after = 4 * kBlock;
  // About five seconds for the file over A: the cut lands in its middle.
  opts.carrier_a_kbit = 100'000;
  LanAloneRoad road;
  run_lan_alone_road(opts, road);
  if (!road.skipped.empty()) GTEST_SKIP() << road.skipped;
  ASSERT_TRUE(road.error.empty()) << road.error;
  const LineLog& rx = road.rx->log();
  const auto sessions = rx.events("incoming_session");
  ASSERT_EQ(sessions.size(), 2u) << rx.text();

  // The first send went over A, and B carried none of its blocks.
  // Nothing of the first session commits after the cut.
  const std::uint64_t committed_at_cut = committed_of(rx, kLargeBytes, road.first_session);
  EXPECT_GE(committed_at_cut, opts.cut_after);
  EXPECT_GE(road.at_cut.a - road.before_first.a, committed_at_cut);
  EXPECT_LT(road.at_cut.b - road.before_first.b, kBlock);

  // It ended with its error, and nothing of the file is under a final name.
  // qv-peer's exit for a send that failed (not a crash, nor a sanitizer's).
  EXPECT_TRUE(WIFEXITED(road.first_status) && WEXITSTATUS(road.first_status) == 1) << road.first_status;
  const auto failed = road.first->log().last();
  ASSERT_TRUE(failed) << road.first->log().text();
  EXPECT_EQ((*failed)["done"], false) << failed->dump();
  EXPECT_FALSE((*failed)["error"].value("message", std::string()).empty()) << failed->dump();
  EXPECT_TRUE(road.first->log().events("file_completed").empty());
  EXPECT_TRUE(road.finals_after_first.empty());

  // The receiver offered the second send the committed block it had reached
  // (nothing was lost), somewhere in the middle of the file.
  const auto& offsets = sessions[1]["committed_offsets"];
  ASSERT_EQ(offsets.size(), 1u) << sessions[1].dump();
  const std::uint64_t resumed_at = offsets.begin()->get<std::uint64_t>();
  EXPECT_GE(resumed_at, committed_at_cut);
  EXPECT_EQ(resumed_at % kBlock, 0u);
  EXPECT_GT(resumed_at, 0u);
  EXPECT_LT(resumed_at, kLargeBytes);
  // What the second send carried again of what was committed: under a block.
  EXPECT_EQ(sessions[0]["session_id"], road.first_session);
  const auto resent = resent_bytes(rx, road.first_session, road.second->log());
  ASSERT_TRUE(resent) << road.second->log().text();
  EXPECT_LT(resent->sent_twice(), kBlock) << "the first session committed " << resent->first_committed
                                          << " sealed bytes; the second send began at " << resent->second_started;
  EXPECT_EQ(resent->second_started, resumed_at / kBlock * kSealedBlock);

  // The second send found the receiver by its adverts over B.
  const std::string second_log = read_all(road.second_log);
  const std::string over_b = "nearby LAN peer appeared peer=" + road.rx_device_id + " addr=" +
                             road.pair->b().carrier_b_ipv4 + ":53318";
  EXPECT_NE(second_log.find(over_b), std::string::npos) << second_log;
  EXPECT_EQ(second_log.find("addr=" + road.pair->b().ipv4), std::string::npos) << second_log;
  // The rest went over B: A has no address left in either host, and B
  // carried at least what was still missing.
  EXPECT_LT(road.at_end.a - road.at_cut.a, kBlock);
  EXPECT_GE(road.at_end.b - road.at_cut.b, kLargeBytes - resumed_at);

  EXPECT_TRUE(same_bytes(road.source, road.download / "large.bin"));
  EXPECT_EQ(final_names(road.download), std::set<std::string>{"large.bin"});
  // The cut-off session ends once the retry has taken its partial file
  // over: its failure is reported once, and the receiver keeps one row for
  // each session, the first failed, the retry's completed with the file.
  const fs::path history_file = home.path() / "b" / session::kTransferHistoryFile;
  std::vector<session::TransferHistoryRecord> rows;
  const bool both_rows = rx.wait_until([&](const LineLog&) {
    auto got = session::decode_transfer_history(read_all(history_file));
    if (got) rows = std::move(*got);
    return rows.size() >= 2;
  });
  ASSERT_TRUE(both_rows) << read_all(history_file) << "\n" << rx.text();
  ASSERT_EQ(rows.size(), 2u) << read_all(history_file);
  const auto row_of = [&](const nlohmann::json& id) {
    return std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id.get<std::string>(); });
  };
  const auto first_row = row_of(road.first_session), second_row = row_of(sessions[1]["session_id"]);
  ASSERT_NE(first_row, rows.end());
  ASSERT_NE(second_row, rows.end());
  EXPECT_EQ(first_row->status.kind, session::TransferStatus::Kind::Failed);
  EXPECT_EQ(first_row->failure_reason, "sender-disconnected");
  EXPECT_EQ(second_row->status.kind, session::TransferStatus::Kind::Completed);
  ASSERT_EQ(second_row->files.size(), 1u);
  EXPECT_EQ(second_row->files[0].bytes_done, kLargeBytes);
  const auto failures = rx.events("incoming_session_failed");
  ASSERT_EQ(failures.size(), 1u) << rx.text();
  EXPECT_EQ(failures[0]["session_id"], road.first_session);
  road.rx->close_stdin();
  EXPECT_TRUE(exited_zero(road.rx->wait_exit()));
}

}  // namespace detail_peer_lan_alone_net_test
}  // namespace qv::testing::peer_e2e
