// The user-name, friend, block, device-ACL and friend-keys operations against
// the test account server.
#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/server_api_net_fixture_internal.h"

namespace qv::wires {
namespace {

using testing::ServerApiNetFixture;
using testing::Signing;
using K = ServerApiErrorKind;

class FriendEndpointsNet : public ServerApiNetFixture {
 protected:
  void befriend() { ASSERT_TRUE(server_->post_json("/_test/friends", {{"a", a_.id}, {"b", b_.id}})); }
};

TEST_F(FriendEndpointsNet, EachOperationIsSignedAsTheServerChecks) {
  const auto proof = account_proof(b_, {{"account_id", b_.id}, {"handle", "bob"}, {"purpose", "claim_username"}, {"v", 1}});
  ASSERT_TRUE(api_->api_claim_username("bob", b_.id, proof));
  const testing::SignedRow rows[] = {
      {"send request",
       [&](Signing how) {
         return api_->api_send_friend_request(
             body_sig(b_, "POST", friend_request_path(), {{"to_account", a_.id}}, how));
       }},
      {"list requests",
       [&](Signing how) {
         auto r = api_->api_list_friend_requests(header_sig(a_, "GET", friend_requests_path(), how));
         if (r) {
           EXPECT_EQ(r->size(), 1u);
           if (!r->empty()) {
             EXPECT_EQ((*r)[0].from_account, b_.id);
             EXPECT_EQ((*r)[0].from_handle, "bob");
             EXPECT_GT((*r)[0].created_at, 0);
           }
         }
         return status_of(r);
       }},
      {"respond",
       [&](Signing how) {
         return api_->api_respond_friend_request(
             body_sig(a_, "POST", friend_respond_path(), {{"from_account", b_.id}, {"accept", true}}, how));
       }},
      {"list friends",
       [&](Signing how) {
         auto r = api_->api_list_friends(header_sig(a_, "GET", friends_path(), how));
         if (r) EXPECT_EQ(*r, (std::vector<FriendResp>{{b_.id, "bob"}}));
         return status_of(r);
       }},
      {"put device ACL",
       [&](Signing how) {
         return api_->api_put_device_acl(
             b_.id, body_sig(a_, "PUT", device_acl_path(b_.id), {{"device_ids", {a_.device.id}}}, how));
       }},
      {"get device ACL",
       [&](Signing how) {
         auto r = api_->api_get_device_acl(b_.id, header_sig(a_, "GET", device_acl_path(b_.id), how));
         if (r) EXPECT_EQ(*r, std::vector<std::string>{a_.device.id});
         return status_of(r);
       }},
      {"friend keys",
       [&](Signing how) {
         auto r = api_->api_get_friend_keys(b_.id, header_sig(a_, "GET", friend_keys_path(b_.id), how));
         if (r) {
           EXPECT_EQ(r->account_pubkey, crypto::base64_encode(b_.key.public_key));
           EXPECT_EQ(r->roster_version, 1);
           EXPECT_EQ(r->devices.size(), 1u);
           EXPECT_TRUE(r->key_chain.has_value());
           EXPECT_FALSE(r->reset_into.has_value());
         }
         return status_of(r);
       }},
      {"remove friend",
       [&](Signing how) {
         if (how == Signing::Good) befriend();
         return api_->api_remove_friend(b_.id, header_sig(a_, "DELETE", friend_path(b_.id), how));
       }},
      {"block", [&](Signing how) {
         return api_->api_block_account(body_sig(a_, "POST", blocks_path(), {{"account", b_.id}}, how));
       }},
      {"unblock", [&](Signing how) {
         return api_->api_unblock_account(b_.id, header_sig(a_, "DELETE", block_path(b_.id), how));
       }},
  };
  testing::run_signed_rows(rows);
}

TEST_F(FriendEndpointsNet, ATakenUserNameIsRefusedAsTaken) {
  auto claim = [&](const testing::TestAccount& who) {
    return api_->api_claim_username(
        "carol", who.id,
        account_proof(who, {{"account_id", who.id}, {"handle", "carol"}, {"purpose", "claim_username"}, {"v", 1}}));
  };
  ASSERT_TRUE(claim(a_));
  auto taken = claim(b_);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, K::UsernameTaken);
}

}  // namespace
}  // namespace qv::wires
