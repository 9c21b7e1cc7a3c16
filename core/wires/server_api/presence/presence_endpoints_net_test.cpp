// The presence, offer, push and share operations against the test account
// server.
#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/server_api_net_fixture_internal.h"

namespace qv::wires {
namespace {

using testing::ServerApiNetFixture;
using testing::Signing;

// The two accounts are friends and b's device is online: the server takes
// offers only between friends (or to the own account), and calls an offer
// "pending" only while a device of its recipient is present.
class PresenceEndpointsNet : public ServerApiNetFixture {
 protected:
  // Runs before each test body. By the time it returns, the accounts are friends and b's device
  // has pinged, which new_offer() and the "pending" checks depend on.
  void SetUp() override {
    ServerApiNetFixture::SetUp();
    // A fatal assertion returns only from the function it stands in. If the base SetUp() failed,
    // the lines below would otherwise still run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server_->post_json("/_test/friends", {{"a", a_.id}, {"b", b_.id}}));
    ASSERT_TRUE(api_->presence_ping(body_sig(b_, "POST", presence_ping_path(), nlohmann::json::object(), Signing::Good)));
  }
  // Sends an offer from a to b, signed well whatever signing a row is trying out, and gives back
  // its id. A fatal ASSERT cannot be used in a function that returns a value, so a failure is
  // recorded by EXPECT and the caller goes on with an empty id.
  std::string new_offer() {
    // "AAAA" is base64 for three zero bytes. The ping test expects exactly those bytes, and the
    // size 5, so change them together.
    const nlohmann::json offer = {{"to_account", b_.id}, {"routing", nlohmann::json::object()}, {"total_size", 5},
                                  {"sealed_payload", "AAAA"}};
    auto r = api_->api_create_transfer_offer(body_sig(a_, "POST", transfer_offers_path(), offer, Signing::Good));
    EXPECT_TRUE(r.has_value());
    return r ? r->offer_id : "";
  }
  // The server fixes each blob's length at the create: a share of two blobs,
  // the first `blob_`, the second five bytes.
  const std::string blob_ = "the blob's bytes";
  // With the present `blob_` the sizes are 16 and 5. Uploads to index 0 and index 1 must have
  // these lengths.
  nlohmann::json share_body() const {
    return {{"name", "s"}, {"blob_sizes", nlohmann::json::array({blob_.size(), 5})}};
  }
  // Like new_offer(), this signs its own request well, so a refusal in a row that uses it comes
  // from the operation under test and not from the preparation.
  std::string new_share() {
    auto r = api_->api_create_share(body_sig(a_, "POST", shares_path(), share_body(), Signing::Good));
    EXPECT_TRUE(r.has_value());
    return r ? r->share_id : "";
  }
};

// Each row pairs a label with a lambda that performs one operation, signed in the way it is told
// to, and returns only the status. `how` goes to the operation under test, while preparing and
// checking calls use Signing::Good. The lambdas capture locals by reference, so the rows must be
// run before this test returns.
TEST_F(PresenceEndpointsNet, EachOperationIsSignedAsTheServerChecks) {
  const std::string candidate = crypto::base64_encode(crypto::as_bytes("candidate record"));
  const std::string& blob = blob_;
  const testing::SignedRow rows[] = {
      {"presence ping",
       [&](Signing how) {
         auto r = api_->presence_ping(body_sig(a_, "POST", presence_ping_path(), {{"lan_candidate", candidate}}, how));
         // The reply is inspected only on success: a call with a bad signature is meant to be
         // refused, and its error goes back as the status.
         if (r) {
           EXPECT_EQ(r->roster_version, 1);
           // The list covers the pinging account only: b's device is online too, yet it is not
           // expected here.
           EXPECT_EQ(r->online_devices, std::vector<std::string>{a_.device.id});
         }
         return status_of(r);
       }},
      {"create offer",
       [&](Signing how) {
         const nlohmann::json offer = {{"to_account", b_.id}, {"routing", nlohmann::json::object()},
                                       {"total_size", 5}, {"sealed_payload", "AAAA"}};
         auto r = api_->api_create_transfer_offer(body_sig(a_, "POST", transfer_offers_path(), offer, how));
         if (r) EXPECT_EQ(r->status, "pending");
         return status_of(r);
       }},
      {"offer status",
       [&](Signing how) {
         // Every call makes its own offer, so running the row again with another signing does not
         // meet an offer that an earlier run has changed.
         const auto id = new_offer();
         auto r = api_->api_transfer_offer_status(id, header_sig(a_, "GET", transfer_offer_status_path(id), how));
         // No device has answered yet, so the responder is absent, not an empty string.
         if (r) EXPECT_EQ(*r, (OfferStatusReply{"pending", std::nullopt}));
         return status_of(r);
       }},
      {"respond to offer",
       [&](Signing how) {
         const auto id = new_offer();
         // The recipient answers, so this request is signed by b although a made the offer.
         auto r = api_->api_respond_transfer_offer(
             id, body_sig(b_, "POST", transfer_offer_respond_path(id), {{"accept", true}}, how));
         if (r) {
           // The sender reads the offer back with a good signature, which shows that the answer
           // took effect and names b's device as the one that gave it.
           auto status = api_->api_transfer_offer_status(
               id, header_sig(a_, "GET", transfer_offer_status_path(id), Signing::Good));
           // A failed status call turns into an empty reply, which cannot equal "accepted", so the
           // check fails without reading a value that is not there.
           EXPECT_EQ(status.value_or(OfferStatusReply{}), (OfferStatusReply{"accepted", b_.device.id}));
         }
         return r;
       }},
      {"cancel offer",
       [&](Signing how) {
         const auto id = new_offer();
         return api_->api_cancel_transfer_offer(id, header_sig(a_, "DELETE", transfer_offer_path(id), how));
       }},
      {"register push",
       [&](Signing how) {
         return api_->api_register_push(body_sig(a_, "POST", push_register_path(), {{"token", "t"}}, how));
       }},
      {"unregister push",
       [&](Signing how) {
         // Same path as the registration, told apart by the method. This DELETE is signed with a
         // JSON body, `{}`, unlike the cancel and delete rows, which sign headers only.
         return api_->api_unregister_push(body_sig(a_, "DELETE", push_register_path(), nlohmann::json::object(), how));
       }},
      {"push wake",
       [&](Signing how) { return api_->api_push_wake(body_sig(a_, "POST", push_wake_path(), {{"kind", "offer"}}, how)); }},
      {"create share",
       [&](Signing how) {
         auto r = api_->api_create_share(body_sig(a_, "POST", shares_path(), share_body(), how));
         if (r) {
           EXPECT_FALSE(r->share_id.empty());
           EXPECT_GT(r->expires_at, now());
         }
         return status_of(r);
       }},
      {"share blob",
       [&](Signing how) {
         const auto id = new_share();
         // The blob travels as a raw stream and not as JSON, so its SHA-256 in lower-case hex is
         // handed to the signer separately.
         const auto digest = crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(blob)));
         return api_->api_put_share_blob(id, 0, header_sig(a_, "PUT", share_blob_path(id, 0), how, digest), platform::body_stream_of(blob));
       }},
      {"complete share",
       [&](Signing how) {
         // The share is completed straight after its creation, with neither blob uploaded.
         const auto id = new_share();
         return api_->api_complete_share(id, body_sig(a_, "POST", share_complete_path(id), nlohmann::json::object(), how));
       }},
      {"delete share",
       [&](Signing how) {
         const auto id = new_share();
         return api_->api_delete_share(id, header_sig(a_, "DELETE", share_path(id), how));
       }},
  };
  testing::run_signed_rows(rows);
}

