// The mailbox, group and client policy operations against the test account
// server.
#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/platform/http/http_client_pool.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/server_api_net_fixture_internal.h"

namespace qv::wires {
namespace {

using testing::ServerApiNetFixture;
using testing::Signing;

// Builds items that go from a_ to b_'s device. a_ signs the sender's steps (create, upload,
// finalize) and b_ the recipient's (list, download, complete), so an operation added here has to
// be signed by the right side.
class MailboxEndpointsNet : public ServerApiNetFixture {
 protected:
  // 16 bytes, and the whole file as well as its only block: size_bytes and block_size both come
  // out as 16, and block_count stays 1 whatever the text is changed to.
  static constexpr std::string_view kBlock = "one sealed block";

  // An item from a to b's device with one block, uploaded and finalized when `ready`.
  std::string new_item(bool ready) {
    // file_hash covers the whole file. With a single block it equals the digest put_block signs
    // for block 0; with a second block the two would differ.
    const nlohmann::json create = {{"to_account", b_.id}, {"to_device", b_.device.id}, {"size_bytes", kBlock.size()},
                                   {"block_size", kBlock.size()}, {"block_count", 1},
                                   {"file_hash", crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(kBlock)))},
                                   {"ttl_seconds", 600}, {"batch_ref", "r"}, {"batch_total", 1}};
    auto made = api_->api_create_mailbox_item(body_sig(a_, "POST", mailbox_path(), create, Signing::Good));
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so can't be
    // used in a function that returns a string. The next line therefore deals with a failed
    // creation itself, by giving back an empty id.
    EXPECT_TRUE(made.has_value());
    if (!made || !ready) return made ? made->item_id : "";
    // The block goes up before the finalize call, the same order the finalize row keeps.
    EXPECT_TRUE(put_block(made->item_id, Signing::Good));
    EXPECT_TRUE(api_->api_finalize_mailbox_item(
        made->item_id, body_sig(a_, "POST", mailbox_finalize_path(made->item_id), nlohmann::json::object(), Signing::Good)));
    return made->item_id;
  }

  // The digest of the bytes is handed to header_sig with the method and path, so it has to be
  // taken from the very bytes that are sent.
  ApiStatus put_block(const std::string& item, Signing how) {
    const auto digest = crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(kBlock)));
    return api_->api_put_mailbox_block(item, 0, header_sig(a_, "POST", mailbox_block_path(item, 0), how, digest), kBlock);
  }
};

TEST_F(MailboxEndpointsNet, EachOperationIsSignedAsTheServerChecks) {
  // Each row makes its own item inside the lambda, with Signing::Good, and uses `how` just for the
  // operation under test. A refusal then speaks for that operation and not for its set-up, and no
  // call depends on the state an earlier one left an item in.
  const testing::SignedRow rows[] = {
      {"create item",
       [&](Signing how) {
         // Nothing is uploaded for this item, so the hash needs only the form of a SHA-256 in hex,
         // 64 digits, and belongs to no real content.
         const nlohmann::json create = {{"to_account", b_.id}, {"to_device", b_.device.id}, {"size_bytes", 1},
                                        {"block_size", 1}, {"block_count", 1}, {"file_hash", std::string(64, 'a')},
                                        {"ttl_seconds", 60}};
         auto r = api_->api_create_mailbox_item(body_sig(a_, "POST", mailbox_path(), create, how));
         if (r) {
           EXPECT_FALSE(r->item_id.empty());
           EXPECT_GT(r->expires_at, now());
         }
         return status_of(r);
       }},
      {"upload block", [&](Signing how) { return put_block(new_item(false), how); }},
      {"finalize",
       [&](Signing how) {
         const auto item = new_item(false);
         EXPECT_TRUE(put_block(item, Signing::Good));
         return api_->api_finalize_mailbox_item(
             item, body_sig(a_, "POST", mailbox_finalize_path(item), nlohmann::json::object(), how));
       }},
      {"list",
       [&](Signing how) {
         const auto item = new_item(true);
         auto r = api_->api_list_mailbox(header_sig(b_, "GET", mailbox_path(), how));
         if (r) {
           EXPECT_FALSE(r->empty());
           // EXPECT_FALSE lets the test run on after a failure, and back() on an empty vector is
           // undefined, hence the second check.
           if (!r->empty()) {
             // Looks at the last entry because items from other calls may be listed before it.
             // expires_at is compared with itself, as the test can't know the server's value; the
             // other fields must match what new_item sent, here 16, 16, 1 and the batch pair "r"
             // and 1.
             EXPECT_EQ(r->back(), (MailboxItem{item, a_.id, static_cast<std::int64_t>(kBlock.size()),
                                               static_cast<std::int64_t>(kBlock.size()), 1, r->back().expires_at, "r", 1}));
           }
         }
         return status_of(r);
       }},
      {"download block",
       [&](Signing how) {
         const auto item = new_item(true);
         auto r = api_->api_get_mailbox_block(item, 0, header_sig(b_, "GET", mailbox_block_path(item, 0), how));
         if (r) EXPECT_EQ(*r, kBlock);
         return status_of(r);
       }},
      {"complete",
       [&](Signing how) {
         const auto item = new_item(true);
         // The last argument is the item's block count, 1 as in new_item.
         return api_->api_complete_mailbox_item(
             item, body_sig(b_, "POST", mailbox_complete_path(item), nlohmann::json::object(), how), 1);
       }},
  };
  testing::run_signed_rows(rows);
}

