// What one ping answer does to the session, without a server.
#include "core/session/presence/session_presence.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/ports/offer_listener.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/recording_friend_listener_internal.h"
#include "core/session/session_test_env_internal.h"

namespace qv::session {
namespace session_presence_test_detail {

// Keeps a notice as "id/from/size" text, so a test can compare whole notices as strings. The mutex
// lets a callback on another thread and take() share seen_.
class MailboxRecorder final : public OfferListener {
 public:
  void on_mailbox_notify(std::string_view item_id, std::string_view from, std::int64_t size) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(item_id) + "/" + std::string(from) + "/" + std::to_string(size));
  }
  // Hands over the record and leaves it empty, so an expectation covers just the notices since the
  // previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Builds an answer whose notices share sender "acct" and size 5; "m0" is therefore recorded as
// "m0/acct/5".
wires::PresencePingReply mailbox(std::initializer_list<std::string> items) {
  wires::PresencePingReply r;
  for (const auto& id : items) r.mailbox_notify.push_back({id, "acct", 5});
  return r;
}

TEST(SessionPresence, MailboxNoticesWaitForAListenerAndAreReportedOncePerSeenWindow) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  auto presence = install_session_presence(*core);
  // No listener: nothing is marked seen, so the notice is reported later.
  presence->apply_answer(*core, mailbox({"m0"}));
  auto listener = std::make_shared<MailboxRecorder>();
  core->set_offer_listener(listener);
  presence->apply_answer(*core, mailbox({"m0"}));
  EXPECT_EQ(listener->take(), std::vector<std::string>{"m0/acct/5"});
  presence->apply_answer(*core, mailbox({"m0"}));
  EXPECT_TRUE(listener->take().empty()) << "a notice seen before is not reported again";

  // 63 newer ids keep m0 in the window; the 64th pushes it out.
  for (std::size_t i = 1; i < SessionPresence::kSeenMailboxCap; ++i) {
    // One id per answer fixes the order in which ids enter the window. The count starts at 1
    // because m0 already holds a place: m0 plus n1 to n63 make 64.
    presence->apply_answer(*core, mailbox({"n" + std::to_string(i)}));
  }
  // Also shows that m0 was not repeated among the new ids.
  EXPECT_EQ(listener->take().size(), SessionPresence::kSeenMailboxCap - 1);
  presence->apply_answer(*core, mailbox({"m0"}));
  EXPECT_TRUE(listener->take().empty());
  // The m0 answer just before must not renew m0's place. If it did, n64 would push out n1 instead,
  // and the last m0 would stay unreported.
  presence->apply_answer(*core, mailbox({"n64"}));
  presence->apply_answer(*core, mailbox({"m0"}));
  EXPECT_EQ(listener->take(), (std::vector<std::string>{"n64/acct/5", "m0/acct/5"}));
}

// A friend request the server holds comes with every answer until it is
// answered; the friend listener hears of each requesting account once, and
// only once a listener is there to hear it.
TEST(SessionPresence, FriendRequestsWaitForAListenerAndAreReportedOncePerSeenWindow) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  auto presence = install_session_presence(*core);
  const auto requests = [](std::vector<std::string> from) {
    wires::PresencePingReply r;
    r.friend_requests = std::move(from);
    return r;
  };
  // Anna arrives while no listener is set. Marking her as seen here would lose her request, since
  // later answers would skip her.
  presence->apply_answer(*core, requests({"anna"}));
  auto listener = std::make_shared<friends::RecordingFriendListener>();
  friends::set_friend_listener(*core, listener);
  presence->apply_answer(*core, requests({"anna", "bert"}));
  presence->apply_answer(*core, requests({"anna", "bert"}));
  // Anna's event comes from the second answer, together with Bert's; the third answer repeats both
  // names and adds nothing.
  EXPECT_EQ(listener->events, (std::vector<FriendEvent>{FriendRequestEvent{"anna"}, FriendRequestEvent{"bert"}}));
}

TEST(SessionPresence, AnAnswerKeepsEachFriendsLatestPresenceAndTheLiveTimes) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  auto presence = install_session_presence(*core);
  wires::PresencePingReply first;
  first.friend_presence = {{"f1", true, std::vector<std::string>{"d1"}}, {"f2", false, std::nullopt}};
  presence->apply_answer(*core, first);
  wires::PresencePingReply second;
  // Names f1 alone, so the result shows both an overwrite (f1 goes offline and loses d1) and an
  // entry left as it was (f2).
  second.friend_presence = {{"f1", false, std::vector<std::string>{}}};
  presence->apply_answer(*core, second);
  // An absent device list, as f2 had, is expected back as an empty one.
  const std::map<std::string, FriendPresence> want{{"f1", {false, {}}}, {"f2", {false, {}}}};
  EXPECT_EQ(presence->friend_presence(), want);
  // The live times are whole seconds, cut off rather than rounded: 1999 ms would give 1.
  const auto secs = static_cast<std::int64_t>(env.clock().unix_ms() / 1000);
  EXPECT_EQ(core->account_live_times().last_presence_ping_secs.load(), secs);
  EXPECT_EQ(core->account_live_times().last_server_contact_secs.load(), secs);
}

}  // namespace session_presence_test_detail
}  // namespace qv::session
