// The group operations of one session against the test account server (plain
// HTTP on loopback): what each sends, in which order, what it refuses before
// sending, and the roster re-read that follows every change. A second
// account on its own session leaves a group it was added to.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/services/friends/friend_stores.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/groups/group_store.h"
#include "core/session/core_session.h"
#include "core/session/groups/group_operations.h"
#include "core/session/groups/group_roster.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/registered_session.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::groups {
namespace detail_group_operations_net_test {

struct Sent {
  std::string method;
  std::string path;
  int status = 0;
  friend bool operator==(const Sent&, const Sent&) = default;
};
std::ostream& operator<<(std::ostream& os, const Sent& s) { return os << s.method << ' ' << s.path << ' ' << s.status; }

// A made-up account id: the test server checks only its form.
std::string account_n(int n) {
  std::string id = std::to_string(n);
  return std::string(64 - id.size(), 'e') + id;
}

class GroupOperationsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::TestAccountServer::Options options;
    options.plain = true;
    auto started = qv::testing::TestAccountServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    a_ = open("a", "Anna");
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }

  std::shared_ptr<session::CoreSession> open(const char* dir, const char* name) {
    return qv::testing::open_registered_session(dirs_.path() / dir, dirs_.path() / "scratch", clock_, *server_, name);
  }
  static std::string account_of(session::CoreSession& core) {
    return core.identity().current_account_id()->text();
  }
  // `account` a friend (or blocked) in the session's contacts.
  static void befriend(session::CoreSession& core, const std::string& account,
                       ContactLevel level = ContactLevel::Friend) {
    friends::SyncedContact c;
    c.account_id = account;
    c.level = level;
    core.friends().contacts.with([&](friends::ContactStore& s) {
      s.fields[friends::contact_key(account)] = {friends::contact_to_sync_value(c), 1, 1, std::string(64, 'f')};
    });
  }
  // Every API request the server answered from the `from`th on.
  std::vector<Sent> sent_since(std::size_t from) const {
    auto log = server_->get_json("/_test/requests");
    EXPECT_TRUE(log.has_value()) << log.error();
    std::vector<Sent> out;
    if (!log) return out;
    for (std::size_t i = from; i < log->size(); ++i)
      out.push_back({(*log)[i].at("method"), (*log)[i].at("path"), (*log)[i].at("status").get<int>()});
    return out;
  }
  std::size_t sent_count() const { return sent_since(0).size(); }
  std::string groups_file(session::CoreSession& core) const {
    std::ifstream in(core.data_dir() / "groups.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void inject(const std::string& method, const std::string& path, int status) {
    auto r = server_->post_json("/_test/inject", {{"method", method}, {"path", path}, {"status", status},
                                                  {"body", {{"error", "injected"}, {"message", "injected"}}}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // The server checks request times against the real clock.
  qv::testing::SteppedClock clock_{1'000, system_clock().unix_ms()};
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<session::CoreSession> a_;
  std::shared_ptr<session::CoreSession> b_;
};

const std::string kGroups = "/api/v1/groups";

TEST_F(GroupOperationsNet, ACreateSendsTheGroupThenEachMemberAndReReadsTheRoster) {
  // An upper-case id is refused by the server: the second add fails.
  const std::string bad = std::string(64, 'E');
  for (const auto& m : {account_n(1), bad, account_n(3)}) befriend(*a_, m);
  struct Row {
    const char* what;
    std::vector<std::string> members;
    std::vector<int> add_statuses;  // of each add, in order
    std::optional<std::string> error;
    std::vector<std::string> listed;  // the members the store holds after
  };
  const std::string own = account_of(*a_);
  const Row rows[] = {
      {"no members: the create alone", {}, {}, std::nullopt, {own}},
      {"a friend named twice is added once", {account_n(1), account_n(1)}, {200}, std::nullopt, {own, account_n(1)}},
      {"the second of three failing still sends the third",
       {account_n(1), bad, account_n(3)},
       {200, 400, 200},
       "group member: \"account\" must be 64 lower-case hex characters",
       {own, account_n(1), account_n(3)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t before = sent_count();
    auto created = create_group_core(*a_, r.what, r.members);
    const auto sent = sent_since(before);
    ASSERT_EQ(sent.size(), r.add_statuses.size() + 2);
    EXPECT_EQ(sent.front(), (Sent{"POST", kGroups, 200}));
    EXPECT_EQ(sent.back(), (Sent{"GET", kGroups, 200}));
    const auto live = list_groups_core(*a_);
    const auto it = std::find_if(live.begin(), live.end(), [&](const SyncedGroup& g) { return g.name == r.what; });
    ASSERT_NE(it, live.end()) << "the group is in the store whatever its adds did";
    for (std::size_t i = 0; i < r.add_statuses.size(); ++i)
      EXPECT_EQ(sent[1 + i], (Sent{"POST", kGroups + "/" + it->id + "/members", r.add_statuses[i]}));
    EXPECT_EQ(it->members, r.listed);
    EXPECT_EQ(it->owner, own);
    if (r.error) {
      ASSERT_FALSE(created.has_value());
      EXPECT_NE(created.error().text.find(*r.error), std::string::npos) << created.error().text;
    } else {
      ASSERT_TRUE(created.has_value()) << created.error().text;
      EXPECT_EQ(*created, it->id);
      EXPECT_EQ(it->id.size(), 32u);
    }
  }
}

TEST_F(GroupOperationsNet, MembersThatAreNoFriendsOrTooManyAreRefusedBeforeAnyRequest) {
  std::vector<std::string> friends128;
  for (int i = 0; i < 129; ++i) {
    befriend(*a_, account_n(i));
    if (i < 128) friends128.push_back(account_n(i));
  }
  std::vector<std::string> friends129 = friends128;
  friends129.push_back(account_n(128));
  befriend(*a_, account_n(500), ContactLevel::Blocked);
  struct Row {
    const char* what;
    std::vector<std::string> members;
    std::string error;
  };
  const Row rows[] = {
      {"129 friends", friends129, "too many group members (max 128)"},
      {"a stranger", {account_n(1), account_n(999)}, "account " + account_n(999) + " is not a friend"},
      {"a blocked contact", {account_n(500)}, "account " + account_n(500) + " is not a friend"},
  };
  for (const auto& r : rows) {
    const std::size_t before = sent_count();
    auto created = create_group_core(*a_, "g", r.members);
    ASSERT_FALSE(created.has_value()) << r.what;
    EXPECT_EQ(created.error().kind, ErrorKind::InvalidArgument) << r.what;
    EXPECT_EQ(created.error().text, r.error) << r.what;
    EXPECT_TRUE(sent_since(before).empty()) << r.what;
  }
  const std::size_t before = sent_count();
  auto created = create_group_core(*a_, "full", friends128);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_EQ(sent_since(before).size(), 1u + 128u + 1u);
}

TEST_F(GroupOperationsNet, AnUpdateSendsTheRenameTheAddsThenTheRemovalsAndStopsAtAFailure) {
  for (int i = 1; i <= 5; ++i) befriend(*a_, account_n(i));
  const std::string own = account_of(*a_);
  auto id = create_group_core(*a_, "Team", {account_n(1), account_n(2)});
  ASSERT_TRUE(id.has_value()) << id.error().text;
  const std::string group = kGroups + "/" + *id;

  struct Row {
    const char* what;
    std::string name;
    std::vector<std::string> members;
    std::optional<std::string> fail_put;
    std::vector<Sent> want;
    std::vector<std::string> listed;
  };
  const Row rows[] = {
      {"a rename, two adds and a removal",
       "Crew",
       {own, account_n(1), account_n(3), account_n(4)},
       std::nullopt,
       {{"PUT", group, 200},
        {"POST", group + "/members", 200},
        {"POST", group + "/members", 200},
        {"DELETE", group + "/members/" + account_n(2), 200},
        {"GET", kGroups, 200}},
       {own, account_n(1), account_n(3), account_n(4)}},
      {"unchanged name and members: the re-read only",
       "Crew",
       {own, account_n(1), account_n(3), account_n(4)},
       std::nullopt,
       {{"GET", kGroups, 200}},
       {own, account_n(1), account_n(3), account_n(4)}},
      {"the owner left out of the list is not removed",
       "Crew",
       {account_n(1), account_n(3), account_n(4)},
       std::nullopt,
       {{"GET", kGroups, 200}},
       {own, account_n(1), account_n(3), account_n(4)}},
      {"a failed rename sends nothing more",
       "Gang",
       {own, account_n(5)},
       group,
       {{"PUT", group, 500}, {"GET", kGroups, 200}},
       {own, account_n(1), account_n(3), account_n(4)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.fail_put) inject("PUT", *r.fail_put, 500);
    const std::size_t before = sent_count();
    auto updated = update_group_core(*a_, *id, r.name, r.members);
    EXPECT_EQ(updated.has_value(), !r.fail_put);
    EXPECT_EQ(sent_since(before), r.want);
    const auto live = list_groups_core(*a_);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].members, r.listed);
  }
  const std::size_t before = sent_count();
  auto missing = update_group_core(*a_, "0123", "x", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "group 0123 not found");
  EXPECT_TRUE(sent_since(before).empty());
}

TEST_F(GroupOperationsNet, AGroupTheServerNoLongerListsIsMarkedRemovedAndKeptInTheFile) {
  auto kept = create_group_core(*a_, "kept", {});
  auto gone = create_group_core(*a_, "gone", {});
  ASSERT_TRUE(kept && gone);
  ASSERT_EQ(list_groups_core(*a_).size(), 2u);
  ASSERT_TRUE(delete_group_core(*a_, *gone).has_value());
  const auto live = list_groups_core(*a_);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, *kept);
  const std::string file = groups_file(*a_);
  EXPECT_NE(file.find("\"group." + *gone + "\":{\"value\":{\"created_at\":0,\"members\":[],\"name\":\"\",\"owner\":\"\","
                      "\"removed\":true},\"rev\":2,"),
            std::string::npos)
      << file;
  // Every change of the re-read waits for the next push.
  a_->group_stores().groups.with([&](const GroupStore& s) {
    EXPECT_EQ(s.dirty, (std::set<std::string>{"group." + *kept, "group." + *gone}));
  });
  // An empty roster tombstones the rest; the re-read of an equal roster stamps nothing.
  ASSERT_TRUE(delete_group_core(*a_, *kept).has_value());
  EXPECT_TRUE(list_groups_core(*a_).empty());
  const auto revs = [&] {
    return a_->group_stores().groups.with([](const GroupStore& s) {
      std::vector<std::uint64_t> out;
      for (const auto& [k, f] : s.fields) out.push_back(f.rev);
      return out;
    });
  };
  const auto held = revs();
  ASSERT_TRUE(reload_group_roster(*a_).has_value());
  EXPECT_EQ(revs(), held);
}

TEST_F(GroupOperationsNet, AFullStoreTakesNoNewServerGroupButKeepsItsOwn) {
  a_->group_stores().bounds.live_groups_max = 2;
  auto one = create_group_core(*a_, "one", {});
  auto two = create_group_core(*a_, "two", {});
  ASSERT_TRUE(one && two);
  auto three = create_group_core(*a_, "three", {});
  ASSERT_TRUE(three.has_value()) << three.error().text;
  const auto live = list_groups_core(*a_);
  ASSERT_EQ(live.size(), 2u);
  for (const auto& g : live) EXPECT_NE(g.id, *three);
  // A failed re-read changes nothing and reports its error.
  inject("GET", kGroups, 500);
  auto failed = reload_group_roster(*a_);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(list_groups_core(*a_).size(), 2u);
}

TEST_F(GroupOperationsNet, AMemberLeavesAndItsRosterNoLongerHoldsTheGroup) {
  b_ = open("b", "Bert");
  const std::string bert = account_of(*b_);
  befriend(*a_, bert);
  auto id = create_group_core(*a_, "Team", {bert});
  ASSERT_TRUE(id.has_value()) << id.error().text;
  auto seen = reload_group_roster(*b_);
  ASSERT_TRUE(seen.has_value()) << seen.error().text;
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].owner, account_of(*a_));
  ASSERT_TRUE(leave_group_core(*b_, *id).has_value());
  EXPECT_TRUE(list_groups_core(*b_).empty());
  ASSERT_TRUE(reload_group_roster(*a_).has_value());
  EXPECT_EQ(list_groups_core(*a_)[0].members, (std::vector<std::string>{account_of(*a_)}));
  // The owner cannot leave its own group.
  EXPECT_FALSE(leave_group_core(*a_, *id).has_value());
}

}  // namespace detail_group_operations_net_test
}  // namespace qv::groups
