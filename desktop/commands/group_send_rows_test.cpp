#include "desktop/commands/group_send_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::desktop {
namespace {

using groups::MemberLane;
using sm::GroupMemberState;

groups::GroupSendMember member(std::string id, MemberLane lane, GroupMemberState phase, std::string ref) {
  groups::GroupSendMember m;
  m.account_id = std::move(id);
  m.lane = lane;
  m.phase = phase;
  m.ref_id = std::move(ref);
  m.updated_at = 9;
  return m;
}

// Only a live member that failed may be retried, and then only while its
// offer is held; no other member's offer is asked about.
TEST(GroupSendRows, OnlyAFailedLiveMemberWhoseOfferIsHeldCanBeRetried) {
  groups::GroupSendRecord send;
  send.send_id = "s";
  send.group_id = "g";
  send.started_at = 5;
  send.file_names = {"a.txt", "b.txt"};
  send.total_bytes = 7;
  send.members = {
      member("held", MemberLane::Live, GroupMemberState::Failed, "offer-held"),
      member("declined", MemberLane::Live, GroupMemberState::Failed, "offer-declined"),
      member("sending", MemberLane::Live, GroupMemberState::Sending, "offer-held"),
      member("boxed", MemberLane::Mailbox, GroupMemberState::Failed, "offer-held"),
      member("skipped", MemberLane::Unknown, GroupMemberState::Skipped, ""),
  };
  std::vector<std::string> asked;
  const auto json = group_send_rows_json({send}, [&](std::string_view offer) {
    asked.emplace_back(offer);
    return offer == "offer-held";
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"offer-held", "offer-declined"}));
  const auto rows = nlohmann::json::parse(json);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::pair<std::string, bool>> retry;
  for (const auto& m : rows[0]["members"]) retry.emplace_back(m["account_id"], m["can_retry"]);
  EXPECT_EQ(retry, (std::vector<std::pair<std::string, bool>>{
                       {"held", true}, {"declined", false}, {"sending", false}, {"boxed", false}, {"skipped", false}}));
  // The keys in their order; a member without a lane as "".
  EXPECT_NE(json.find(R"({"send_id":"s","group_id":"g","started_at":5,"file_names":["a.txt","b.txt"],"total_bytes":7,)"
                      R"("members":[{"account_id":"held","lane":"live","phase":"failed","ref_id":"offer-held",)"
                      R"("can_retry":true,"updated_at":9,"detail":""})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"account_id":"skipped","lane":"","phase":"skipped","ref_id":"","can_retry":false,)"),
            std::string::npos)
      << json;
  EXPECT_EQ(group_send_rows_json({}, nullptr), "[]");
}

TEST(GroupSendRows, TheOutcomeNamesEachLane) {
  groups::GroupSendResult result;
  result.group_id = "g";
  result.outcomes = {{"a", groups::GroupSendLane::Live, "offer"},
                     {"b", groups::GroupSendLane::Mailbox, "g:g:00"},
                     {"c", groups::GroupSendLane::Skipped, "not a friend"},
                     {"d", groups::GroupSendLane::Failed, "down"}};
  EXPECT_EQ(group_send_outcome_json(result),
            R"({"group_id":"g","outcomes":[{"account_id":"a","lane":"live","detail":"offer"},)"
            R"({"account_id":"b","lane":"mailbox","detail":"g:g:00"},)"
            R"({"account_id":"c","lane":"skipped","detail":"not a friend"},)"
            R"({"account_id":"d","lane":"failed","detail":"down"}]})");
}

}  // namespace
}  // namespace qv::desktop
