/*
 * Turns the answering peer's line into a card in three stages, decoding the message, reading the
 * card from its payload and comparing codes, and stops at the first that fails.
 */
#include "core/services/quick_share/quick_code_answer.h"

#include "core/wires/quick_code/quick_code_message.h"
#include "core/wires/quick_code/quick_share_code.h"

namespace qv::quick_share {

namespace qc = wires::quick_code;

Result<nearby::QuickShareQr> check_quick_code_answer(std::string_view reply, std::string_view typed) {
  auto m = qc::decode_quick_code_message(reply);
  if (!m) return std::unexpected(std::move(m.error()));
  const auto* offer = std::get_if<qc::QuickCodeOffer>(&*m);
  if (!offer) return fail(ErrorKind::Protocol, "quick-share code: the peer asked for a code instead of answering one");
  auto qr = nearby::read_quick_share_qr(offer->payload);
  if (!qr) return std::unexpected(std::move(qr.error()));
  // The digits are recomputed from the card's own nonce and key, so the peer's word is not taken
  // for them.
  if (!qc::quick_share_codes_equal(qc::derive_quick_share_code(qr->nonce, qr->ek), typed))
    return fail(ErrorKind::VerificationFailed, "quick-share code: the device that answered is not showing those digits");
  return qr;
}

}  // namespace qv::quick_share
