#include "core/session/read_receipt.h"

#include <gtest/gtest.h>

#include "core/session/session_test_env_internal.h"
#include "core/session/transfer_history.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace read_receipt_test_detail {

using qv::session::testing::CountingOfferListener;
using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;

constexpr const char* kNotOurs = "dropping transfer-seen: not a send to the authenticated peer";
constexpr const char* kTooLong = "dropping transfer-seen: transfer_id exceeds length cap";

TransferHistoryRecord record(std::string id, std::string peer, HistoryDirection dir) {
  TransferHistoryRecord r;
  r.id = std::move(id);
  r.peer_device_id = std::move(peer);
  r.direction = dir;
  r.started_at = 1;
  r.ended_at = 2;
  return r;
}

TEST(ReadReceipt, OnlyTheAuthenticatedReceiverOfASendMarksItSeenOnce) {
  const std::string id64(64, 'e');
  struct Case {
    const char* name;
    std::string id;
    std::string peer;  // the device the line was authenticated as
    bool seen;         // the record named by id is seen afterwards
    const char* log;   // the one warning, or none
  };
  const std::vector<Case> cases = {
      {"the receiver of the send", "send-a", "dev-a", true, nullptr},
      {"another device of the same account", "send-a", "dev-b", false, kNotOurs},
      {"a line that proved nobody", "send-a", "", false, kNotOurs},
      {"a received transfer", "recv-a", "dev-a", false, kNotOurs},
      {"an unknown id", "nope", "dev-a", false, nullptr},
      {"an id of exactly 64 bytes", id64, "dev-a", true, nullptr},
      {"an id of 65 bytes", id64 + "e", "dev-a", false, kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEnv env;
    auto core = env.open();
    for (auto r : {record("send-a", "dev-a", HistoryDirection::Send), record("recv-a", "dev-a", HistoryDirection::Recv),
                   record(id64, "dev-a", HistoryDirection::Send)}) {
      ASSERT_TRUE(persist_transfer_history(*core, r));
    }
    auto listener = std::make_shared<CountingOfferListener>();
    core->set_offer_listener(listener);
    qv::testing::LogCapture logs;
    apply_read_receipt(*core, c.id, c.peer);
    const auto after = find_history_record(*core, c.id);
    EXPECT_EQ(after && after->seen_at.has_value(), c.seen);
    if (c.seen) EXPECT_EQ(after->seen_at, static_cast<std::int64_t>(env.now_secs()));
    EXPECT_EQ(listener->history, c.seen ? 1 : 0);
    if (c.log) EXPECT_EQ(logs.count(c.log), 1u);
    EXPECT_EQ(logs.count(kNotOurs) + logs.count(kTooLong), c.log ? 1u : 0u);
  }
}

TEST(ReadReceipt, ARepeatWritesAndNotifiesNothing) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(persist_transfer_history(*core, record("send-a", "dev-a", HistoryDirection::Send)));
  auto listener = std::make_shared<CountingOfferListener>();
  core->set_offer_listener(listener);
  apply_read_receipt(*core, "send-a", "dev-a");
  const auto first = find_history_record(*core, "send-a")->seen_at;
  const std::string on_disk = read_text(env.data_dir() / kTransferHistoryFile);
  env.clock().advance(5'000);
  apply_read_receipt(*core, "send-a", "dev-a");
  EXPECT_EQ(find_history_record(*core, "send-a")->seen_at, first);
  EXPECT_EQ(read_text(env.data_dir() / kTransferHistoryFile), on_disk);
  EXPECT_EQ(listener->history, 1);
}

}  // namespace read_receipt_test_detail
}  // namespace qv::session
