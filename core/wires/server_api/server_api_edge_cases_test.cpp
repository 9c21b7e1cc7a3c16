// The families' edge cases over scripted replies: what goes out, and how an
// odd reply reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/scripted_http_client_internal.h"

namespace qv::wires {
namespace {

using K = ServerApiErrorKind;
using testing::ScriptedHttpClient;

// The test and the API object share one scripted client: a test sets the reply through answer(),
// calls an operation on `api_`, then looks at the result or at the request the client kept. Until
// answer() is called, the reply is 200 with `{}`.
class ServerApiEdgeCases : public ::testing::Test {
 protected:
  ServerApiEdgeCases() : client_(std::make_shared<ScriptedHttpClient>()), api_("https://api.example", client_) {}
  void answer(std::uint16_t status, std::string body) { client_->answer(ScriptedHttpClient::reply(status, std::move(body))); }
  static HeaderSignature sig() { return {"dev", 1, "c2ln"}; }

  // Must stay declared before `api_`: members are built in this order, and `api_` is constructed
  // from it.
  std::shared_ptr<ScriptedHttpClient> client_;
  HttpServerApi api_;
};

// Results are discarded because only the URLs matter here. In the query a space becomes "+" and
// "&" becomes %26, so a handle cannot start another argument. In the path "/" and "?" are escaped,
// so an id stays one segment.
TEST_F(ServerApiEdgeCases, PathAndQueryArgumentsAreEncoded) {
  (void)api_.api_resolve_handle("a b&c", sig());
  EXPECT_EQ(client_->last().url, "https://api.example/api/v1/directory/resolve?handle=a+b%26c");
  (void)api_.api_resolve_handle("me.1@x-y_z*", sig());
  EXPECT_EQ(client_->last().url, "https://api.example/api/v1/directory/resolve?handle=me.1%40x-y_z*");
  (void)api_.api_get_roster("a/b?c", sig());
  EXPECT_EQ(client_->last().url, "https://api.example/api/v1/accounts/a%2Fb%3Fc/roster");
  (void)api_.api_remove_group_member("g/1", "a?b", sig());
  EXPECT_EQ(client_->last().url, "https://api.example/api/v1/groups/g%2F1/members/a%3Fb");
  (void)api_.api_get_mailbox_block("i#1", -2, sig());
  // A negative block number goes out as it is, with no check on this side.
  EXPECT_EQ(client_->last().url, "https://api.example/api/v1/mailbox/i%231/blocks/-2");
}

// Each call is followed by a look at the request it produced, so last() must be read before the
// next call.
TEST_F(ServerApiEdgeCases, OperationsGoOutOnTheirClientWithTheirBounds) {
  (void)api_.api_complete_mailbox_item("i", nlohmann::json::object(), 1000);
  EXPECT_EQ(client_->last().time_limit, std::chrono::milliseconds(32'000));
  (void)api_.api_complete_mailbox_item("i", nlohmann::json::object(), -5);
  // A negative argument leaves the ordinary 30 seconds and does not shorten them, whereas 1000
  // above raises the limit to 32 seconds.
  EXPECT_EQ(client_->last().time_limit, std::chrono::milliseconds(30'000));
  (void)api_.api_put_share_blob("s", 0, sig(), platform::body_stream_of("x"));
  EXPECT_EQ(client_->last().time_limit, std::chrono::milliseconds(300'000));
  EXPECT_EQ(testing::header_of(client_->last(), "Content-Type"), "application/octet-stream");
  (void)api_.api_get_mailbox_block("i", 0, sig());
  // 4 MiB plus 64 KiB, more than the plain 4 MiB that the mailbox listing below gets.
  EXPECT_EQ(client_->last().body_cap, 4'259'840u);
  (void)api_.api_list_mailbox(sig());
  EXPECT_EQ(client_->last().body_cap, 4'194'304u);
  EXPECT_EQ(client_->last().time_limit, std::chrono::milliseconds(30'000));

  const ServerApiTimings t;
  // One second for each whole MiB, but at least 300: 400 MiB gives 400 s and 10 MiB gives 300 s.
  // The last two lines pin the rounding: 315'621'376 bytes are exactly 301 MiB, and one byte less
  // still counts as 300.
  EXPECT_EQ(share_blob_time_limit(t, 400ull * 1'048'576), std::chrono::seconds(400));
  EXPECT_EQ(share_blob_time_limit(t, 10ull * 1'048'576), std::chrono::seconds(300));
  EXPECT_EQ(share_blob_time_limit(t, 315'621'375), std::chrono::seconds(300));
  EXPECT_EQ(share_blob_time_limit(t, 315'621'376), std::chrono::seconds(301));
}

TEST_F(ServerApiEdgeCases, ACompletionPastItsLimitIsATimeOut) {
  answer(200, "");
  // One millisecond past the 32'000 that the argument 1000 gives. The scripted client only
  // compares the two numbers and does not sleep, so the test takes no real time.
  client_->reply_after(std::chrono::milliseconds(32'001));
  auto late = api_.api_complete_mailbox_item("i", nlohmann::json::object(), 1000);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, K::Transport);
  // Only the end of the message is compared, so text put in front of it does not break the test.
  EXPECT_TRUE(late.error().message.ends_with("(timeout)")) << late.error().message;
  // A delay equal to the limit still succeeds, as the client fails only when the delay is greater.
  // The completion also succeeds here on an empty body.
  client_->reply_after(std::chrono::milliseconds(32'000));
  EXPECT_TRUE(api_.api_complete_mailbox_item("i", nlohmann::json::object(), 1000).has_value());
}

TEST_F(ServerApiEdgeCases, MailboxBlocksHaveTheirOwnCap) {
  answer(200, std::string(4'259'840, 'b'));
  auto whole = api_.api_get_mailbox_block("i", 0, sig());
  ASSERT_TRUE(whole.has_value()) << server_api_error_text(whole.error());
  EXPECT_EQ(whole->size(), 4'259'840u);
  // One byte over the cap. The client's failure must come out as a Decode error with its message
  // unchanged.
  answer(200, std::string(4'259'841, 'b'));
  auto over = api_.api_get_mailbox_block("i", 0, sig());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ServerApiError::of(K::Decode, "response body exceeds the 4259840 byte cap"));
  // An empty reply is still refused past the ordinary 4 MiB.
  answer(204, std::string(4'194'305, ' '));
  auto status_only = api_.api_finalize_mailbox_item("i", nlohmann::json::object());
  ASSERT_FALSE(status_only.has_value());
  EXPECT_EQ(status_only.error().message, "response body exceeds the 4194304 byte cap");
}

// Each row scripts a 200 reply and calls one operation on it, so what is tested is which gaps and
// wrong types in the body make the operation fail, and with which message.
TEST_F(ServerApiEdgeCases, RepliesAnOperationCannotDoWithout) {
  struct Case {
    const char* name;
    std::string body;
    std::function<ApiStatus(const HttpServerApi&)> call;
    std::string want;  // "" for success
  };
  // The operations return different types. This drops the value and keeps the error, so that all
  // rows fit one function signature.
  auto status = [](const auto& r) -> ApiStatus { return r ? ApiStatus{} : api_fail(r.error()); };
  // Similar replies are judged differently: an empty group_id is refused like an absent one, while
  // an empty account_id after a reset is accepted. Numbers must have the right type as well as the
  // right value, so version 3.0 is refused though it is whole, and 4294967296 is refused for being
  // one past 32 bits.
  const Case cases[] = {
      {"group without an id", R"({"name":"g"})", [&](const auto& a) { return status(a.api_create_group({})); },
       "group create: no group_id"},
      {"group with an empty id", R"({"group_id":""})", [&](const auto& a) { return status(a.api_create_group({})); },
       "group create: no group_id"},
      {"fetch without a blob", R"({"blob":5})",
       [&](const auto& a) { return status(a.api_fetch_recovery_escrow("h", "1")); }, "recovery fetch: no blob"},
      {"reset that is an array", "[]", [&](const auto& a) { return status(a.api_reset_account({})); },
       "account reset: no account_id"},
      {"reset with an empty id", R"({"account_id":""})", [&](const auto& a) { return status(a.api_reset_account({})); },
       ""},
      {"policy threshold past 32 bits", R"({"ios":{"requiredBelow":4294967296}})",
       [&](const auto& a) { return status(a.fetch_client_policy()); },
       "member \"ios.requiredBelow\" is not an integer from 0 to 4294967295"},
      {"policy platform as a string", R"({"android":"x"})", [&](const auto& a) { return status(a.fetch_client_policy()); },
       "member \"android\" is not an object"},
      {"keys with null x25519 fields",
       R"({"account_pubkey":"k","roster_version":1,"devices":[],"revocations":[],"x25519_fields":null})",
       [&](const auto& a) { return status(a.api_get_friend_keys("b", sig())); },
       "member \"x25519_fields\" is not an array"},
      {"roster version 3.0", R"({"version":3.0,"devices":[],"revocations":[]})",
       [&](const auto& a) { return status(a.api_get_roster("a", sig())); },
       "member \"version\" is not a signed 64-bit integer"},
      {"handle without a kind", R"({"version":1,"devices":[],"revocations":[],"handles":[{"handle":"h"}]})",
       [&](const auto& a) { return status(a.api_get_roster("a", sig())); }, "missing member \"kind\""},
      {"register answered 204 empty", "", [&](const auto& a) { return status(a.api_register_device("a", DeviceCert{})); },
       "*"},
      {"OTP request answered with any text", "ok", [&](const auto& a) { return a.api_request_verify_otp("h"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply stays in place until it is replaced, so it has to be set before each
    // call.
    answer(200, c.body);
    auto r = c.call(api_);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << server_api_error_text(r.error());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::Decode);
    // "*" stands for any message: the row then only requires a Decode error.
    if (c.want != "*") EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(ServerApiReplyReaders, PresencePingReply) {
  nlohmann::json candidates = nlohmann::json::object();
  for (int i = 0; i < 600; ++i) candidates[fmt::format("{:064x}", i)] = "AQI=";
  // By key order this id comes eleventh, well inside the first 512. If it used up a place, only
  // 511 records would be left.
  candidates[std::string(63, '0') + "A"] = "AQI=";  // upper case: skipped, not counted
  const auto many = read_presence_ping_reply({{"lan_candidates", candidates}});
  EXPECT_EQ(many.lan_candidates.size(), 512u);

  const std::string id(64, 'a');
  // Builds a reply with one well-formed id whose record is `n` bytes long, to try both ends of the
  // allowed 1 to 256.
  const auto sized = [&](std::size_t n) {
    return read_presence_ping_reply({{"lan_candidates", {{id, crypto::base64_encode(crypto::Bytes(n, 7))}}}});
  };
  EXPECT_TRUE(sized(0).lan_candidates.empty());
  EXPECT_TRUE(sized(257).lan_candidates.empty());
  EXPECT_EQ(sized(256).lan_candidates.at(id).size(), 256u);

  EXPECT_EQ(read_presence_ping_reply(nlohmann::json::object()), PresencePingReply{});
  // Odd values are handled by kind. A non-object offer becomes a default entry, while non-strings
  // in a list of strings are dropped. `online` must be a boolean, so 1 reads as false, and version
  // 3.5 reads as absent. For friend "f" the `devices` list wins over `online_devices`: "d1" is
  // kept and "x" is ignored.
  const auto r = read_presence_ping_reply(nlohmann::json::parse(R"({
      "pending_offers":[{"offer_id":"o","sealed_payload":"%%","total_size":-1,"routing":null}, 7],
      "friend_presence":[{"account":"f","online":true,"devices":[{"device_id":"d1","online":true},{"device_id":"d2","online":false}],
                          "online_devices":["x"]}, {"account":"g","online":1,"online_devices":["y",2]}],
      "roster_version":3.5, "online_devices":["a",1,"b"], "friend_requests":["r",null]})"));
  ASSERT_EQ(r.pending_offers.size(), 2u);
  EXPECT_TRUE(r.pending_offers[0].sealed_payload.empty());
  EXPECT_EQ(r.pending_offers[0].total_size, -1);
  // A null that was sent is kept as a present value, so it differs from a routing member that was
  // left out.
  EXPECT_EQ(r.pending_offers[0].routing, nlohmann::json(nullptr));
  EXPECT_EQ(r.pending_offers[1], PendingOfferNote{});
  EXPECT_EQ(r.friend_presence[0], (FriendPresenceNote{"f", true, std::vector<std::string>{"d1"}}));
  EXPECT_EQ(r.friend_presence[1], (FriendPresenceNote{"g", false, std::vector<std::string>{"y"}}));
  EXPECT_FALSE(r.roster_version.has_value());
  EXPECT_EQ(r.online_devices, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.friend_requests, std::vector<std::string>{"r"});
}

// The readers do not share one rule for bad entries: some lists drop them, others keep a default
// entry in their place. Each expected vector is therefore exact in length and order.
TEST(ServerApiReplyReaders, LenientListsOfTheOtherFamilies) {
  EXPECT_EQ(read_friends(nlohmann::json::parse(R"({"friends":["a",{"account":"b","username":"bo"},{"username":"c"},7,""]})")),
            (std::vector<FriendResp>{{"a", ""}, {"b", "bo"}, {"", ""}}));
  // The username stands in only when from_handle is absent: the first entry has an empty handle
  // and keeps it, the second has none and gets "u". A created_at of 1.5 is not an integer and
  // reads as 0.
  EXPECT_EQ(read_friend_requests(nlohmann::json::parse(
                R"({"requests":[{"from_account":"a","from_handle":"","from_username":"u","created_at":1.5},
                               {"from_username":"u","created_at":-4}, 3]})")),
            (std::vector<FriendRequestResp>{{"a", "", 0}, {"", "u", -4}, {}}));
  EXPECT_TRUE(read_friend_requests(nlohmann::json::array()).empty());
  EXPECT_EQ(read_device_acl(nlohmann::json::parse(R"({"device_ids":["a",1,null,"b"]})")),
            (std::vector<std::string>{"a", "b"}));
  // Only the entry with a non-empty group_id survives, and the bare string "g2" is dropped as
  // well. Within it, an owner of the wrong type reads as empty, and a created_at of 2^64-1, too
  // large for a signed 64-bit integer, reads as 0.
  EXPECT_EQ(read_groups(nlohmann::json::parse(R"({"groups":[{"group_id":"g","members":["a",1,"b"],"owner":5,
      "created_at":18446744073709551615},{"group_id":""},{"name":"x"},"g2"]})")),
            (std::vector<GroupResp>{{"g", "", "", 0, {"a", "b"}}}));
  // Unlike the groups, a non-object item is kept as a default MailboxItem, so the list has as many
  // entries as the reply.
  const auto items = read_mailbox_listing(nlohmann::json::parse(
      R"({"items":[{"item_id":"i","block_count":2.5,"batch_ref":"r","batch_total":3}, 1]})"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (MailboxItem{"i", "", 0, 0, 0, 0, "r", 3}));
  EXPECT_EQ(items[1], MailboxItem{});
  EXPECT_TRUE(read_mailbox_listing(nlohmann::json::parse(R"({"items":{}})")).empty());
  // An empty responder_device still counts as sent, so responded_by is not consulted and the
  // result has no responder. In the next check it is absent, and responded_by is used.
  EXPECT_EQ(read_offer_status_reply(nlohmann::json::parse(R"({"responder_device":"","responded_by":"d"})")),
            (OfferStatusReply{"", std::nullopt}));
  EXPECT_EQ(read_offer_status_reply(nlohmann::json::parse(R"({"status":"s","responded_by":"d"})")),
            (OfferStatusReply{"s", "d"}));
  EXPECT_EQ(read_create_share_reply(nlohmann::json::object()), CreateShareReply{});
  // Names are trimmed, and pieces left empty are skipped, including the one after the last comma.
  EXPECT_EQ(split_tables_purged(" a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_tables_purged("").empty());
}

TEST(ServerApiReplyReaders, KeyRecordsAreStrict) {
  // One byte short of the 32-byte genesis that is accepted below.
  const std::string genesis31 = crypto::base64_encode(crypto::Bytes(31, 1));
  EXPECT_FALSE(parse_served_key_chain(genesis31, std::nullopt).has_value());
  EXPECT_FALSE(parse_served_key_chain(std::string(), std::vector<nlohmann::json>{nlohmann::json::object()}).has_value());
  const std::string genesis = crypto::base64_encode(crypto::Bytes(32, 1));
  auto empty = parse_served_key_chain(genesis, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->links.empty());
  EXPECT_FALSE(parse_served_key_chain(genesis, std::vector<nlohmann::json>{{{"v", 256}}}).has_value());

  // A complete certificate that passes on its own. The variants below each change one thing in it,
  // so their refusal comes from that change.
  const nlohmann::json cert = {{"payload",
                                {{"account_id", "a"}, {"device_id", "d"}, {"device_pubkey", "k"}, {"enrolled_at", 1},
                                 {"name", "n"}, {"type", "t"}, {"v", 1}}},
                               {"sig", "s"}};
  EXPECT_TRUE(parse_device_certs(std::vector<nlohmann::json>{cert}).has_value());
  // One copy each for an unknown member, a signature left out, and a number sent as text.
  nlohmann::json extra = cert, unsigned_cert = cert, text_time = cert;
  extra["extra"] = 1;
  unsigned_cert.erase("sig");
  text_time["payload"]["enrolled_at"] = "1";
  for (const auto& bad : {extra, unsigned_cert, text_time}) {
    SCOPED_TRACE(bad.dump());
    // The good certificate comes first, which shows that one bad entry refuses the whole list and
    // the good one is not returned alone.
    auto r = parse_device_certs(std::vector<nlohmann::json>{cert, bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::Decode);
  }
}

}  // namespace
}  // namespace qv::wires