// The blob's bytes are covered by the signature: one signed over an empty
// digest, as a bodiless request would be, is refused.
TEST_F(PresenceEndpointsNet, AShareBlobSignatureMustCoverItsBytes) {
  const auto id = new_share();
  // Key, method and path are right, and "bytes" has the five bytes declared for blob 1. Only the
  // digest left out of header_sig() differs from a proper upload, so the refusal can be put down
  // to it.
  auto r = api_->api_put_share_blob(id, 1, header_sig(a_, "PUT", share_blob_path(id, 1), Signing::Good), platform::body_stream_of("bytes"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ServerApiErrorKind::AuthFailed) << server_api_error_text(r.error());
}

// Two pings are compared: b's must list the offer waiting for it, and one from a's first device
// must bring the record that a's second device sent.
TEST_F(PresenceEndpointsNet, APingCarriesTheOwnDevicesCandidatesAndTheOffersWaiting) {
  testing::TestDevice second;
  // The second device has to be registered under a, with a certificate made with a's key, before
  // it signs a ping of its own.
  ASSERT_TRUE(api_->api_register_device(a_.id, testing::device_cert(a_.id, a_.key, second)));
  const std::string candidate = crypto::base64_encode(crypto::as_bytes("second's record"));
  ASSERT_TRUE(api_->presence_ping(body_sig(a_.id, second, "POST", presence_ping_path(), {{"lan_candidate", candidate}}, Signing::Good)));
  const auto offer = new_offer();
  auto r = api_->presence_ping(body_sig(b_, "POST", presence_ping_path(), nlohmann::json::object(), Signing::Good));
  ASSERT_TRUE(r.has_value());
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(r->pending_offers.size(), 1u);
  EXPECT_EQ(r->pending_offers[0].offer_id, offer);
  EXPECT_EQ(r->pending_offers[0].from_account, a_.id);
  EXPECT_EQ(r->pending_offers[0].total_size, 5);
  EXPECT_EQ(r->pending_offers[0].sealed_payload, (crypto::Bytes{0, 0, 0}));
  auto mine = api_->presence_ping(body_sig(a_, "POST", presence_ping_path(), nlohmann::json::object(), Signing::Good));
  ASSERT_TRUE(mine.has_value());
  const auto record = crypto::as_bytes("second's record");
  // The whole map is compared, so an entry for a's first device, which pinged without a candidate,
  // would fail too. The record is expected as decoded bytes, not as the base64 that was sent.
  EXPECT_EQ(mine->lan_candidates, (std::map<std::string, crypto::Bytes>{{second.id, {record.begin(), record.end()}}}));
}

}  // namespace
}  // namespace qv::wires
