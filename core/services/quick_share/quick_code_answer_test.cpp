/*
 * Builds a real card and its code, then feeds the check one matching answer and several that each
 * stop at a different stage. The expected errors are compared whole, kind and text, which shows
 * that decode and card errors reach the caller unchanged.
 */
#include "core/services/quick_share/quick_code_answer.h"

#include <gtest/gtest.h>

#include "core/wires/quick_code/quick_code_message.h"
#include "core/wires/quick_code/quick_share_code.h"

namespace qv::quick_share {
namespace detail_quick_code_answer_test {

namespace qc = wires::quick_code;

TEST(QuickCodeAnswer, TakesOnlyAnOfferWhoseCardGivesBackTheTypedDigits) {
  nearby::EphemeralKey ek{};
  ek.fill(3);
  nearby::CodeNonce n{};
  n.fill(5);
  const auto payload = nearby::write_quick_share_qr(ek, {}, {}, n, 1'700'000'180'000, {"10.0.0.2:53318", "A", "desktop"});
  // Derived from the same nonce and key that went into the card, as the check itself does.
  const auto digits = qc::derive_quick_share_code(n, ek);
  const auto offer = *qc::encode_quick_code_message(qc::QuickCodeOffer{1, payload});
  auto ok = check_quick_code_answer(offer, digits);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->ek, ek);

  struct Case {
    std::string reply, typed;
    QvError want;
  };
  // Picks a code sure to differ from the derived one, even if that happens to be 000000.
  const std::string other = digits == "000000" ? "000001" : "000000";
  // The typed digits are right in all rows but the first, so the later refusals come from the
  // reply alone.
  const Case cases[] = {
      {offer, other,
       {ErrorKind::VerificationFailed, "quick-share code: the device that answered is not showing those digits"}},
      {*qc::encode_quick_code_message(qc::QuickCodeRequest{1, digits}), digits,
       {ErrorKind::Protocol, "quick-share code: the peer asked for a code instead of answering one"}},
      {*qc::encode_quick_code_message(qc::QuickCodeOffer{1, "qv-nearby://v1/pair?x"}), digits,
       {ErrorKind::Protocol, "not a qv-nearby://v1/quick? URI"}},
      {"{}", digits, {ErrorKind::Protocol, "quick-code decode: missing field `type`"}},
  };
  for (const auto& c : cases) {
    auto r = check_quick_code_answer(c.reply, c.typed);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.want) << c.reply;
  }
}

}  // namespace detail_quick_code_answer_test
}  // namespace qv::quick_share
