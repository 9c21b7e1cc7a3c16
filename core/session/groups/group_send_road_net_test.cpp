// A send to a group between core sessions of two accounts on the test account
// server: Anna sends to a group of herself, her friend Bert and an account
// she has blocked. Bert is served through the mailbox (offline) or by a
// group offer (present over a signalling connection), the blocked member is
// skipped, Anna never serves herself, and every member's delivery is in the
// group send records and group_sends.json. A present friend who accepts the
// group offer receives the files live.
#include <gtest/gtest.h>


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ports/offer_listener.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/groups/group_sends.h"
#include "core/services/groups/group_store.h"
#include "core/services/offers/offer_book.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/session_types/null_send_listener.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_requests.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/groups/group_mailbox_batch.h"
#include "core/session/groups/group_operations.h"
#include "core/session/groups/group_send_fanout.h"
#include "core/session/friends/friend_queries.h"
#include "core/session/mailbox/mailbox_batches.h"
#include "core/session/mailbox/mailbox_fetch.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/presence/session_presence.h"
#include "core/session/server_signal/signal_session.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/file_contents.h"
#include "testing/friend_send_fixture.h"
#include "testing/offer_road_steps.h"
#include "testing/two_friend_accounts.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::groups {
namespace detail_group_send_road_net_test {

using sm::GroupMemberState;

class GroupSendRoad : public qv::testing::TwoFriendAccounts {
 protected:
  void SetUp() override {
    TwoFriendAccounts::SetUp();
    if (HasFatalFailure()) return;
    // The third member is a friend when the group is made and blocked by the send.
    set_contact(*anna_, kCarol, ContactLevel::Friend);
    auto made = create_group_core(*anna_, "Trip", {account_of(*bert_), kCarol});
    ASSERT_TRUE(made.has_value()) << made.error().text;
    group_ = *made;
    set_contact(*anna_, kCarol, ContactLevel::Blocked);
    std::filesystem::create_directories(downloads());
  }

  static void set_contact(session::CoreSession& core, const std::string& account, ContactLevel level) {
    friends::SyncedContact c;
    c.account_id = account;
    c.level = level;
    core.friends().contacts.with([&](friends::ContactStore& s) {
      auto& f = s.fields[friends::contact_key(account)];
      f = {friends::contact_to_sync_value(c), f.rev + 1, 1, std::string(64, 'f')};
    });
  }
  std::filesystem::path downloads() { return dirs_.path() / "bert-downloads"; }

