// A transfer-offer or transfer-offer-respond line is whatever a sibling's
// carrier delivered. The target decodes the input as a control line and runs
// the inbound checks: an offer they pass has a sealed payload that decodes,
// an answer they pass says "accepted" or "declined".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/base64.h"
#include "core/session/offers/offer_lan.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = qv::wires::decode_control_line(line);
  if (!message) return 0;
  if (const auto* offer = std::get_if<qv::wires::TransferOffer>(&*message)) {
    if (!qv::session::offer_line_refusal(*offer)) {
      QV_FUZZ_CHECK(offer->offer_id.size() <= 64 && offer->from_account.size() <= 128);
      QV_FUZZ_CHECK(qv::crypto::base64url_decode(offer->sealed_payload).has_value());
    }
  }
  if (const auto* answer = std::get_if<qv::wires::TransferOfferRespond>(&*message)) {
    if (!qv::session::offer_respond_refusal(*answer)) {
      QV_FUZZ_CHECK(answer->status == "accepted" || answer->status == "declined");
    }
  }
  return 0;
}
