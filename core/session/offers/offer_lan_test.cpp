// What the inbound offer and answer lines are refused for before any state is read.
#include "core/session/offers/offer_lan.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/wires/control/sync_messages.h"

namespace qv::session {
namespace {

TEST(OfferLineChecks, LengthCapsAndTheSealedPayloadsForm) {
  // 48 bytes encode to exactly 64 characters with no padding due, so the `=` appended in a later
  // case is what makes that payload malformed.
  const std::string blob = crypto::base64url_encode(crypto::Bytes(48, 7));
  struct Case {
    const char* name;
    std::size_t id_len;
    std::size_t from_len;
    std::string payload;
    std::optional<std::string> refusal;
  };
  // The first case sits on both caps and passes. Each refused case breaks one rule only, so its
  // text shows which check fired.
  const std::vector<Case> cases = {
      {"64-byte id, 128-byte account", 64, 128, blob, std::nullopt},
      {"65-byte id", 65, 64, blob, "dropping offer: offer_id/from_account exceeds length cap"},
      {"129-byte account", 32, 129, blob, "dropping offer: offer_id/from_account exceeds length cap"},
      {"padded base64", 32, 64, blob + "=", "dropping offer: sealed payload is not valid base64url"},
      {"standard alphabet", 32, 64, "ab+/", "dropping offer: sealed payload is not valid base64url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wires::TransferOffer o;
    o.offer_id = std::string(c.id_len, 'a');
    o.from_account = std::string(c.from_len, 'b');
    o.sealed_payload = c.payload;
    // Compares the whole text, not just whether there was a refusal, so rewording a message means
    // changing it here too.
    EXPECT_EQ(offer_line_refusal(o), c.refusal);
  }
}

TEST(OfferLineChecks, AnAnswerIsAcceptedOrDeclinedExactly) {
  for (const auto& [status, refused] : std::vector<std::pair<std::string, bool>>{
           {"accepted", false}, {"declined", false}, {"Accepted", true}, {"expired", true}, {"", true}}) {
    SCOPED_TRACE(status);
    wires::TransferOfferRespond r;
    // Exactly at the id cap, so the status alone decides each result.
    r.offer_id = std::string(64, 'a');
    r.status = status;
    EXPECT_EQ(offer_respond_refusal(r).has_value(), refused);
  }
  wires::TransferOfferRespond long_id;
  long_id.offer_id = std::string(65, 'a');
  // A valid status, leaving the 65-byte id as the only ground for refusal.
  long_id.status = "accepted";
  EXPECT_EQ(offer_respond_refusal(long_id), "dropping offer-respond: offer_id exceeds length cap");
}

}  // namespace
}  // namespace qv::session