  sessions::SendFile file(const std::string& name, std::size_t size, std::uint32_t seed) {
    auto f = qv::testing::noisy_send_file(dirs_.path(), name, size, seed);
    EXPECT_GT(f.meta.size, 0u);
    return f;
  }
  void inject(const std::string& method, const std::string& path, int status) {
    auto r = server_->post_json("/_test/inject", {{"method", method}, {"path", path}, {"status", status},
                                                  {"body", {{"error", "injected"}, {"message", "injected"}}}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Bert present over a signalling connection, as the heartbeat would tell Anna.
  void bert_present() {
    anna_signals_to_the_server();
    auto connected = session::signal_client_or_connect(*anna_);
    ASSERT_TRUE(connected.has_value()) << connected.error().text;
    ASSERT_TRUE(nearby::session_nearby_routing(*anna_).has_value());
    friends::apply_friend_presence(*anna_, account_of(*bert_), true, std::vector<std::string>{});
    ASSERT_TRUE(friends::presence_online_accounts(*anna_).contains(account_of(*bert_)));
  }
  // Anna's heartbeat hears the receipts the server keeps for her items.
  void hear_receipts() {
    auto dump = server_->get_json("/_test/mailbox?blocks=count");
    ASSERT_TRUE(dump.has_value()) << dump.error();
    wires::PresencePingReply reply;
    for (const auto& item : (*dump)["items"]) {
      if (item["from_account"] == account_of(*anna_)) reply.sent_receipts.push_back({item["item_id"].get<std::string>(), item["receipt"].get<std::string>()});
    }
    ASSERT_FALSE(reply.sent_receipts.empty());
    if (!presence_) presence_ = session::install_session_presence(*anna_);
    presence_->apply_answer(*anna_, reply);
  }
  GroupSendMember member(std::string_view account) {
    const auto sends = collect_group_sends(*anna_);
    EXPECT_FALSE(sends.empty());
    if (sends.empty()) return {};
    for (const auto& m : sends.front().members)
      if (m.account_id == account) return m;
    ADD_FAILURE() << "no member " << account;
    return {};
  }

  inline static const std::string kCarol = std::string(63, 'c') + "1";
  std::string group_;
  std::shared_ptr<session::SessionPresence> presence_;
};

TEST_F(GroupSendRoad, AnOfflineFriendGetsOneBatchOfTheGroupAndABlockedMemberIsSkipped) {
  ASSERT_EQ(session::live_signal_client(*anna_), nullptr);
  const auto photo = file("photo.jpg", 300 * 1024 + 7, 1);
  const auto note = file("note.txt", 1, 2);
  auto starts = std::make_shared<qv::testing::RecordingFriendSendStarts>();
  anna_->set_offer_listener(starts);
  auto sent = send_to_group_fanout(*anna_, group_, {photo, note}, std::make_shared<sessions::NullSendListener>());
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  EXPECT_EQ(sent->group_id, group_);
  ASSERT_EQ(sent->outcomes.size(), 2u);  // Anna is a member, never served
  const std::string ref = sent->outcomes[0].detail;
  EXPECT_EQ(sent->outcomes[0], (GroupSendOutcome{account_of(*bert_), GroupSendLane::Mailbox, ref}));
  EXPECT_EQ(sent->outcomes[1], (GroupSendOutcome{kCarol, GroupSendLane::Skipped, "not a friend"}));
  ASSERT_EQ(ref.size(), 2 + 32 + 1 + 16);
  EXPECT_EQ(ref.substr(0, 35), "g:" + group_ + ":");
  EXPECT_EQ(starts->lines(), std::vector<std::string>{fmt::format("{} {} mailbox 2 {}", account_of(*bert_), ref,
                                                                  photo.meta.size + note.meta.size)});

  // The records, in memory and on disk.
  const auto sends = collect_group_sends(*anna_);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].group_id, group_);
  EXPECT_EQ(sends[0].file_names, (std::vector<std::string>{"photo.jpg", "note.txt"}));
  EXPECT_EQ(sends[0].total_bytes, photo.meta.size + note.meta.size);
  ASSERT_EQ(sends[0].members.size(), 2u);
  EXPECT_EQ(member(account_of(*bert_)).phase, GroupMemberState::Queued);
  EXPECT_EQ(member(account_of(*bert_)).lane, MemberLane::Mailbox);
  EXPECT_EQ(member(account_of(*bert_)).ref_id, ref);
  EXPECT_EQ(member(kCarol).phase, GroupMemberState::Skipped);
  const auto file_text = qv::testing::file_text(anna_->data_dir() / "group_sends.json");
  EXPECT_NE(file_text.find(R"({"account_id":")" + kCarol +
                           R"(","lane":"","phase":"skipped","ref_id":"","updated_at":)"),
            std::string::npos)
      << file_text;

  // Nothing has been seen yet: the member waits.
  hear_receipts();
  EXPECT_EQ(member(account_of(*bert_)).phase, GroupMemberState::Queued);

