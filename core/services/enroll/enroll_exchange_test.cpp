// The enrollment exchange's edge tables over the services' own wires, and
// the cases that need only one.
#include "core/services/enroll/enroll_exchange_tables_internal.h"

#include <gtest/gtest.h>

namespace qv::enroll {
namespace detail_enroll_exchange_test {

using namespace ::qv::enroll::exchange_tables;
using namespace ::qv::enroll::testing;

// Pairs each wire's name with a factory rather than a ready fixture, so a table can build a new
// one whenever it needs it. The lambda captures w by value because it is called after the loop
// variable has gone.
std::vector<WireCase> exchange_wires() {
  std::vector<WireCase> out;
  for (const Wire w : {Wire::Pipe, Wire::Tcp, Wire::Lane})
    out.push_back({wire_name(w), [w] { return std::make_unique<ExchangeFixture>(w); }});
  return out;
}

TEST(EnrollExchange, AJoinerAndAnInviterAgreeOnTheWordsAndTheCertificate) { a_joiner_and_an_inviter_agree_on_the_words_and_the_certificate(exchange_wires()); }

TEST(EnrollExchange, WordsInAnotherOrderOrCaseAbortTheOfferForGood) { words_in_another_order_or_case_abort_the_offer_for_good(exchange_wires()); }

TEST(EnrollExchange, ThreeWrongApprovalsLockTheOfferOut) { three_wrong_approvals_lock_the_offer_out(exchange_wires()); }

TEST(EnrollExchange, TheInviterEndsEachBadConfirmWithItsReason) { the_inviter_ends_each_bad_confirm_with_its_reason(exchange_wires()); }

TEST(EnrollExchange, TheCodeRevealChecksNameTheirFault) { the_code_reveal_checks_name_their_fault(exchange_wires()); }

TEST(EnrollExchange, TheInviterTakesOnlyTheCertificateItIssuedIntoTheRoster) { the_inviter_takes_only_the_certificate_it_issued_into_the_roster(exchange_wires()); }

TEST(EnrollExchange, StoppingDuringTheApprovalWaitEndsWithoutAWord) { stopping_during_the_approval_wait_ends_without_a_word(exchange_wires()); }

TEST(EnrollExchange, TheJoinerEndsEachInviterFaultWithNothingInstalled) { the_joiner_ends_each_inviter_fault_with_nothing_installed(exchange_wires()); }

TEST(EnrollExchange, ALostAckStillCompletesTheJoin) { a_lost_ack_still_completes_the_join(exchange_wires()); }

// Runs the replacing join twice, differing only in whether the ack can be sent: the first run must
// install after the ack, the second must not install at all.
TEST(EnrollExchange, AJoinThatReplacesAnAccountInstallsOnlyOnceTheAckWentOut) {
  ExchangeFixture heard;
  heard.replacing = true;
  heard.start_inviter();
  heard.start_joiner();
  heard.settle();
  heard.approve_shown_words();
  ASSERT_TRUE(heard.joiner_done.has_value() && heard.joiner_done->has_value()) << heard.joiner_done->error().text;
  // Hello, confirm and the ack: the ack was the last line before the install.
  EXPECT_EQ(heard.replaced_after_lines, std::vector<std::size_t>{3});
  // With the ack last in the list, the joiner also sent nothing further once the replacement had
  // run.
  EXPECT_TRUE(std::holds_alternative<EnrollAck>(heard.joiner_end->sent.back()));
  EXPECT_EQ(heard.joiner_heard.completed.size(), 1u);

  ExchangeFixture lost;
  lost.replacing = true;
  // Two sends succeed, the hello and the confirm, so the third is the first to fail.
  lost.joiner_end->fail_sends_after = 2;  // the ack does not go out
  lost.start_inviter();
  lost.start_joiner();
  lost.settle();
  lost.approve_shown_words();
  // The join has to end, and end with an error; an empty joiner_done would mean that it never
  // finished.
  ASSERT_TRUE(lost.joiner_done.has_value());
  EXPECT_FALSE(lost.joiner_done->has_value()) << "a replacement the inviter never heard of must not run";
  EXPECT_TRUE(lost.installed.empty());
  EXPECT_TRUE(lost.joiner_heard.completed.empty());
}

TEST(EnrollExchange, AvatarsThatWouldPassTheCarriersCapAreLeftToTheAccountSync) {
  ExchangeFixture f;
  f.session.profile = {{"profile.name", "Ada", 1}, {"profile.avatar", std::string(4096, 'p'), 1}};
  // Eleven device avatars and the profile's own make 12 * 4096 = 49152 bytes of values, already
  // above the 48128 cap set below before any keys or JSON are counted.
  for (int i = 0; i < 11; ++i) {
    f.session.profile.push_back({"device." + std::string(64, char('a' + i)) + ".avatar", std::string(4096, 'v'), 1});
  }
  f.inviter_end->fits_check = [](const EnrollWireMessage& m) { return link_enroll_bytes(m) <= 48128; };
  f.start_inviter();
  f.start_joiner();
  f.settle();
  f.approve_shown_words();
  ASSERT_TRUE(f.joiner_done.has_value() && f.joiner_done->has_value());
  ASSERT_EQ(f.installed.size(), 1u);
  // Every avatar goes, the profile's own included, and the small entry stays exactly as it was.
  EXPECT_EQ(f.installed[0].profile, (std::vector<wires::ProfileFieldEntry>{{"profile.name", "Ada", 1}}));
  EXPECT_LE(link_enroll_bytes(f.inviter_end->sent[1]), 48128u);
  // A device avatar key needs a part between "device." and ".avatar": "device.x.avatar" has one,
  // "device.avatar" does not.
  EXPECT_TRUE(is_avatar_entry("device.x.avatar") && is_avatar_entry("profile.avatar"));
  EXPECT_FALSE(is_avatar_entry("device.avatar") || is_avatar_entry("profile.name"));
}

}  // namespace detail_enroll_exchange_test
}  // namespace qv::enroll
