// The enrollment exchange's edge tables over the BLE enroll wire: the lines
// cross a live link between two cores on the simulated medium, read and
// written by the carrier the session's BLE enrollment and invites use.
#include "core/services/enroll/enroll_exchange_tables_internal.h"

#include <gtest/gtest.h>

#include "core/session/enroll/session_enroll_internal.h"
#include "testing/ble_cores.h"

namespace qv::session {
namespace detail_enroll_exchange_ble_sim_test {

using namespace ::qv::enroll::exchange_tables;

// Two cores with their control planes up and a link the first dialed to the
// second, both ends in the test's hands.
struct BleMedium {
  qv::testing::BleCores cores;
  qv::testing::BleCore* dialer = nullptr;
  qv::testing::BleCore* answerer = nullptr;
  qv::testing::TestLinkEnds ends;
};

// The joiner dials; the inviter answers on the link's other end.
std::vector<WireCase> ble_enroll_wire() {
  return {{"ble enroll wire", [] {
             auto m = std::make_shared<BleMedium>();
             m->dialer = &m->cores.add("J-radio");
             m->answerer = &m->cores.add("I-radio");
             EXPECT_TRUE(m->dialer->link->start_ble_control("everyone"));
             EXPECT_TRUE(m->answerer->link->start_ble_control("everyone"));
             qv::testing::open_test_link(*m->dialer, *m->answerer, m->ends);
             MadeCarriers made;
             if (m->ends.dialer && m->ends.answerer) {
               made.ends = {ble_enroll_carrier(*m->answerer->session, m->ends.answerer),
                            ble_enroll_carrier(*m->dialer->session, m->ends.dialer)};
             }
             made.pump = [medium = m.get()] { medium->cores.clock().advance(20); };
             made.keep = m;
             return std::make_unique<ExchangeFixture>(std::move(made));
           }}};
}

TEST(EnrollExchangeOverBle, AJoinerAndAnInviterAgreeOnTheWordsAndTheCertificate) { a_joiner_and_an_inviter_agree_on_the_words_and_the_certificate(ble_enroll_wire()); }

TEST(EnrollExchangeOverBle, WordsInAnotherOrderOrCaseAbortTheOfferForGood) { words_in_another_order_or_case_abort_the_offer_for_good(ble_enroll_wire()); }

TEST(EnrollExchangeOverBle, ThreeWrongApprovalsLockTheOfferOut) { three_wrong_approvals_lock_the_offer_out(ble_enroll_wire()); }

TEST(EnrollExchangeOverBle, TheInviterEndsEachBadConfirmWithItsReason) { the_inviter_ends_each_bad_confirm_with_its_reason(ble_enroll_wire()); }

TEST(EnrollExchangeOverBle, TheCodeRevealChecksNameTheirFault) { the_code_reveal_checks_name_their_fault(ble_enroll_wire()); }

TEST(EnrollExchangeOverBle, TheInviterTakesOnlyTheCertificateItIssuedIntoTheRoster) { the_inviter_takes_only_the_certificate_it_issued_into_the_roster(ble_enroll_wire()); }

TEST(EnrollExchangeOverBle, StoppingDuringTheApprovalWaitEndsWithoutAWord) { stopping_during_the_approval_wait_ends_without_a_word(ble_enroll_wire()); }

TEST(EnrollExchangeOverBle, TheJoinerEndsEachInviterFaultWithNothingInstalled) { the_joiner_ends_each_inviter_fault_with_nothing_installed(ble_enroll_wire()); }

TEST(EnrollExchangeOverBle, ALostAckStillCompletesTheJoin) { a_lost_ack_still_completes_the_join(ble_enroll_wire()); }

}  // namespace detail_enroll_exchange_ble_sim_test
}  // namespace qv::session