  // Bert's device finds one batch of the group and the files as they were.
  auto batches = session::list_mailbox_batches(*bert_);
  ASSERT_TRUE(batches.has_value()) << batches.error().text;
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].batch_ref, ref);
  EXPECT_EQ((*batches)[0].group_id, group_);
  EXPECT_EQ((*batches)[0].batch_total, 2);
  ASSERT_EQ((*batches)[0].items.size(), 2u);
  hear_receipts();  // listed: delivered
  EXPECT_EQ(member(account_of(*bert_)).phase, GroupMemberState::Fetched);
  const sessions::SendFile* sent_files[] = {&photo, &note};
  const GroupMemberState after[] = {GroupMemberState::Fetched, GroupMemberState::Received};
  for (std::size_t i = 0; i < 2; ++i) {
    auto fetched = session::fetch_mailbox_item_core(*bert_, (*batches)[0].items[i].item_id, downloads());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
    EXPECT_EQ(fetched->filename, sent_files[i]->meta.file_name);
    EXPECT_EQ(fetched->group_id, group_);
    EXPECT_EQ(fetched->group_name, "Trip");
    EXPECT_EQ(qv::testing::file_text(fetched->saved_path), qv::testing::file_text(sent_files[i]->path));
    hear_receipts();
    EXPECT_EQ(member(account_of(*bert_)).phase, after[i]) << "after file " << i;
  }

  // A second send to the same member gets a batch of its own.
  auto again = send_to_group_fanout(*anna_, group_, {note}, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_NE(again->outcomes[0].detail, ref);
  EXPECT_EQ(again->outcomes[0].detail.substr(0, 35), "g:" + group_ + ":");
}

TEST_F(GroupSendRoad, APresentFriendGetsAGroupOfferAndAnOfferThatCannotBeMadeFallsBackToTheMailbox) {
  bert_present();
  const auto doc = file("plan.pdf", 4096, 3);
  auto live = send_to_group_fanout(*anna_, group_, {doc}, nullptr);
  ASSERT_TRUE(live.has_value()) << live.error().text;
  ASSERT_EQ(live->outcomes.size(), 2u);
  EXPECT_EQ(live->outcomes[0].lane, GroupSendLane::Live);
  const std::string offer_id = live->outcomes[0].detail;
  EXPECT_FALSE(offer_id.empty());
  EXPECT_EQ(member(account_of(*bert_)).phase, GroupMemberState::Offered);
  EXPECT_EQ(member(account_of(*bert_)).lane, MemberLane::Live);
  EXPECT_EQ(member(account_of(*bert_)).ref_id, offer_id);
  EXPECT_EQ(live->outcomes[1].lane, GroupSendLane::Skipped);
  // The offer waits at the server for Bert's account.
  auto offers = server_->get_json("/_test/offers");
  ASSERT_TRUE(offers.has_value()) << offers.error();
  const auto& listed = (*offers)["offers"];
  ASSERT_EQ(listed.size(), 1u) << offers->dump();
  EXPECT_EQ(listed[0]["offer_id"], offer_id);
  EXPECT_EQ(listed[0]["to_account"], account_of(*bert_));

  inject("POST", "/api/v1/transfer/offers", 500);
  auto fallback = send_to_group_fanout(*anna_, group_, {doc}, nullptr);
  ASSERT_TRUE(fallback.has_value()) << fallback.error().text;
  EXPECT_EQ(fallback->outcomes[0].lane, GroupSendLane::Mailbox);
  EXPECT_TRUE(fallback->outcomes[0].detail.starts_with("live-failed:")) << fallback->outcomes[0].detail;
  EXPECT_TRUE(fallback->outcomes[0].detail.ends_with("; mailboxed")) << fallback->outcomes[0].detail;
  const auto m = member(account_of(*bert_));
  EXPECT_EQ(m.phase, GroupMemberState::Queued);
  EXPECT_EQ(m.lane, MemberLane::Mailbox);
  EXPECT_TRUE(m.ref_id && m.ref_id->starts_with("g:" + group_ + ":"));
  auto batches = session::list_mailbox_batches(*bert_);
  ASSERT_TRUE(batches.has_value()) << batches.error().text;
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].batch_ref, *m.ref_id);
}