TEST_F(MailboxEndpointsNet, GroupsAreSignedAsTheServerChecks) {
  // Gives each call a fresh group owned by a_, or an empty id if creation fails, so renaming or
  // deleting one doesn't disturb another row.
  auto group = [&] {
    auto g = api_->api_create_group(body_sig(a_, "POST", groups_path(), {{"name", "team"}}, Signing::Good));
    EXPECT_TRUE(g.has_value());
    return g ? g->group_id : "";
  };
  const testing::SignedRow rows[] = {
      {"create",
       [&](Signing how) {
         auto r = api_->api_create_group(body_sig(a_, "POST", groups_path(), {{"name", "team"}}, how));
         if (r) {
           EXPECT_EQ(r->name, "team");
           EXPECT_EQ(r->owner, a_.id);
         }
         return status_of(r);
       }},
      {"rename",
       [&](Signing how) {
         const auto id = group();
         return api_->api_update_group(id, body_sig(a_, "PUT", group_path(id), {{"name", "crew"}}, how));
       }},
      {"add member",
       [&](Signing how) {
         const auto id = group();
         return api_->api_add_group_member(id, body_sig(a_, "POST", group_members_path(id), {{"account", b_.id}}, how));
       }},
      {"remove member",
       [&](Signing how) {
         const auto id = group();
         // The member must be there before it can be removed; adding it with a good signature
         // leaves `how` to decide the removal alone.
         EXPECT_TRUE(api_->api_add_group_member(
             id, body_sig(a_, "POST", group_members_path(id), {{"account", b_.id}}, Signing::Good)));
         return api_->api_remove_group_member(id, b_.id,
                                              header_sig(a_, "DELETE", group_member_path(id, b_.id), how));
       }},
      {"delete", [&](Signing how) {
         const auto id = group();
         return api_->api_delete_group(id, header_sig(a_, "DELETE", group_path(id), how));
       }},
      {"list",
       [&](Signing how) {
         auto r = api_->api_list_groups(header_sig(a_, "GET", groups_path(), how));
         // This row creates no group, so the list holds whatever earlier calls left with a_; that
         // is why it checks only that there is something in it.
         if (r) EXPECT_FALSE(r->empty());
         return status_of(r);
       }},
  };
  testing::run_signed_rows(rows);
}

// A large item fetched a block per request over one HTTP/2 connection. A
// block of a quarter MiB is more than one read of the client's, so the end of
// each reply's stream must come with its last bytes, or the client resets the
// stream, and a server that limits the rate of resets (about 1,000 at once)
// ends the connection partway.
TEST_F(MailboxEndpointsNet, OneHttp2ConnectionCarriesTwoThousandQuarterMiBBlockFetches) {
  auto h2 = platform::pooled_http_client();
  ASSERT_TRUE(h2.has_value());
  const HttpServerApi api(server_->base_url(), *h2, *h2);
  // 20 bytes more than a quarter MiB, which is 262,144.
  const std::string block(262'164, 'b');
  const auto digest = crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(block)));
  const nlohmann::json create = {{"to_account", b_.id}, {"to_device", b_.device.id}, {"size_bytes", block.size()},
                                 {"block_size", block.size()}, {"block_count", 1}, {"file_hash", digest},
                                 {"ttl_seconds", 600}};
  auto made = api.api_create_mailbox_item(body_sig(a_, "POST", mailbox_path(), create, Signing::Good));
  ASSERT_TRUE(made.has_value());
  // Kept in a variable because the upload and the fetches use the same block path and differ only
  // in method, signer and digest.
  const auto path = mailbox_block_path(made->item_id, 0);
  ASSERT_TRUE(api.api_put_mailbox_block(made->item_id, 0, header_sig(a_, "POST", path, Signing::Good, digest), block));
  ASSERT_TRUE(api.api_finalize_mailbox_item(
      made->item_id,
      body_sig(a_, "POST", mailbox_finalize_path(made->item_id), nlohmann::json::object(), Signing::Good)));
  // Twice the burst of about 1,000 resets named above, so a client that reset a stream per fetch
  // would run into the limit well before the loop ends.
  for (int i = 0; i < 2'000; ++i) {
    // Signed anew for each fetch instead of reusing one signature 2,000 times.
    auto got = api.api_get_mailbox_block(made->item_id, 0, header_sig(b_, "GET", path, Signing::Good));
    // Stops at the first failure, so the index in the message tells how many fetches the
    // connection carried.
    ASSERT_TRUE(got.has_value()) << "fetch " << i << ": " << server_api_error_text(got.error());
    ASSERT_EQ(got->size(), block.size());
  }
}

TEST_F(MailboxEndpointsNet, TheClientPolicyIsReadAsServed) {
  // Sets one threshold for ios and an explicit null for android. The policy read back must hold 0
  // for the threshold that wasn't given, 7 for the one that was, and no value at all for android.
  ASSERT_TRUE(server_->put_json("/_test/client-policy", {{"ios", {{"requiredBelow", 7}}}, {"android", nullptr}}));
  auto policy = api_->fetch_client_policy();
  ASSERT_TRUE(policy.has_value()) << server_api_error_text(policy.error());
  EXPECT_EQ(*policy, (ClientPolicyBody{Thresholds{0, 7}, std::nullopt}));
}

}  // namespace
}  // namespace qv::wires
