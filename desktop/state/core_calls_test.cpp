/*
 * Runs the transfer history query against a core session opened in a temporary folder. Records go
 * in through the session layer's persist call and come back as JSON text, first for every peer and
 * then peer by peer, so storage, row order and JSON form are checked together.
 */
#include "desktop/state/core_calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/core_session.h"
#include "core/session/transfer_history.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace {

// Sets only what ordering, filtering and status need. The remaining fields keep their defaults,
// which the exact dump below shows as null, 0, an empty list or "send".
session::TransferHistoryRecord record(std::string id, std::string peer, std::int64_t started, std::int64_t ended,
                                      session::TransferStatus status) {
  session::TransferHistoryRecord r;
  r.id = std::move(id);
  r.peer_device_id = std::move(peer);
  r.started_at = started;
  r.ended_at = ended;
  r.status = status;
  return r;
}

TEST(TransferHistoryRows, NewestFirstFilteredExactlyWithSidesAndCodes) {
  qv::testing::TempDir dir;
  auto core = session::open_core_session(dir.path() / "data");
  ASSERT_TRUE(core) << core.error().text;
  using K = session::TransferStatus::Kind;
  auto declined = record("d", "peer-a", 10, 50, {K::Declined, session::StatusSide::Peer});
  declined.direction = session::HistoryDirection::Recv;
  declined.files = {{"a.txt", 3, 3, "/dl/a.txt"}};
  declined.total_bytes = 3;
  auto cancelled = record("c", "peer-a", 20, 50, {K::Cancelled, session::StatusSide::Local});
  // The number 10 comes back as the text E-000A, in hexadecimal padded to four digits.
  cancelled.failure_code = 10;
  cancelled.path_class = "relay";
  cancelled.seen_at = 77;
  // Both records start at 5 and end at 40, so neither time can order them.
  auto first_tie = record("t1", "peer-b", 5, 40, {K::Completed});
  auto second_tie = record("t2", "peer-b", 5, 40, {K::Failed});
  second_tie.failure_reason = "lost";
  // Stored as t1, d, t2, c, which is not the expected order, so an answer in plain storage order
  // would fail.
  for (auto r : {first_tie, declined, second_tie, cancelled}) ASSERT_TRUE(session::persist_transfer_history(**core, r));

  auto all = core::transfer_history_rows_json(**core, std::nullopt);
  ASSERT_TRUE(all) << all.error().text;
  const auto rows = nlohmann::ordered_json::parse(*all);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["id"]);
  // ended 50 (started 20, then 10), then the tie at 40 in stored order.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "t1", "t2"}));
  // ordered_json keeps the keys as they were written, so this comparison pins the field order and
  // the explicit nulls as well as the values.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"c","peer_device_id":"peer-a","peer_account_id":null,"peer_display_name":null,"direction":"send",)"
            R"("files":[],"total_bytes":0,"status":"cancelled","started_at":20,"ended_at":50,"failure_reason":null,)"
            R"("path_class":"relay","seen_at":77,"message_text":null,"declined_by":null,"cancelled_by":"local",)"
            R"("failure_code":"E-000A"})");
  EXPECT_EQ(rows[1]["declined_by"], "peer");
  EXPECT_EQ(rows[1]["cancelled_by"], nullptr);
  EXPECT_EQ(rows[1]["direction"], "recv");
  EXPECT_EQ(rows[1]["files"].dump(), R"([{"name":"a.txt","size":3,"bytes_done":3,"saved_path":"/dl/a.txt"}])");
  EXPECT_EQ(rows[3]["declined_by"], nullptr);
  EXPECT_EQ(rows[3]["cancelled_by"], nullptr);
  EXPECT_EQ(rows[3]["failure_code"], nullptr);

  // An empty peer is a filter that matches no record, unlike nullopt, which returns all four rows.
  // PEER-B shows that case matters.
  for (auto [peer, want] : std::vector<std::pair<std::string, std::string>>{
           {"peer-b", R"(["t1","t2"])"}, {"PEER-B", "[]"}, {"", "[]"}, {"nobody", "[]"}}) {
    auto some = core::transfer_history_rows_json(**core, peer);
    ASSERT_TRUE(some);
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& r : nlohmann::json::parse(*some)) ids.push_back(r["id"]);
    EXPECT_EQ(ids.dump(), want) << peer;
  }
}

}  // namespace
}  // namespace qv::desktop