// Bert is present and his device heard on the LAN: the group offer reaches
// him, he accepts it, and Anna's send carries the files to his device live;
// his member ends "received" and nothing goes through the mailbox.
TEST_F(GroupSendRoad, APresentFriendWhoAcceptsTheGroupOfferReceivesTheFilesLive) {
  bert_present();
  ASSERT_TRUE(session::session_set_download_dir(*bert_, downloads()));
  auto received = std::make_shared<sessions::core_road_test::CountingReceiveListener>();
  auto receiver = qv::testing::receive_heard_on_lan(*anna_, bert_, received);
  ASSERT_TRUE(receiver);
  // Offers surface only where the window listens for them.
  bert_->set_offer_listener(std::make_shared<qv::testing::RecordingFriendSendStarts>());
  auto beats = session::install_session_presence(*bert_);
  ASSERT_TRUE(qv::testing::heartbeat_started(*bert_, *beats));
  // One attempt: a failed one ends at once rather than sleeping on the clock.
  anna_->offers().book->timings.with([](offers::OfferTimings& t) { t.post_accept_backoffs_ms.clear(); });
  const auto doc = file("plan.pdf", 300'000, 3);

  auto sent = send_to_group_fanout(*anna_, group_, {doc}, nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  ASSERT_EQ(sent->outcomes[0].lane, GroupSendLane::Live);
  const std::string offer_id = sent->outcomes[0].detail;
  ASSERT_TRUE(qv::testing::beat_now(clock_, *bert_, *beats));
  ASSERT_TRUE(qv::testing::eventually([&] { return offers::offer_fact(bert_->offers().book->from_accounts, offer_id).has_value(); }));
  ASSERT_TRUE(session::respond_to_offer(*bert_, offer_id, true).has_value());

  ASSERT_TRUE(qv::testing::poll_tick(clock_, *server_, offer_id));
  ASSERT_TRUE(qv::testing::eventually([&] { return member(account_of(*bert_)).phase == GroupMemberState::Received; }));
  EXPECT_EQ(received->completed(), 1);
  EXPECT_EQ(qv::testing::file_text(downloads() / "plan.pdf"), qv::testing::file_text(doc.path));
  EXPECT_EQ(member(account_of(*bert_)).lane, MemberLane::Live);
  EXPECT_EQ(member(account_of(*bert_)).ref_id, offer_id);
  auto stored = server_->get_json("/_test/mailbox?blocks=count");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_TRUE((*stored)["items"].empty()) << stored->dump();
  receiver.reset();
}

// The roster is re-read before each send; when that fails the send may go on
// over a roster confirmed within the last minute, never over an older one.
TEST_F(GroupSendRoad, ARosterReReadFailingGoesOnOnlyOverARecentlyConfirmedRoster) {
  const auto doc = file("a.txt", 10, 4);
  struct Case {
    const char* what;
    std::optional<std::int64_t> confirmed_ago;  // none: never confirmed
    bool goes_on;
  };
  const Case cases[] = {{"30 s ago", 30, true}, {"61 s ago", 61, false}, {"never", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = collect_group_sends(*anna_).size();
    inject("GET", "/api/v1/groups", 500);
    const std::int64_t now = static_cast<std::int64_t>(clock_.unix_ms() / 1000);
    anna_->group_stores().last_roster_refresh_secs.store(c.confirmed_ago ? now - *c.confirmed_ago : 0);
    auto sent = send_to_group_fanout(*anna_, group_, {doc}, nullptr);
    EXPECT_EQ(sent.has_value(), c.goes_on) << (sent ? "" : sent.error().text);
    EXPECT_EQ(collect_group_sends(*anna_).size(), before + (c.goes_on ? 1 : 0));
  }
}

TEST_F(GroupSendRoad, ASendIsRefusedBeforeAnythingIsRecorded) {
  const auto doc = file("a.txt", 10, 5);
  auto none = send_to_group_fanout(*anna_, group_, {}, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "send_to_group: no files");
  auto unknown = send_to_group_fanout(*anna_, std::string(32, '0'), {doc}, nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, fmt::format("group {} not found", std::string(32, '0')));
  EXPECT_TRUE(collect_group_sends(*anna_).empty());
}

}  // namespace detail_group_send_road_net_test
}  // namespace qv::groups
